// The supervisor and the log commands end to end, through the headless host in a temp HOME.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "config/store.h"
#include "process/fixtures.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

// Gives each test its own temp home and a helper that saves a configuration with the single app
// "app-1". The tests save it before they launch the host, so the app is there when the first
// command names it.
class ProcessHost : public ::testing::Test {
  protected:
    void write_config(const std::string& folder, const std::string& dev_command) {
        config::AppEntry entry;
        entry.id = "app-1";
        entry.name = "Hosted";
        entry.subfolder = folder;
        entry.auto_port = false;
        entry.dev_command = dev_command;
        config::LauncherConfig config;
        config.apps = {entry};
        // A failed assertion here leaves only this helper; the calling test records the failure
        // and carries on.
        ASSERT_TRUE(config::save_config(config).has_value());
    }

    testing_support::TempHome home;
};

// The folder is never created, so the start must fail after the command was accepted. The same
// error text is then followed through the event, the stored log line, the copied report and the
// notification, each with its own prefix.
TEST_F(ProcessHost, FailedStartIsTheFirstLineOfTheRunAndIsReported) {
    auto missing = (home.path() / "missing").string();
    write_config(missing, "echo never");
    testing_support::HostProcess host(home.path());
    auto started = host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    // The call answers "starting" without waiting for the outcome, which is why the failure is
    // awaited as an event rather than read from this answer.
    EXPECT_EQ(started["value"]["status"], "starting");
    auto failed = host.wait_event("process-start-failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["error"], "Workspace not found: " + missing);

    auto logs = host.call("get_logs", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_EQ(logs["value"].size(), 1u);
    const auto& line = logs["value"][0];
    EXPECT_EQ(line["id"], 0) << "the first line of a program run has id 0";
    EXPECT_EQ(line["stream"], "system");
    EXPECT_EQ(line["text"], "Start failed: Workspace not found: " + missing);
    auto report = host.call("copy_logs_report", {{"appId", "app-1"}, {"mode", "dev"}});
    // The timestamp comes from the stored line, so the comparison does not depend on the clock.
    // One stored line gives one report line with no line feed after it.
    EXPECT_EQ(report["value"], "[" + line["timestamp"].get<std::string>() +
                                   "] system: Start failed: Workspace not found: " + missing);
    // Exactly one, so a failure reported twice would be caught as well.
    ASSERT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(host.notifications()[0], "Hosted: dev start failed: Workspace not found: " + missing);
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(ProcessHost, OutputStreamsAsLogLinesAndStopEndsTheRun) {
    // exec replaces the shell but keeps its pid, so the number written to run.pid is that of the
    // sleep the test later expects to be stopped.
    static constexpr const char* kCommand =
        "echo hello; echo oops >&2; echo $$ > run.pid; exec sleep 600";
    auto folder = home.path() / "project";
    std::filesystem::create_directories(folder);
    write_config(folder.string(), kCommand);
    testing_support::HostProcess host(home.path());
    ASSERT_TRUE(
        host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}})["ok"].get<bool>());
    ASSERT_TRUE(host.wait_event("process-started").has_value());
    // The child may print before its start is reported: its lines can come before the event.
    // The supervisor's "Started" line is announced like the child's own.
    const std::string started = "Started Dev: " + std::string(kCommand);
    std::map<std::string, std::uint64_t> announced;
    std::set<std::string> app_ids;
    // Rebuilds the map from all events received so far, keyed by text. Three distinct texts are
    // due: the "Started" line, "hello" and "oops".
    auto seen_all = [&] {
        announced.clear();
        for (const auto& event : host.events()) {
            if (event["event"] != "log-line") continue;
            announced[event["payload"]["text"].get<std::string>()] =
                event["payload"]["id"].get<std::uint64_t>();
            app_ids.insert(event["payload"]["appId"].get<std::string>());
        }
        return announced.size() >= 3;
    };
    // Looks at what has already arrived before waiting, so lines that came in during earlier calls
    // are not waited for again. If wait_event gives up, the loop ends and the count below fails.
    while (!seen_all() && host.wait_event("log-line")) {
    }
    EXPECT_EQ(announced.size(), 3u);
    EXPECT_EQ(app_ids, (std::set<std::string>{"app-1"}));
    // Each event names its stored line.
    auto stored = host.call("get_logs", {{"appId", "app-1"}, {"mode", "dev"}})["value"];
    // A line's id must be the same in its event and in the store, or a reader could not match the
    // two.
    for (const auto& line : stored) {
        auto it = announced.find(line["text"].get<std::string>());
        ASSERT_NE(it, announced.end()) << line.dump();
        EXPECT_EQ(it->second, line["id"].get<std::uint64_t>());
    }
    EXPECT_TRUE(announced.contains(started));
    EXPECT_TRUE(announced.contains("hello"));
    EXPECT_TRUE(announced.contains("oops"));
    // Each event line is byte for byte what the JSON writer makes of it.
    ASSERT_FALSE(host.event_texts().empty());
    for (const auto& text : host.event_texts()) {
        // Parsing and writing again must give the same text, so different spacing or escaping in
        // an event fails here even though it is valid JSON.
        auto parsed = util::parse_json_strict(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(text, util::to_compact_json(*parsed));
    }
    ASSERT_TRUE(
        process_tests::wait_until([&] { return std::filesystem::exists(folder / "run.pid"); }));
    // If no number can be read this is 0, which pid_alive calls dead, so the check below fails
    // instead of passing on a wrong process.
    std::uint32_t pid = 0;
    std::ifstream(folder / "run.pid") >> pid;
    EXPECT_TRUE(process_tests::pid_alive(pid));

    auto stopped = host.call("process_stop", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped.dump();
    // Polled, since the process may take a moment to disappear; a zombie already counts as gone.
    EXPECT_TRUE(process_tests::wait_until([&] { return !process_tests::pid_alive(pid); }));
    // An event that must not come cannot be waited for, so a late one gets a second to show up. A
    // stop the user asked for is not to be reported as an exit.
    host.sleep(1000);
    for (const auto& e : host.events()) EXPECT_NE(e["event"], "process-exited");
    auto logs = host.call("get_logs", {{"appId", "app-1"}, {"mode", "dev"}});
    // The map above says nothing about order; this checks that the "Started" line is stored ahead
    // of the child's own output.
    EXPECT_EQ(logs["value"][0]["text"], started);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
