// The backend's background work, started once by the program and by the headless host after the
// state is managed: the cache-size refresh, the resource-alert loop and the autostart of apps.
#pragma once

#include <memory>

namespace seam {
class AppHandle;
}

namespace backend {

struct AppState;

struct StartOptions {
    // Start the apps marked for autostart or left running. The headless host leaves them alone:
    // run beside the desktop program, it would free their ports and take the program's own
    // servers from it.
    bool autostart = true;
};

// Throws when a thread of its own cannot be started (the set-up step then fails).
void start(seam::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions options = {});

}  // namespace backend
