// The auxiliary windows `log`, `settings` and `ports`, shown on the page's command, and the
// events that tell their pages what to show.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace seam {
class AppHandle;
}

namespace windows {

// A missing `log` window is no error: nothing is shown and nothing emitted.
[[nodiscard]] std::expected<void, std::string> show_log_window(seam::AppHandle& app,
                                                               const std::string& app_id,
                                                               const std::string& mode);
// "open-settings" {"appId": id or null} is emitted at once and again 100 ms later, for a page
// that was still loading when the first one arrived.
[[nodiscard]] std::expected<void, std::string> show_settings_window(
    seam::AppHandle& app, const std::optional<std::string>& app_id);
// "open-ports" {} twice, the same way.
[[nodiscard]] std::expected<void, std::string> show_ports_window(seam::AppHandle& app);

}  // namespace windows
