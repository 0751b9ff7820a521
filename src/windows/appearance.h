// Window backgrounds that follow the system's light or dark appearance.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "windows/desktop.h"
#include "windows/window.h"

namespace windows {

inline constexpr Rgba kDarkBackground{28, 28, 30, 255};      // #1C1C1E
inline constexpr Rgba kLightBackground{242, 242, 247, 255};  // #F2F2F7

[[nodiscard]] constexpr Rgba background_color(Appearance appearance) {
    return appearance == Appearance::Dark ? kDarkBackground : kLightBackground;
}

// The freedesktop portal's "color-scheme": 1 prefers dark, 2 prefers light; 0 (or anything else)
// states no preference, and the toolkit's own settings decide.
[[nodiscard]] std::optional<Appearance> appearance_from_color_scheme(std::uint32_t scheme);

// The toolkit's answer when the portal states nothing: the dark-variant switch, a theme name
// ending in "-dark" (any case), or a GTK_THEME override of the form "Name:dark".
[[nodiscard]] Appearance appearance_from_toolkit(bool prefer_dark_theme,
                                                 std::string_view theme_name,
                                                 std::string_view gtk_theme_env);

// The window takes the current appearance's colour; its web view follows only when it did.
void sync_window_background(Window& window);
// Every existing window of the four, in window order.
void sync_all_window_backgrounds();

}  // namespace windows
