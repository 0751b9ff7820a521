// The project rows of the command table, served by the real headless host.
#include <gtest/gtest.h>

#include "config/store.h"
#include "project/project_fixture.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using project_testing::ProjectDir;
using testing_support::HostProcess;
using testing_support::TempHome;

// Sets up a home, saves three apps into the configuration, then starts the host on that home and
// compares its JSON answers. The configuration is saved before the host starts, so the host can
// find it whenever it reads it.
TEST(ProjectCommands, ServesScriptsRecommendationsAndPortControl) {
    TempHome home;
    ProjectDir vite;
    // The pnpm lock file is why the commands below begin with "pnpm run". "Build" has a capital to
    // show that it is matched as a build script while its spelling is kept in the command.
    vite.package_json(
            R"({"scripts": {"dev": "vite", "Build": "vite build", "preview": "vite preview"}})")
        .file("pnpm-lock.yaml");
    ProjectDir tauri;
    tauri.package_json(R"({"scripts": {"dev": "tauri dev"}})");

    config::LauncherConfig config;
    config::AppEntry first;
    first.id = "shared";
    first.subfolder = tauri.str();
    first.dev_command = "npm run dev";
    config::AppEntry second = first;
    second.subfolder = vite.str();
    // Copied from `first`, so it keeps the tauri folder; with the id changed and the command
    // emptied, it covers an app that has nothing to attach a port to.
    config::AppEntry third = first;
    third.id = "other";
    third.dev_command = "";
    config.apps = {first, second, third};
    ASSERT_TRUE(config::save_config(config));

    HostProcess host(home.path());
    // There is no "start" script, so "preview" fills the start list.
    auto scripts = host.call("detect_scripts", {{"projectPath", vite.str()}});
    ASSERT_TRUE(scripts["ok"]) << scripts.dump();
    EXPECT_EQ(
        scripts["value"].dump(),
        R"({"dev":["pnpm run dev"],"build":["pnpm run Build"],"start":["pnpm run preview"]})");

    auto recommendations =
        host.call("list_script_recommendations_cmd", {{"projectPath", vite.str()}});
    // The order is by key and not as in package.json: in byte order the capital "B" comes before
    // "d" and "p".
    EXPECT_EQ(
        recommendations["value"].dump(),
        R"([{"key":"Build","command":"pnpm run Build"},{"key":"dev","command":"pnpm run dev"},)"
        R"({"key":"preview","command":"pnpm run preview"}])");

    auto missing =
        host.call("list_script_recommendations_cmd", {{"projectPath", "/no/such/orvel/folder"}});
    // A folder that does not exist gives an empty list.
    EXPECT_EQ(missing["value"], util::Json::array());

    auto port =
        host.call("inspect_project_port",
                  {{"projectPath", vite.str()}, {"devCommand", "pnpm dev"}, {"startCommand", ""}});
    // "pnpm dev" is followed to the script "dev", which runs vite, hence 5173.
    EXPECT_EQ(port["value"].dump(), R"({"canApply":true,"nativePort":5173,"reason":null})");

    // A number where text is expected; the error has to name the argument and the command.
    auto bad = host.call("inspect_project_port", {{"projectPath", vite.str()}, {"devCommand", 3}});
    EXPECT_FALSE(bad["ok"]);
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with(
        "invalid args `devCommand` for command `inspect_project_port`"))
        << bad.dump();

    // Two apps share an id: the later one's entry wins.
    auto apps = host.call("inspect_app_ports");
    ASSERT_TRUE(apps["ok"]) << apps.dump();
    // Three apps but two ids, so two entries. 5173 under "shared" can only come from the vite
    // folder of the second app, since the first one runs tauri.
    EXPECT_EQ(apps["value"].size(), 2U);
    EXPECT_EQ(apps["value"]["shared"].dump(),
              R"({"canApply":true,"nativePort":5173,"reason":null})");
    EXPECT_EQ(apps["value"]["other"]["reason"], "No dev or start command to attach a port to.");
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
