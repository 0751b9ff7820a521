// The limit on open descriptors is this program's alone, as its own environment settings are:
// the program raises its soft limit to the hard one (GLib ends the whole program when a pipe of
// its own cannot be made), and every program it starts gets the limit it was started with, since
// programs that use select() or close every possible descriptor rely on the usual one.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace util {

// Raises the soft limit on open descriptors to the hard limit. Once, at start.
void raise_descriptor_limit();

// The soft limit the program was started with, while it differs from the one in force.
[[nodiscard]] std::optional<rlim_t> started_descriptor_limit();

}  // namespace util
