/*
 * Runs the host as a child process on a temporary home and checks the answers and events it sends
 * back, then that it ends with status 0. Two tests only read the configuration, from an empty home
 * and from a file written beforehand. The other two save an app whose dev command is a small shell
 * script, start it through the host and judge the host by the log lines that come back. The
 * configuration is in place before the host starts, and a started server is stopped before the
 * host is finished.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "config/store.h"
#include "logs/log_store.h"
#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace {

using testing_support::HostProcess;
using testing_support::TempHome;

TEST(HeadlessHost, EmptyHomeAnswersTheBrandNewConfiguration) {
    TempHome home;
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    auto answer = host.call("get_config");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    // Compared as text rather than as a value, so the order of the keys counts as well as each
    // default.
    EXPECT_EQ(
        util::to_compact_json(answer["value"]),
        R"({"apps":[],"cursor":{"cliPath":"agent","apiKey":null,"apiKeySet":false,"autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420},"ui":{"mainPanelWidth":null,"logPanelWidth":null,"windowHeight":null,"windowX":null,"windowY":null,"logPanelOpen":null,"logPanelAppId":null,"logPanelTab":null,"sectionOrder":[],"collapsedGroupIds":[],"expandedSubsGroupIds":[],"viewMode":"","showGroup":false},"portRegistry":{"min":30000,"max":39999,"reserved":[],"enabled":true}})");
    // Asking for the configuration must not write it: the defaults exist only in the answer.
    EXPECT_FALSE(std::filesystem::exists(home.storage() / "config.json"));

    // Command names are matched with their case, so `get_config` in capitals is unknown.
    auto unknown = host.call("GET_CONFIG");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], "Command GET_CONFIG not found");

    host.send_line("this is not json");
    host.sleep(1);
    EXPECT_EQ(host.finish(), 0);
}

TEST(HeadlessHost, AnswersInOrderAndEndsAtEndOfInput) {
    TempHome home;
    // The file has no `ui` or `portRegistry`, so a partial configuration must load too. Its
    // `cliPath` differs from the default `agent`, which shows that the answer comes from the file.
    testing_support::write_text(
        home.storage() / "config.json",
        R"({"apps":[],"cursor":{"cliPath":"/opt/agent","autoBuildOnStop":false,"autoFixOnBuildFail":true,"httpPort":1}})");
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    for (int i = 0; i < 20; ++i) {
        auto answer = host.call("get_config");
        ASSERT_EQ(answer["value"]["cursor"]["cliPath"], "/opt/agent");
    }
    EXPECT_EQ(host.finish(), 0);
}

// A child's lines of every kind, wherever they fall in the host's reads and output buffer, leave
// the host as the JSON writer writes their events, one line each.
TEST(HeadlessHost, LogLineEventsLeaveByteForByteAsTheJsonWriterWritesThem) {
    const std::vector<std::string> table = {
        "GET /api/items/1 200 in 3 ms",
        "",
        std::string(200, 'w'),
        "tab\tinside a line that is longer than one block",
        "a \"quoted\" word and a back\\slash",
        "\x1b[32mcoloured\x1b[0m text and \x1b]0;a title\x07 gone",
        "carriage\rreturn inside",
        "windows line end\r",
        "del \x7f and ~ stay",
        "caf\xC3\xA9 \xE2\x9C\x93 compiled",
        "broken \xff\xfe utf-8 and a lone \xC3",
        std::string("nul \0 inside", 12),
        "\x01\x1f\x08\x0c low controls",
        // Escaped, longer than the host's output buffer.
        std::string(40'000, '"'),
    };
    TempHome home;
    auto folder = home.path() / "project";
    std::filesystem::create_directories(folder);
    std::vector<std::string> texts;
    {
        // The enclosing braces close the file, and so flush it, before the host can run `cat` on
        // it.
        std::ofstream file(folder / "lines.txt", std::ios::binary);
        // A growing filler moves every kind of line across the places a read can end.
        for (std::size_t round = 0; round < 24; ++round) {
            for (const auto& row : table) {
                // The filler grows from 0 to 161 dots. With 14 rows in each of 24 rounds, 336
                // lines are expected.
                std::string line = std::string(round * 7, '.') + row;
                file << line << '\n';
                // The expected text follows a line's way through the host: one carriage return
                // before the line feed belongs to the line end, then broken UTF-8 is replaced,
                // then terminal codes and inner carriage returns go.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                texts.push_back(logs::clean_log_text(util::utf8_lossy(line)));
            }
        }
    }
    config::AppEntry entry;
    entry.id = "app-0";
    entry.name = "app-0";
    entry.subfolder = folder.string();
    entry.auto_port = false;
    // `done` marks the end of the file's lines, and no row of the table cleans to that text. The
    // `sleep` keeps the server running until it is stopped below.
    entry.dev_command = "cat lines.txt; echo done; exec sleep 600";
    config::LauncherConfig config;
    config.apps = {entry};
    ASSERT_TRUE(config::save_config(config).has_value());

    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    ASSERT_TRUE(host.call("process_start", {{"appId", "app-0"}, {"mode", "dev"}})["ok"]);
    bool done = false;
    while (auto event = host.wait_event("log-line", std::chrono::seconds(60))) {
        if ((*event)["text"] == "done") {
            done = true;
            break;
        }
    }
    ASSERT_TRUE(done);
    std::vector<std::string> lines;
    for (const auto& text : host.event_texts()) {
        // The raw event texts are kept, since parsing would hide differences in escaping or key
        // order. The host's own `Started Dev` line is left out because it is not in the file.
        if (text.starts_with(R"({"event":"log-line")") &&
            text.find("Started Dev") == std::string::npos)
            lines.push_back(text);
    }
    ASSERT_EQ(lines.size(), texts.size() + 1);  // and "done"
    std::uint64_t last_id = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The id cannot be known beforehand, so it is taken from the event and put into the
        // expected text. That comparison therefore proves nothing about the id itself; the check
        // below that ids grow does.
        auto id = util::parse_json_strict(lines[i])->at("payload").at("id").get<std::uint64_t>();
        ASSERT_EQ(lines[i], R"({"event":"log-line","payload":)" +
                                util::to_compact_json(logs::log_line_payload(
                                    "app-0", "dev", "stdout", texts[i], id)) +
                                "}")
            << "line " << i;
        if (i > 0) {
            EXPECT_GT(id, last_id);
        }
        last_id = id;
    }
    host.call("process_stop", {{"appId", "app-0"}, {"mode", "dev"}});
    EXPECT_EQ(host.finish(), 0);
}

// Started with a soft limit below its hard one, the host raises its own and the server it starts
// gets the one the host was started with.
TEST(HeadlessHost, RaisesItsDescriptorLimitAndStartsServersWithTheOriginalOne) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The host is started with a soft limit of 256, so the hard limit has to lie clearly above
    // that for a raise to show.
    if (limit.rlim_max <= 300) GTEST_SKIP() << "the hard limit leaves no room to raise";
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit to start it";
    TempHome home;
    auto folder = home.path() / "site";
    std::filesystem::create_directories(folder);
    config::AppEntry entry;
    entry.id = "app-1";
    entry.name = "Limits";
    entry.subfolder = folder.string();
    entry.auto_port = false;
    // The script prints two soft limits: its own shell's, and its parent's from `/proc`. In the
    // row `Max open files`, the soft limit is the fourth field. With a hard limit of 4096 the line
    // expected is `limits 256 4096`: the server has the original limit, its parent the raised one.
    entry.dev_command =
        "echo \"limits $(ulimit -Sn) $(awk '/open files/ {print $4}' /proc/$PPID/limits)\"; "
        "exec sleep 60";
    config::LauncherConfig config;
    config.apps = {entry};
    ASSERT_TRUE(config::save_config(config).has_value());

    // The last argument is a command put in front of the host's own: `prlimit` sets soft and hard
    // limit as `256:hard`, and `--` ends its options.
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"},
                     {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(limit.rlim_max), "--"});
    auto started = host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string expected = "limits 256 " + std::to_string(limit.rlim_max);
    std::optional<std::string> seen;
    // Other log lines, such as the one announcing the start, may come first and are passed over.
    // If no further line arrives, the assertion ends the test instead of looping on.
    while (!seen) {
        auto line = host.wait_event("log-line");
        ASSERT_TRUE(line.has_value()) << "no line from the server";
        auto text = (*line)["text"].get<std::string>();
        if (text.starts_with("limits ")) seen = text;
    }
    EXPECT_EQ(*seen, expected);
    EXPECT_EQ(host.call("process_stop", {{"appId", "app-1"}, {"mode", "dev"}})["ok"], true);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
