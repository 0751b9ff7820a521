// The managed application state every command and worker reaches through the application handle.
// Each member sits behind a lock of its own; the editor integration will add its state here.
#pragma once

#include <memory>
#include <mutex>

#include "alerts/resource_alerts.h"
#include "caches/refresh.h"
#include "cursor/events.h"
#include "cursor/http_server.h"
#include "logs/log_store.h"
#include "process/manager.h"
#include "util/workers.h"

namespace backend {

struct AppState {
    std::shared_ptr<process::ProcessManager> process_manager;
    // Made by backend::start, which knows the handle the editor events go through.
    std::shared_ptr<cursor::CursorState> cursor;
    // The same store the supervisor writes.
    std::shared_ptr<logs::LogStore> logs;
    std::shared_ptr<caches::CacheState> caches = std::make_shared<caches::CacheState>();
    alerts::AlertTrackerCell alert_tracker;
    // The hook endpoint, once bound; set by the worker that binds it.
    std::mutex hook_server_mutex;
    std::unique_ptr<cursor::HookServer> hook_server;
    // The backend's own background work (the alert loop, cache clearing). Last, so that it is
    // joined before anything it uses goes.
    util::Workers workers;

    // The program's quit: stops and joins every worker of the backend and of the supervisor.
    // The supervised children go on running.
    void shutdown();
};

// Builds the state the set-up step makes managed.
[[nodiscard]] std::shared_ptr<AppState> make_app_state();

}  // namespace backend
