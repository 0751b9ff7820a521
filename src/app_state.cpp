#include "app_state.h"

std::shared_ptr<AppState> make_app_state() {
    auto state = std::make_shared<AppState>();
    state->cache_size.value = cache_sizes::initial_cache_size_state();
    return state;
}
