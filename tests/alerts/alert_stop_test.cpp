// The "Stop" button of a CPU notification, through the evaluation every summary runs.
#include <gtest/gtest.h>

#include <thread>

#include "backend/alerts.h"
#include "backend/app_state.h"
#include "caches/recording_app.h"
#include "config/store.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

// A running dev process at 180% CPU, well over the 100% at which the tracker starts to count an
// app as hot.
monitor::ProcessSnapshot hot(const std::string& id) {
    monitor::ProcessSnapshot s;
    s.app_id = id;
    s.mode = "dev";
    s.status = "running";
    s.stats.cpu_percent = 180;
    return s;
}

struct Rig {
    // Declared first, so it exists before the state is made and is destroyed after it.
    testing_support::TempHome home;
    std::shared_ptr<backend::AppState> state = backend::make_app_state();
    std::shared_ptr<testing_support::RecordingApp> app =
        std::make_shared<testing_support::RecordingApp>(state);
    std::chrono::steady_clock::time_point now{};

    Rig() {
        // Puts the tracker on the hand-moved clock with a fixed 16 GiB of memory. The clock lambda
        // captures this, so a Rig must stay where it was built.
        state->alert_tracker.tracker =
            alerts::ResourceAlertTracker([this] { return now; }, [] { return 16ULL << 30; });
        config::LauncherConfig config;
        config::AppEntry entry;
        entry.id = "a";
        entry.name = "web";
        entry.subfolder = home.path().string();
        entry.dev_command = "sleep 30";
        entry.session_running_dev = true;
        config.apps = {entry};
        EXPECT_TRUE(config::save_config(config));
    }

    // Two evaluations 6 s apart: the second one notifies.
    std::function<void()> notify_hot() {
        auto config = config::load_config();
        // The hot spell starts at 0 s, and 6 s is past the five-second hold, so exactly one notice
        // results.
        for (int t : {0, 6}) {
            now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(t);
            (void)backend::evaluate_resource_alerts(*app, *state, config, 0, {hot("a")}, 180);
        }
        auto notices = app->notices();
        EXPECT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices.at(0).body, "web (dev) is using high CPU (180%)");
        return notices.at(0).on_action;
    }
};

TEST(AlertsStop, PressingStopStopsTheAppMode) {
    Rig rig;
    auto press = rig.notify_hot();
    press();
    // The flag was saved as true by Rig, so reading false back from the store shows that the press
    // reached it.
    EXPECT_FALSE(config::load_config().apps.at(0).session_running_dev)
        << "the stop clears the mode's running flag";
}

TEST(AlertsStop, PressingStopAfterTheAppWasRemovedDoesNothing) {
    Rig rig;
    auto press = rig.notify_hot();
    // The action was taken while app "a" was still configured; it now refers to an id the store no
    // longer has.
    config::LauncherConfig empty;
    ASSERT_TRUE(config::save_config(empty));
    auto before = testing_support::read_text(config::config_path());
    press();
    EXPECT_EQ(testing_support::read_text(config::config_path()), before);
}

}  // namespace
