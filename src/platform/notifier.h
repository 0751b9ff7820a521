// Desktop notifications (freedesktop, through libnotify) titled "Orvel Launcher". Every call may
// come from any thread: the notice is handed to the main loop and the caller never waits. Errors
// of the notification server are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// A plain notice with `body` as its message.
void send_notice(std::string_view body);

// A notice with one action button. `on_action` runs at most once, on a thread of its own (never
// the main thread), only when the user presses the button; clicking the body, closing the notice
// or letting it expire runs nothing. A server without action buttons gets a plain notice.
void send_notice_with_action(std::string body, std::string action_label,
                             std::function<void()> on_action);

}  // namespace platform
