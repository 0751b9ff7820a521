// The tray icon (a StatusNotifierItem through AppIndicator) with the menu "Show Apps" / "Quit".
// Linux hosts open the menu on a left click and AppIndicator reports no left click at all; a
// middle click (the item's secondary activation) shows the popover instead.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace seam {
class AppHandle;
}

namespace platform {

class Tray {
  public:
    virtual ~Tray() = default;
    // Applies the icon's image and makes it visible again (the re-assert step).
    virtual void reassert() = 0;
};

// Builds the menu and the icon, then starts the thread that re-asserts the icon about 0.3 s and
// 1.8 s later. Call once, on the main thread, from the set-up step; keep the handle for the life
// of the program; `app` must outlive it. An error (menu or icon not built) fails the set-up step;
// an undecodable embedded image ends the program with "tray-color.png: ...".
[[nodiscard]] std::expected<std::shared_ptr<Tray>, std::string> install_tray(seam::AppHandle& app);

}  // namespace platform
