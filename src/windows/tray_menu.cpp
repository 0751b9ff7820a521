/*
 * Maps menu item ids and icon activation onto exiting the program or asking toggle_popover to
 * show, which only focuses an already visible popover.
 */
#include "windows/tray_menu.h"

#include "windows/desktop.h"
#include "windows/popover_geometry.h"

namespace windows {

void handle_menu_event(seam::AppHandle& app, std::string_view item_id) {
    if (item_id == "quit") {
        windows::desktop().exit(0);
    } else if (item_id == "apps") {
        windows::popover::toggle_popover(app, true);
    }
}

void handle_icon_activate(seam::AppHandle& app) {
    windows::popover::toggle_popover(app, true);
}

}  // namespace windows
