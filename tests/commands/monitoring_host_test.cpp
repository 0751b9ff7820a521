// The monitoring rows through the real headless host.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using util::Json;

// Gives the names in the order the object iterates them, so comparing with a list pins both which
// keys the answer has and their order; an added, renamed or moved key fails the test.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(SnapshotsHost, MonitoringRowsAnswerOnePassInConfigurationOrder) {
    testing_support::TempHome home;
    Json app = {
        {"id", "web"},          {"name", "Web"},          {"subfolder", home.path().string()},
        {"devCommand", "true"}, {"buildCommand", "true"}, {"startCommand", "true"}};
    // A copy that differs only in id, so the rows below can be told apart by appId alone.
    Json other = app;
    other["id"] = "api";
    Json config = {{"apps", {app, other}},
                   {"cursor",
                    {{"cliPath", "agent"},
                     {"autoBuildOnStop", true},
                     {"autoFixOnBuildFail", true},
                     {"httpPort", 19420}}}};
    // Written before the host is constructed, so the two apps are there whenever it reads the
    // configuration.
    testing_support::write_text(home.storage() / "config.json", util::to_pretty_json(config));
    testing_support::HostProcess host(home.path());

    auto state = host.call("get_monitoring_state");
    ASSERT_TRUE(state["ok"]) << state.dump();
    EXPECT_EQ(keys_of(state["value"]), (std::vector<std::string>{"summary", "snapshots"}));
    auto snaps = state["value"]["snapshots"];
    // Two apps times the modes dev and prod give four rows, although nothing was started.
    ASSERT_EQ(snaps.size(), 4u);
    std::vector<std::string> order;
    for (const auto& s : snaps)
        order.push_back(s["appId"].get<std::string>() + ":" + s["mode"].get<std::string>());
    // web comes first as in the file; sorting by id would put api first.
    EXPECT_EQ(order, (std::vector<std::string>{"web:dev", "web:prod", "api:dev", "api:prod"}));
    EXPECT_EQ(keys_of(snaps[0]), (std::vector<std::string>{"appId", "mode", "status", "pid", "port",
                                                           "stats", "hasError", "lastExitCode"}));
    auto summary = state["value"]["summary"];
    EXPECT_EQ(summary["totalApps"], 2);
    EXPECT_EQ(summary["runningCount"], 0);
    // The key has to be left out, not sent as null.
    EXPECT_FALSE(summary.contains("resourceWarning"));

    EXPECT_EQ(host.call("get_process_snapshots")["value"].size(), 4u);
    EXPECT_EQ(host.call("get_system_summary")["value"]["totalApps"], 2);
}

}  // namespace
