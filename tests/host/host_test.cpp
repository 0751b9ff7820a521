#include <gtest/gtest.h>
#include <sys/resource.h>

#include "config/store.h"
#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using testing_support::HostProcess;
using testing_support::TempHome;

TEST(HeadlessHost, EmptyHomeAnswersTheBrandNewConfiguration) {
    TempHome home;
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    auto answer = host.call("get_config");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(
        util::to_compact_json(answer["value"]),
        R"({"apps":[],"cursor":{"cliPath":"agent","apiKey":null,"apiKeySet":false,"autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420},"ui":{"mainPanelWidth":null,"logPanelWidth":null,"windowHeight":null,"windowX":null,"windowY":null,"logPanelOpen":null,"logPanelAppId":null,"logPanelTab":null,"sectionOrder":[],"collapsedGroupIds":[],"expandedSubsGroupIds":[],"viewMode":"","showGroup":false},"portRegistry":{"min":30000,"max":39999,"reserved":[],"enabled":true}})");
    EXPECT_FALSE(std::filesystem::exists(home.storage() / "config.json"));

    auto unknown = host.call("GET_CONFIG");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], "Command GET_CONFIG not found");

    host.send_line("this is not json");
    host.sleep(1);
    EXPECT_EQ(host.finish(), 0);
}

TEST(HeadlessHost, AnswersInOrderAndEndsAtEndOfInput) {
    TempHome home;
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

// Started with a soft limit below its hard one, the host raises its own and the server it starts
// gets the one the host was started with.
TEST(HeadlessHost, RaisesItsDescriptorLimitAndStartsServersWithTheOriginalOne) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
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
    entry.dev_command =
        "echo \"limits $(ulimit -Sn) $(awk '/open files/ {print $4}' /proc/$PPID/limits)\"; "
        "exec sleep 60";
    config::LauncherConfig config;
    config.apps = {entry};
    ASSERT_TRUE(config::save_config(config).has_value());

    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"},
                     {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(limit.rlim_max), "--"});
    auto started = host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string expected = "limits 256 " + std::to_string(limit.rlim_max);
    std::optional<std::string> seen;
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
