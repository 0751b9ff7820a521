// The editor's stop hook in every app's editor folder: `.cursor/hooks.json` lists the script
// `.cursor/hooks/orvel-launcher-stop.sh`, which calls the hook endpoint when the agent stops.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/records.h"

namespace cursor {

inline constexpr std::string_view kHookCommand = ".cursor/hooks/orvel-launcher-stop.sh";

// The script with its port and token filled in. Refuses a token of any other form than 64
// lower-case hex characters, which is all the script's quoting can carry safely.
[[nodiscard]] std::expected<std::string, std::string> render_hook_script(std::uint16_t port,
                                                                         std::string_view token);

// The new content of hooks.json given its current text (none when the file is missing): other
// tools' entries kept, ours added once to `stop` and `subagentStop`, keys sorted, two-blank
// indentation, no final newline.
[[nodiscard]] std::expected<std::string, std::string> merge_hooks_json(
    const std::optional<std::string>& current);

// Writes the script (mode 0700, since it holds the token) and the hook list into the app's editor
// folder, or answers the error text.
[[nodiscard]] std::expected<void, std::string> install_cursor_hook(const config::AppEntry& entry,
                                                                   std::uint16_t http_port);

// Installs the hooks of every configured app; failures go to standard error only.
void sync_all_cursor_hooks();

}  // namespace cursor
