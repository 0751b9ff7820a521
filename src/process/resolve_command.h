// The command line that runs an app in one of its modes: the stored development command with the
// app's port written in, or the production start command built from the start command and port.
#pragma once

#include <expected>

#include <optional>
#include <string>
#include <string_view>

#include "config/records.h"

namespace process {

// The two modes an app runs in. Written as "dev" and "prod" wherever a mode is text.
enum class ProcessMode { Dev, Prod };

[[nodiscard]] std::string_view mode_name(ProcessMode mode);
[[nodiscard]] inline ProcessMode other_mode(ProcessMode mode) {
    return mode == ProcessMode::Dev ? ProcessMode::Prod : ProcessMode::Dev;
}
// "dev" or "prod", exactly; anything else is no mode.
[[nodiscard]] std::optional<ProcessMode> parse_mode(std::string_view text);
// The same, with "Invalid mode" for anything else.
[[nodiscard]] std::expected<ProcessMode, std::string> mode_or_error(std::string_view text);

// Dev: `devCommand`, with the app's port injected when it has one. Prod: the production start
// command for the app's folder, start command and port. Reads the project's files; never fails.
[[nodiscard]] std::string resolve_command(const config::AppEntry& app, ProcessMode mode);

// A blank dev or start command is no command: a start of its mode answers this error and runs
// nothing (a shell given nothing to do "succeeds" at once).
[[nodiscard]] std::expected<void, std::string> require_mode_command(const config::AppEntry& app,
                                                                    ProcessMode mode);
// A blank build command is no build step: a build of the app goes straight on to what follows.
[[nodiscard]] bool has_build_step(const config::AppEntry& app);

}  // namespace process
