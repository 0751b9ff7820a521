// Every registry, port, project-finding and cache command answers a bad call with its English
// text through the real host: unknown ids, wrong modes, wrong argument types and out-of-range
// numbers. Nothing crashes, and a call after a refused one is served as usual.
#include <gtest/gtest.h>

#include "apps/tree.h"
#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using testing_support::HostProcess;
using testing_support::TempHome;
using util::Json;

// Builds the common frame of argument errors, so the cases below spell out only the reason. The
// text must match the host's answer character for character, backticks included.
std::string invalid(const char* key, const char* cmd, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + reason;
}

// Names key and command twice, once in the frame and once in the reason: for `url` and
// `git_repo_name` the result ends in "command git_repo_name missing required key url".
std::string missing(const char* key, const char* cmd) {
    return invalid(key, cmd, std::string("command ") + cmd + " missing required key " + key);
}

TEST(RegistryHost, BadCallsAnswerTheirTexts) {
    TempHome home;
    registry_test::Tree work;
    // One file serves two cases: its folder is a clone target that already exists, and the file
    // itself is a path that is not a folder.
    work.file("taken/file", "x");
    // Written before the host starts, so the host finds these apps from its first call. App `a`
    // turns automatic ports off, while `b` leaves the setting out and is treated as on; the port
    // cases depend on that difference. Neither subfolder is expected to exist.
    testing_support::write_text(home.storage() / "config.json", R"({
  "apps": [
    {"id": "a", "name": "A", "subfolder": "/nowhere/a", "devCommand": "vite", "buildCommand": "b",
     "startCommand": "s", "autoPort": false},
    {"id": "b", "name": "B", "subfolder": "/nowhere/b", "devCommand": "vite", "buildCommand": "b",
     "startCommand": "s"}
  ],
  "cursor": {"cliPath": "agent", "autoBuildOnStop": true, "autoFixOnBuildFail": true, "httpPort": 19420}
})");
    // The unusable bus address keeps the host process away from the session bus of the desktop
    // that runs the tests.
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});

    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    const std::string taken = (work / "taken").string();
    // All cases go to one host in this order, so each also shows that the refusal before it left
    // the host working. Some pin the order of checks: with two apps stored, one id fails on
    // length, while `a` and `x` pass that and fail on the unknown id. For an unknown app with mode
    // `build`, the size command complains about the mode, but the entries command about the app.
    // Numbers of the right type but out of range, such as 70000 for a 16-bit port (at most 65535),
    // give "invalid value"; 1.5 gives "invalid type".
    const Case cases[] = {
        {"add_app", Json::object(), missing("name", "add_app")},
        {"add_app", "raw text", missing("name", "add_app")},
        {"add_app",
         {{"name", 1}, {"subfolder", "x"}},
         invalid("name", "add_app", "invalid type: integer `1`, expected a string")},
        {"create_app",
         {{"params", nullptr}},
         invalid("params", "create_app", "invalid type: null, expected struct CreateAppParams")},
        {"create_app",
         {{"params", {{"name", "n"}}}},
         invalid("params", "create_app", "missing field `subfolder`")},
        {"update_app",
         {{"app", nullptr}},
         invalid("app", "update_app", "invalid type: null, expected struct AppEntry")},
        {"save_launcher_config",
         {{"config", {{"apps", Json::array()}}}},
         invalid("config", "save_launcher_config", "missing field `cursor`")},
        {"remove_apps",
         {{"appIds", "a"}},
         invalid("appIds", "remove_apps", "invalid type: string \"a\", expected a sequence")},
        {"reorder_apps", {{"appIds", {"a"}}}, "App list length mismatch"},
        {"reorder_apps", {{"appIds", {"a", "x"}}}, "Unknown app id: x"},
        {"set_app_autostart",
         {{"appId", "a"}, {"mode", "dev"}, {"enabled", "yes"}},
         invalid("enabled", "set_app_autostart",
                 "invalid type: string \"yes\", expected a boolean")},
        {"set_app_auto_port", {{"appId", "a"}}, missing("enabled", "set_app_auto_port")},
        {"save_section_order",
         {{"sectionOrder", {1}}},
         invalid("sectionOrder", "save_section_order",
                 "invalid type: integer `1`, expected a string")},
        {"save_group_ui_state",
         {{"collapsedGroupIds", Json::array()}},
         missing("expandedSubsGroupIds", "save_group_ui_state")},
        {"save_view_mode",
         {{"viewMode", nullptr}},
         invalid("viewMode", "save_view_mode", "invalid type: null, expected a string")},
        {"save_show_group",
         {{"showGroup", 1}},
         invalid("showGroup", "save_show_group", "invalid type: integer `1`, expected a boolean")},
        {"save_popover_panel_sizes",
         {{"mainPanelWidth", -5}, {"logPanelWidth", 1}, {"height", 1}, {"logPanelOpen", false}},
         invalid("mainPanelWidth", "save_popover_panel_sizes",
                 "invalid value: integer `-5`, expected u32")},
        {"save_popover_panel_sizes",
         {{"mainPanelWidth", 1.5}, {"logPanelWidth", 1}, {"height", 1}, {"logPanelOpen", false}},
         invalid("mainPanelWidth", "save_popover_panel_sizes",
                 "invalid type: floating point `1.5`, expected u32")},
        {"reassign_app_port",
         {{"appId", "b"}, {"port", 70000}},
         invalid("port", "reassign_app_port", "invalid value: integer `70000`, expected u16")},
        {"reassign_app_port",
         {{"appId", "b"}, {"port", -1}},
         invalid("port", "reassign_app_port", "invalid value: integer `-1`, expected u16")},
        {"reassign_app_port", {{"appId", "a"}}, "port is read-only while Auto is off"},
        {"auto_assign_port",
         {{"appId", "ghost"}},
         "auto port allocation is turned off for this app"},
        {"auto_assign_port", {{"appId", "a"}}, "auto port allocation is turned off for this app"},
        {"save_port_registry",
         {{"registry", {{"min", 0}, {"max", 5}}}},
         "port range bounds must be greater than 0"},
        {"save_port_registry",
         {{"registry", {{"min", 70000}}}},
         invalid("registry", "save_port_registry", "invalid value: integer `70000`, expected u16")},
        {"preview_allocate_all",
         {{"forceAll", "no"}},
         invalid("forceAll", "preview_allocate_all",
                 "invalid type: string \"no\", expected a boolean")},
        {"allocate_all_ports", Json::object(), missing("forceAll", "allocate_all_ports")},
        {"save_port_allocation_enabled",
         {{"enabled", nullptr}},
         invalid("enabled", "save_port_allocation_enabled",
                 "invalid type: null, expected a boolean")},
        {"scan_projects", {{"folderPath", "/no/such/folder"}}, "Not a folder: /no/such/folder"},
        {"scan_folder_projects",
         {{"folderPath", taken + "/file"}},
         "Not a folder: " + taken + "/file"},
        {"detect_project_icon_cmd",
         {{"projectPath", 3}},
         invalid("projectPath", "detect_project_icon_cmd",
                 "invalid type: integer `3`, expected a string")},
        {"git_repo_name", Json::object(), missing("url", "git_repo_name")},
        {"clone_git_repo",
         {{"url", "x"}, {"targetDir", taken}},
         "Target folder already exists: " + taken},
        {"clone_git_repo", {{"url", "x"}}, missing("targetDir", "clone_git_repo")},
        {"get_project_cache_size", {{"appId", "ghost"}, {"mode", "build"}}, "Invalid mode"},
        {"get_project_cache_size", {{"appId", "ghost"}, {"mode", "dev"}}, "App not found"},
        {"get_project_cache_entries", {{"appId", "ghost"}, {"mode", "build"}}, "App not found"},
        {"get_project_cache_entries", {{"appId", "a"}, {"mode", "Dev"}}, "Invalid mode"},
        {"get_project_cache_paths", {{"appId", "a"}, {"mode", "prod "}}, "Invalid mode"},
        {"clear_project_cache", {{"appId", "ghost"}, {"mode", "dev"}}, "App not found"},
        // The refusal above released the one-at-a-time flag.
        {"clear_project_cache", {{"appId", "a"}, {"mode", "build"}}, "Invalid mode"},
        {"clear_project_cache",
         {{"appId", "a"}, {"mode", "dev"}, {"relPaths", "x"}},
         invalid("relPaths", "clear_project_cache",
                 "invalid type: string \"x\", expected a sequence")},
    };
    for (const auto& c : cases) {
        auto answer = host.call(c.cmd, c.args);
        // Fatal, because a call that unexpectedly succeeds may have changed the stored config, and
        // the later cases would then start from a different state.
        ASSERT_EQ(answer["ok"], false) << c.cmd << " " << c.args.dump() << " -> " << answer.dump();
        EXPECT_EQ(answer["error"], c.error) << c.cmd << " " << c.args.dump();
    }

    // Calls that succeed although they name nothing known.
    struct Quiet {
        const char* cmd;
        Json args;
        Json value;  // null: only checked to be answered
    };
    // The preview lists `b` alone, since `a` has automatic ports off; `b` has no port yet, hence
    // the null and the reason "missing". The repository name is the last path part without `.git`,
    // so `org/repo.git` gives `repo`. A project folder that does not exist has an empty list of
    // cache entries, which is not an error.
    const Quiet quiet[] = {
        {"detect_project_icon_cmd", {{"projectPath", "/no/such/folder"}}, nullptr},
        {"git_repo_name", {{"url", "org/repo.git"}}, "repo"},
        {"get_project_cache_size", {{"appId", "a"}, {"mode", "dev"}}, nullptr},
        {"get_project_cache_entries", {{"appId", "a"}, {"mode", "dev"}}, Json::array()},
        {"preview_allocate_all",
         {{"forceAll", false}},
         Json::parse(
             R"([{"appId":"b","appName":"B","groupLabel":null,"currentPort":null,"reason":"missing"}])")},
    };
    for (const auto& q : quiet) {
        auto answer = host.call(q.cmd, q.args);
        ASSERT_EQ(answer["ok"], true) << q.cmd << " -> " << answer.dump();
        // A null expectation skips the comparison, so for those rows an ok answer with whatever
        // value is enough.
        if (!q.value.is_null()) {
            EXPECT_EQ(answer["value"], q.value) << q.cmd;
        }
    }
    for (const char* cmd : {"remove_app", "set_app_auto_port"}) {
        // One argument object serves both commands: `remove_app` is sent an `enabled` it has no
        // use for, and the call still succeeds, so extra keys are not refused.
        auto answer = host.call(cmd, {{"appId", "ghost"}, {"enabled", true}});
        ASSERT_EQ(answer["ok"], true) << cmd << " -> " << answer.dump();
        // Both commands answer with the config, and an unknown id leaves it alone: the two stored
        // apps are still there.
        EXPECT_EQ(answer["value"]["apps"].size(), 2u) << cmd;
        // The config written above has no `apiKey`, so the answer must not show a value for it.
        EXPECT_TRUE(answer["value"]["cursor"]["apiKey"].is_null());
    }
    // Ends the host and checks its exit code; a crash during the last call or on the way out would
    // show here, after every answer had already matched.
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
