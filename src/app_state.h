// The managed application state every command and worker reaches through the application handle.
// Members are added by the subsystems that own them; each sits behind a lock of its own.
#pragma once

#include <memory>

#include "cache_sizes.h"
#include "resource_alerts.h"
#include "state.h"

class AppHandle;

struct AppState {
    // Filled by the subsystems as they are built (supervisor, log store, cache sizes, alerts).
    state::Guarded<cache_sizes::CacheSizeState> cache_size;
    state::Guarded<bool> cache_clear_in_flight;
    resource_alerts::AlertTrackerCell alert_tracker;
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();
