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
    // Measure the projects' caches at once. The desktop program measures them once its popover
    // has painted (`start_cache_sizes`): the measurement's end makes the page fetch its state
    // again and render its rows a second time, which would come during the first paint.
    bool cache_sizes = true;
};

// Throws when a thread of its own cannot be started (the set-up step then fails).
void start(seam::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions options = {});

// The first measurement of the projects' caches, for a start that left it out.
void start_cache_sizes(seam::AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace backend
