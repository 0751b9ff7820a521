// Where the program is installed and how an unpacked update replaces it: by renames inside the
// installation's own folder, the old files kept (as hard links) until every new one is in place,
// and put back when any step fails. The running executable is replaced, never written into.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updater/unpack.h"

namespace updater {

inline constexpr const char* kProgramName = "orvel-launcher";
inline constexpr const char* kDesktopEntry = "share/applications/orvel-launcher.desktop";

struct Installation {
    std::filesystem::path prefix;      // ~/.local, say
    std::filesystem::path executable;  // <prefix>/bin/orvel-launcher
};

// The path this process was started from, read once (before any update can replace it): the
// path a relaunch runs, so that it starts whatever is installed there by then.
[[nodiscard]] const std::filesystem::path& running_executable();

// An installation is `<prefix>/bin/orvel-launcher` beside the desktop entry the install step
// writes; a program run from its build tree is none, and is never updated.
[[nodiscard]] std::optional<Installation> locate_installation(
    const std::filesystem::path& executable);

// Fails when the user cannot write the installation (no administrator rights are ever asked).
[[nodiscard]] std::expected<void, std::string> check_writable(const Installation& installation);

// A new empty staging folder inside the prefix, so that every rename stays on one file system.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_staging(
    const Installation& installation);

// Moves the unpacked entries into the installation. On failure everything already moved is put
// back, and the installation is as it was.
[[nodiscard]] std::expected<void, std::string> replace_files(
    const Installation& installation, const std::filesystem::path& staging,
    const std::vector<UnpackedEntry>& entries);

// Removes a staging folder and everything in it, never following a link.
void remove_staging(const std::filesystem::path& staging);

// Removes the staging folders an interrupted update left in the installation (a quit or a crash
// while it downloaded); called once at start, before any update of this run can make one.
void remove_leftover_staging(const Installation& installation);

}  // namespace updater
