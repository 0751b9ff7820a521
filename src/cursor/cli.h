// Finding the editor's command-line agent. The launcher is started from the desktop, not from a
// terminal, so its own PATH lacks the folders the agent is usually installed in: those are put
// before it, and a few fixed locations are tried after it. Nothing is cached: every call reads
// HOME, PATH and the file system afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/spawn.h"

namespace cursor {

// Where the not-found message tells the user to get the agent from.
inline constexpr std::string_view kCursorInstallCommand =
    "curl https://cursor.com/install -fsS | bash";

// The install folders, then the inherited PATH (duplicates kept), joined with ":".
[[nodiscard]] std::string enriched_path_env();
// The file names tried for a command name: the name itself.
[[nodiscard]] std::vector<std::string> executable_names(std::string_view name);
// A regular file (links followed) with at least one execute bit.
[[nodiscard]] bool path_is_executable(const std::filesystem::path& path);
// The first executable file of the name in the folders of a PATH value, as formed.
[[nodiscard]] std::optional<std::filesystem::path> which_on_path(std::string_view name,
                                                                 std::string_view path_value);
// The fixed locations tried after the PATH search: twelve, or six without a home directory.
[[nodiscard]] std::vector<std::filesystem::path> common_cli_locations();
// The agent found on the enriched PATH or at a fixed location; none when nothing is found.
[[nodiscard]] std::optional<std::string> detect_cursor_cli_path();
// The configured `cliPath` as an executable path, or the message the user sees.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_cursor_cli(
    std::string_view cli_path);
// The headless run of the agent: no shell, the prompt as one argument, PATH the enriched PATH,
// stdin empty, both outputs on pipes, a session of its own. The caller adds the key.
[[nodiscard]] util::SpawnOptions build_cursor_agent_command(
    const std::filesystem::path& cli, std::string_view prompt,
    const std::filesystem::path& working_dir);

}  // namespace cursor
