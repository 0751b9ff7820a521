// The desktop behind windows::Desktop on GTK: the accessory/regular state kept from the windows'
// visibility, main-loop timers, the system appearance and the end of the event loop.
#pragma once

#include <memory>

#include "windows/desktop.h"

namespace platform {

class Shell;

// The Desktop of the running program; `shell` must outlive it.
[[nodiscard]] std::shared_ptr<windows::Desktop> make_gtk_desktop(Shell& shell);

}  // namespace platform
