// The managed application state every command and worker reaches through the application handle.
// Each member sits behind a lock of its own; the editor integration will add its state here.
#pragma once

#include <memory>

#include "cache_sizes.h"
#include "monitor/log_store.h"
#include "process/manager.h"
#include "resource_alerts.h"
#include "state.h"

class AppHandle;

struct AppState {
    std::shared_ptr<process::ProcessManager> process_manager;
    // The same store the supervisor writes.
    std::shared_ptr<monitor::LogStore> logs;
    state::Guarded<cache_sizes::CacheSizeState> cache_size;
    state::Guarded<bool> cache_clear_in_flight;
    resource_alerts::AlertTrackerCell alert_tracker;
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();
