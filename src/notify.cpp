/*
 * Forwards both kinds of notification to the AppHandle; the plain one's title is dropped, and the
 * action's arguments are moved on.
 */
#include "notify.h"

#include "app_handle.h"

namespace notify {

void send_notification(AppHandle& app, std::string_view /*title*/, std::string_view body) {
    app.notify(body);
}

void send_notification_with_action(AppHandle& app, std::string body, std::string action_label,
                                   std::function<void()> handler) {
    app.notify_with_action(std::move(body), std::move(action_label), std::move(handler));
}

}  // namespace notify
