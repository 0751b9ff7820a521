#include "windows/activation.h"

#include "seam/app_handle.h"
#include "windows/desktop.h"
#include "windows/window.h"

namespace windows {

void sync_app_visibility_chrome(seam::AppHandle& app) {
    bool any_visible = false;
    for (auto label : kWindowOrder) {
        const Window* window = find_window(label);
        if (window && window->is_visible()) {
            any_visible = true;
            break;
        }
    }
    desktop().set_activation_policy(any_visible ? ActivationPolicy::Regular
                                                : ActivationPolicy::Accessory);
    // Posted rather than done here: the activation must come after the show or hide that led to
    // it has been carried out by the toolkit.
    if (any_visible) app.post_to_main([] { desktop().activate_ignoring_other_apps(); });
}

}  // namespace windows
