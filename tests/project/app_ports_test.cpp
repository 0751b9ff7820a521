/*
 * Pins down how a project's app gets its port, working on AppEntry and PortRegistry values built
 * in memory by two small helpers. The first test covers the search for a free port; the next two
 * cover ensure_app_port, which settles the port from the app's commands, its old port and the
 * registry; the last covers apply_app_auto_port, which flips the auto flag and settles the port
 * again. Both calls change the app they are handed, so the tests read the port back from that same
 * object. Most checks run from tables whose first field labels the row when it fails.
 */
#include <gtest/gtest.h>

#include "project/project.h"
#include "project/project_fixture.h"

namespace {

using config::AppEntry;
using config::PortRegistry;
using project_testing::ProjectDir;

AppEntry app_with(std::string id, std::optional<std::uint16_t> port) {
    AppEntry app;
    app.id = std::move(id);
    app.port = port;
    return app;
}

// Both ends are inclusive, and min may exceed max to describe an empty range. Only these three
// fields are set, so `enabled` keeps its default unless a test changes it.
PortRegistry range(std::uint16_t min, std::uint16_t max, std::vector<std::uint16_t> reserved = {}) {
    PortRegistry registry;
    registry.min = min;
    registry.max = max;
    registry.reserved = std::move(reserved);
    return registry;
}

TEST(ProjectAppPorts, AllocatesTheLowestFreePortOfTheRange) {
    // One app inside the tested range, one without a port and one far outside it. With 30000
    // reserved and "a" on 30001, the range 30000-30002 leaves 30002; leaving "a" out frees 30001.
    const std::vector<AppEntry> apps = {app_with("a", 30001), app_with("b", std::nullopt),
                                        app_with("c", 8080)};
    struct Case {
        const char* what;
        PortRegistry registry;
        std::optional<std::string_view> leave_out;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"reserved and taken ports skipped", range(30000, 30002, {30000}), std::nullopt, 30002},
        {"the left-out app's port is free", range(30000, 30002, {30000}), "a", 30001},
        {"an app outside the range does not matter", range(8080, 8081), std::nullopt, 8081},
        // A full or empty range gives no port rather than a duplicate or the range's start.
        {"full range", range(30000, 30001, {30000}), std::nullopt, std::nullopt},
        {"max below min", range(40000, 30000), std::nullopt, std::nullopt},
        {"port 0 is never handed out", range(0, 1), std::nullopt, 1},
        {"only port 0", range(0, 0), std::nullopt, std::nullopt},
        {"top of the port space", range(65535, 65535), std::nullopt, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::allocate_unique_port(apps, c.leave_out, c.registry), c.port) << c.what;
    }
    // Reserves ports 1 to 65535 and asks for the range 0-65535. Port 0 is the one number not
    // reserved, and the answer must still be no port.
    std::vector<std::uint16_t> every;
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
    // loop would never end.
    for (std::uint32_t p = 1; p <= 65535; ++p) every.push_back(static_cast<std::uint16_t>(p));
    EXPECT_EQ(project::allocate_unique_port({}, std::nullopt, range(0, 65535, every)),
              std::nullopt);
    EXPECT_EQ(project::no_free_port_text(range(30000, 30001)),
              "No free port left in the managed range 30000-30001");
}

TEST(ProjectAppPorts, SettlesAnAppsPort) {
    // Two folders separate ports found through package scripts from those read off the command
    // itself. In `next`, "npm run dev" leads to the script's `-p 3100`, while "npm run start"
    // leads to a script without a port and so to 3000. `plain` has no package.json, so its
    // commands have to speak for themselves.
    ProjectDir next;
    next.package_json(R"({"scripts": {"dev": "next dev -p 3100", "start": "next start"}})");
    ProjectDir plain;

    struct Case {
        const char* what;
        const ProjectDir* folder;
        bool auto_port;
        bool registry_enabled;
        std::optional<std::uint16_t> port_before;
        const char* dev;
        const char* start;
        std::optional<std::uint16_t> port_after;
    };
    // With auto off, what happens to an old port that no command backs depends on the managed
    // range 30000-39999: 30010 lies inside and is dropped, 8080 lies outside and stays.
    const std::vector<Case> cases = {
        {"auto app gets the lowest free port", &plain, true, true, std::nullopt, "", "next start",
         30001},
        {"registry off: no port", &plain, true, false, std::nullopt, "", "next start",
         std::nullopt},
        {"auto app keeps its port", &plain, true, true, 30005, "vite", "", 30005},
        {"auto app whose commands take no port", &plain, true, true, std::nullopt, "tauri dev",
         "tauri dev", std::nullopt},
        {"declared port wins over auto", &next, true, true, 30005, "npm run dev", "", 3100},
        {"declared start port wins with auto off", &plain, false, true, 30005, "node a",
         "vite --port 7", 7},
        {"auto off, generic commands, managed port dropped", &plain, false, true, 30010, "node a",
         "node b", std::nullopt},
        {"auto off, port outside the range stays", &plain, false, true, 8080, "node a", "node b",
         8080},
        {"auto off takes the native port", &plain, false, true, 30010, "vite", "", 5173},
        {"auto off, script's default port", &next, false, true, std::nullopt, "", "npm run start",
         3000},
    };
    for (const auto& c : cases) {
        AppEntry app = app_with("me", c.port_before);
        app.subfolder = c.folder->str();
        app.auto_port = c.auto_port;
        app.dev_command = c.dev;
        app.start_command = c.start;
        // With 30000 reserved here and 30002 held by "other" below, the lowest free port is 30001,
        // which the first row expects.
        PortRegistry registry = range(30000, 39999, {30000});
        registry.enabled = c.registry_enabled;
        // The app itself is in the list with its old port; that port never blocks it.
        const std::vector<AppEntry> apps = {app_with("other", 30002), app};
        // The list holds a copy of the app made before this call, so it still shows the old port
        // while `app` itself is changed.
        project::ensure_app_port(app, apps, registry);
        EXPECT_EQ(app.port, c.port_after) << c.what;
    }
}

TEST(ProjectAppPorts, FullRangeLeavesAnAutoAppWithoutAPort) {
    AppEntry app = app_with("me", std::nullopt);
    app.dev_command = "vite";
    // "other" holds 30000, the single port of the range 30000-30000. The app must then end up with
    // no port, not a shared one and not vite's own 5173.
    const std::vector<AppEntry> apps = {app_with("other", 30000), app};
    project::ensure_app_port(app, apps, range(30000, 30000));
    EXPECT_EQ(app.port, std::nullopt);
}

TEST(ProjectAppPorts, SwitchingAutoPort) {
    ProjectDir dir;
    // Unlike the list in the tests above, this one does not contain the app being switched. 30000
    // is taken, so the lowest free port is 30001.
    const std::vector<AppEntry> others = {app_with("other", 30000)};
    struct Case {
        const char* what;
        bool enabled;
        std::optional<std::uint16_t> before;
        const char* dev;
        std::optional<std::uint16_t> after;
    };
    const std::vector<Case> cases = {
        {"on drops a hand-set port for the lowest free one", true, 4444, "vite", 30001},
        {"on keeps a declared port", true, 4444, "vite --port 4000", 4000},
        {"off keeps the native port", false, 30001, "vite", 5173},
        {"off drops a managed port", false, 30001, "node a", std::nullopt},
        {"off keeps a hand-set port outside the range", false, 4444, "node a", 4444},
    };
    for (const auto& c : cases) {
        AppEntry app = app_with("me", c.before);
        app.subfolder = dir.str();
        // Starts from the opposite of the wanted state, so each row is a real switch and the flag
        // check fails if the call leaves the flag alone.
        app.auto_port = !c.enabled;
        app.dev_command = c.dev;
        project::apply_app_auto_port(app, others, range(30000, 39999), c.enabled);
        EXPECT_EQ(app.auto_port, c.enabled) << c.what;
        EXPECT_EQ(app.port, c.after) << c.what;
    }
    // With the registry off, switching on keeps the hand-set port.
    AppEntry app = app_with("me", 4444);
    app.auto_port = false;
    app.dev_command = "vite";
    PortRegistry off = range(30000, 39999);
    off.enabled = false;
    // The same app and command with the registry on would move from 4444 to 30001, as the table's
    // first row shows.
    project::apply_app_auto_port(app, others, off, true);
    EXPECT_EQ(app.port, 4444);
}

}  // namespace
