// The event loop's handling of window and application events: close requests hide, moves of the
// popover are saved after a pause, appearance changes recolour, a second launch shows the popover.
#pragma once

#include "windows/window.h"

namespace seam {
class AppHandle;
}

namespace windows {

// The handler to install with `set_window_event_handler`: a close request (always cancelled by
// the shell) saves the popover's geometry and hides the window; a move of the popover schedules
// its position save; a theme change recolours the window.
[[nodiscard]] WindowEventHandler make_window_event_handler(seam::AppHandle& app);

// The program was launched again while running: show the popover, or focus it.
void handle_reopen(seam::AppHandle& app);

// The system appearance changed: every existing window gets its theme-changed handling.
void handle_appearance_changed();

}  // namespace windows
