/*
 * Hands notices and the frontmost query on to the AppHandle; the title goes unused, and the action
 * notice's strings and handler are moved into the handle's call.
 */
#include "seam/notify.h"

#include "seam/app_handle.h"

namespace seam {

void send_notification(AppHandle& app, std::string_view /*title*/, std::string_view body) {
    app.notify(body);
}

void send_notification_with_action(AppHandle& app, std::string body, std::string action_label,
                                   std::function<void()> handler) {
    app.notify_with_action(std::move(body), std::move(action_label), std::move(handler));
}

bool popover_is_frontmost(AppHandle& app) {
    return app.popover_focused_and_visible();
}

}  // namespace seam
