#include "backend/app_state.h"

namespace backend {

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();
    state->caches->cache_size.value = caches::initial_cache_size_state();
    state->logs = std::make_shared<logs::LogStore>();
    state->process_manager = process::ProcessManager::create(state->logs);
    return state;
}

}  // namespace backend
