// What a start request settles before the supervisor runs it: the app's port and the text of a
// custom command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/records.h"

namespace process {

// Gives the app a port when it needs one and has none, saves, and answers the app as saved;
// "App not found" when no app has the id.
[[nodiscard]] std::expected<config::AppEntry, std::string> settle_app_port(std::string_view app_id);

// The command to run: `command` when it holds more than blanks, else the app's custom command
// `custom_id`; "Custom command not found" when it has none by that id.
[[nodiscard]] std::expected<std::string, std::string> custom_command_text(
    const config::AppEntry& app, std::string_view custom_id,
    const std::optional<std::string>& command);

}  // namespace process
