// The tray icon's identity and menu, and what its items do. The icon itself is built in platform/.
#pragma once

#include <array>
#include <string_view>

namespace seam {
class AppHandle;
}

namespace windows {

inline constexpr std::string_view kTrayId = "orvel-launcher-tray";
inline constexpr std::string_view kTrayTooltip = "Orvel Launcher";

struct MenuItem {
    std::string_view id;
    std::string_view text;
};
// In menu order.
inline constexpr std::array<MenuItem, 2> kTrayMenu = {MenuItem{"apps", "Show Apps"},
                                                      MenuItem{"quit", "Quit"}};

// "apps" shows the popover (or focuses it), "quit" ends the program with status 0, anything else
// does nothing.
void handle_menu_event(seam::AppHandle& app, std::string_view item_id);
// The icon's own activation (a middle click on Linux hosts): shows the popover, never hides it.
void handle_icon_activate(seam::AppHandle& app);

}  // namespace windows
