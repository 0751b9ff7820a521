// A terminal window opened in an app's folder, for the user to work in; it lives on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"

namespace process {

// The terminal programs tried, in order, and the arguments that start one in a folder (the folder
// is also the working directory; it is never part of a shell text).
struct TerminalChoice {
    std::string program;
    std::vector<std::string> args;
};
[[nodiscard]] std::optional<TerminalChoice> find_terminal(const std::string& folder);

// Opens the first terminal found in the app's folder.
[[nodiscard]] std::expected<void, std::string> open_terminal(const config::AppEntry& entry);

}  // namespace process
