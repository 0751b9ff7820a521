// The system's light or dark appearance on the Linux desktop: the freedesktop settings portal
// ("org.freedesktop.appearance" "color-scheme"), else the GTK settings. The portal's choice is
// copied into GtkSettings so the web views' prefers-color-scheme follows it too.
#pragma once

#include <functional>

#include "windows/desktop.h"

namespace platform {

// Reads the appearance once and starts watching the portal and the GTK settings. `on_changed`
// runs on the main thread after each change of the appearance. Call once, on the main thread,
// after GTK is initialised.
void start_appearance_watch(std::function<void()> on_changed);

// The current appearance (the last value the portal or the GTK settings reported).
[[nodiscard]] windows::Appearance current_appearance();

}  // namespace platform
