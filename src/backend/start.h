// The backend's background work, started once by the program and by the headless host after the
// state is managed: the cache-size refresh, the resource-alert loop and the autostart of apps.
#pragma once

#include <memory>

namespace seam {
class AppHandle;
}

namespace backend {

struct AppState;

// Throws when a thread of its own cannot be started (the set-up step then fails).
void start(seam::AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace backend
