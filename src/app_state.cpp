#include "app_state.h"

std::shared_ptr<AppState> make_app_state() { return std::make_shared<AppState>(); }
