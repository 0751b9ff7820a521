// The activation rule: the program is a regular application exactly while one of its four
// windows is visible, an accessory (tray only) otherwise.
#pragma once

namespace seam {
class AppHandle;
}

namespace windows {

// Looks at the four windows in window order; the first existing, visible one makes the program
// regular and brings it to the front (posted to the main thread). Call after every show or hide
// of one of the four windows, the page's own hides included.
void sync_app_visibility_chrome(seam::AppHandle& app);

}  // namespace windows
