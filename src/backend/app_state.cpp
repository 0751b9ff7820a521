#include "backend/app_state.h"

namespace backend {

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();
    state->caches->cache_size.value = caches::initial_cache_size_state();
    state->logs = std::make_shared<logs::LogStore>();
    state->process_manager = process::ProcessManager::create(state->logs);
    return state;
}

void AppState::shutdown() {
    workers.stop_and_join();
    {
        // No hook call is taken once the program is quitting.
        std::lock_guard lock(hook_server_mutex);
        hook_server.reset();
    }
    // The pipelines of earlier hook calls and their fix runs: their agents are ended, while a
    // build they wait for goes on running, as every build does at quit.
    if (cursor) cursor->runs.stop_and_join();
    if (caches) caches->workers.stop_and_join();
    if (process_manager) process_manager->shutdown();
}

}  // namespace backend
