// The start-up routine: ports settled in list order for every app to start, then one start request
// per enabled mode that is marked for autostart or was left running.
#include "process/autostart.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/app_state.h"
#include "caches/recording_app.h"
#include "config/store.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using process::ProcessMode;

// Flags and the port are left at their AppEntry defaults, so the test below spells out only the
// marks that set one app apart from another.
config::AppEntry app_in(const std::string& id, const std::string& folder) {
    config::AppEntry app;
    app.id = id;
    app.name = id;
    app.subfolder = folder;
    // Reads as a Vite server (so it takes a managed port) but only sleeps.
    app.dev_command = "sleep 30 # vite";
    app.start_command = "sleep 30";
    return app;
}

using testing_support::eventually;

TEST(BuildsAutostart, SettlesPortsInOrderAndStartsOnlyEnabledMarkedModes) {
    testing_support::TempHome home;
    auto folder = home.path().string();
    config::LauncherConfig config;
    // List order decides the numbers: with the range starting at 41000, a gets 41000 and b, next
    // in the list, gets 41001.
    config.port_registry.min = 41000;
    config.port_registry.max = 41010;
    auto a = app_in("a", folder);
    a.auto_start_dev = true;
    auto b = app_in("b", folder);
    b.auto_start_dev = true;
    b.dev_enabled = false;
    auto c = app_in("c", folder);
    c.session_running_prod = true;
    // Without the vite marker c takes no managed port, which leaves a and b as the apps whose
    // ports are checked.
    c.dev_command = "sleep 30";
    auto d = app_in("d", folder);
    config.apps = {a, b, c, d};
    // autostart_apps is handed no configuration, so the entries must be on disk before it runs,
    // and the settled ports are read back from there.
    ASSERT_TRUE(config::save_config(config));

    auto state = backend::make_app_state();
    auto app = std::make_shared<testing_support::RecordingApp>(state);
    process::autostart_apps(*app, state->process_manager);

    auto saved = config::load_config();
    EXPECT_EQ(saved.apps[0].port, 41000);
    EXPECT_EQ(saved.apps[1].port, 41001) << "settled although its dev mode is disabled";
    EXPECT_FALSE(saved.apps[3].port) << "apps without a flag are left alone";

    auto& manager = *state->process_manager;
    auto running = [&](const char* id, ProcessMode mode) {
        return manager.status(id, mode).status == "running";
    };
    // Waiting for both expected runs comes first: checked any earlier, "stopped" for the other
    // modes could merely mean that nothing had been started yet.
    EXPECT_TRUE(eventually(
        [&] { return running("a", ProcessMode::Dev) && running("c", ProcessMode::Prod); }));
    EXPECT_EQ(manager.status("b", ProcessMode::Dev).status, "stopped");
    EXPECT_EQ(manager.status("c", ProcessMode::Dev).status, "stopped");
    EXPECT_EQ(manager.status("d", ProcessMode::Dev).status, "stopped");
    auto logs = logs::get_logs(*manager.logs(), "a:dev");
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const logs::LogLine& l) {
        return l.text == "Started Dev: sleep 30 # vite --port 41000 --strictPort";
    }));

    // End every run while the temp HOME still exists.
    for (const auto& entry : config::load_config().apps)
        for (auto mode : {ProcessMode::Dev, ProcessMode::Prod})
            manager.stop(entry, mode, process::resolve_command(entry, mode));
    EXPECT_TRUE(eventually([&] { return manager.tracked_pids().empty(); }));
    // The home is removed when the test returns, so this pause leaves time for work that trails
    // the last stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
}

}  // namespace
