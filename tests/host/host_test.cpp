#include <gtest/gtest.h>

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

}  // namespace
