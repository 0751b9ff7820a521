// File systems that hold no projects, only the kernel's view of processes and devices. A scan that
// entered them would walk every other process's folders (through /proc/PID/cwd and root) for
// seconds and report projects that are not below the folder asked for.
#pragma once

#include <filesystem>

namespace project {

// True for a folder on /proc, /sys, the device file system and their kin, told by the file
// system's type (statfs), never by the folder's name.
[[nodiscard]] bool is_pseudo_file_system(const std::filesystem::path& folder);

}  // namespace project
