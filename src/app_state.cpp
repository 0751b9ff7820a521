/*
 * Builds the state with one log store shared between it and the supervisor, and at quit joins the
 * backend's workers before shutting the supervisor down.
 */
#include "app_state.h"

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();
    state->cache_size.value = cache_sizes::initial_cache_size_state();
    state->logs = std::make_shared<monitor::LogStore>();
    state->process_manager = process::ProcessManager::create(state->logs);
    return state;
}

void AppState::shutdown() {
    workers.stop_and_join();
    if (process_manager) process_manager->shutdown();
}
