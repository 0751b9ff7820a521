// Notifications of the backend. The title is always the product's name, whatever the caller
// passes; the shell decides how a notice reaches the desktop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace seam {

class AppHandle;

inline constexpr std::string_view kTitle = "Orvel Launcher";

void send_notification(AppHandle& app, std::string_view title, std::string_view body);
void send_notification_with_action(AppHandle& app, std::string body, std::string action_label,
                                   std::function<void()> handler);

// True when the popover is focused and visible; the handle answers without waiting.
[[nodiscard]] bool popover_is_frontmost(AppHandle& app);

}  // namespace seam
