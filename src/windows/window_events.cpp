/*
 * Routes window events to the code that stores popover geometry, recolours backgrounds and syncs
 * the app's visibility chrome. Events reach the handler made here through dispatch_window_event
 * once it is installed, and a system appearance change goes through that same dispatch as one
 * ThemeChanged for each window found.
 */
#include "windows/window_events.h"

#include "seam/app_handle.h"
#include "windows/activation.h"
#include "windows/appearance.h"
#include "windows/popover_geometry.h"

namespace windows {

WindowEventHandler make_window_event_handler(seam::AppHandle& app) {
    // The handler keeps a reference to app, so app must outlive it.
    return [&app](Window& window, WindowEvent event) {
        const std::string_view label = window.label();
        switch (event) {
            case WindowEvent::CloseRequested:
                // Geometry is read before the hide, and a failed save is ignored so that the
                // popover still hides.
                if (label == kPopover) {
                    (void)popover::save_popover_window_geometry();
                } else if (label != kLog && label != kSettings && label != kPorts) {
                    return;
                }
                window.hide();
                sync_app_visibility_chrome(app);
                return;
            case WindowEvent::Moved:
                if (label != kPopover) return;
                // The slot is null until make_position_save_managed has run, and moves before that
                // are dropped.
                if (auto slot = popover::managed_position_save())
                    popover::schedule_save_popover_window_position(*slot);
                return;
            case WindowEvent::ThemeChanged:
                if (Window* found = find_window(label)) sync_window_background(*found);
                return;
            case WindowEvent::Hidden:
                // The page hides its own log and settings windows itself; the rule must follow.
                sync_app_visibility_chrome(app);
                return;
            case WindowEvent::Resized:
                if (label == kPopover) popover::popover_resized(window);
                return;
            case WindowEvent::FocusChanged:
            case WindowEvent::Shown:
                return;
        }
    };
}

void handle_reopen(seam::AppHandle& app) {
    popover::toggle_popover(app, true);
}

void handle_appearance_changed() {
    for (auto label : kWindowOrder) {
        if (Window* window = find_window(label))
            dispatch_window_event(*window, WindowEvent::ThemeChanged);
    }
}

}  // namespace windows
