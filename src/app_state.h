// The managed application state every command and worker reaches through the application handle.
// Each member sits behind a lock of its own; the editor integration will add its state here.
#pragma once

#include <memory>

#include "cache_sizes.h"
#include "monitor/log_store.h"
#include "process/manager.h"
#include "resource_alerts.h"
#include "state.h"
#include "util/workers.h"

class AppHandle;

struct AppState {
    std::shared_ptr<process::ProcessManager> process_manager;
    // The same store the supervisor writes.
    std::shared_ptr<monitor::LogStore> logs;
    state::Guarded<cache_sizes::CacheSizeState> cache_size;
    state::Guarded<bool> cache_clear_in_flight;
    resource_alerts::AlertTrackerCell alert_tracker;
    // The backend's own background work (size refresh, cache clearing, the alert loop). Last, so
    // that it is joined before anything it uses goes.
    util::Workers workers;

    // The program's quit: stops and joins every worker of the backend and of the supervisor.
    // The supervised children go on running.
    void shutdown();
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();
