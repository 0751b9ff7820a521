// The managed application state every command and worker reaches through the application handle.
// Members are added by the subsystems that own them; each sits behind a lock of its own.
#pragma once

#include <memory>

#include "cache_sizes.h"
#include "monitor/log_store.h"
#include "process/manager.h"
#include "resource_alerts.h"
#include "state.h"

class AppHandle;

struct AppState {
    // Filled by the subsystems as they are built (supervisor, log store, cache sizes, alerts).
    state::Guarded<cache_sizes::CacheSizeState> cache_size;
    state::Guarded<bool> cache_clear_in_flight;
    resource_alerts::AlertTrackerCell alert_tracker;
    // One log store, shared with the one supervisor.
    std::shared_ptr<monitor::LogStore> logs;
    std::shared_ptr<process::ProcessManager> process_manager;
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();
