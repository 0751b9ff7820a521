// The managed application state every command and worker reaches through the application handle.
// Each member sits behind a lock of its own; the editor integration will add its state here.
#pragma once

#include <memory>

#include "alerts/resource_alerts.h"
#include "caches/refresh.h"
#include "logs/log_store.h"
#include "process/manager.h"

namespace backend {

struct AppState {
    std::shared_ptr<process::ProcessManager> process_manager;
    // The same store the supervisor writes.
    std::shared_ptr<logs::LogStore> logs;
    std::shared_ptr<caches::CacheState> caches = std::make_shared<caches::CacheState>();
    alerts::AlertTrackerCell alert_tracker;
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();

}  // namespace backend
