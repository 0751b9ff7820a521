// Opening a URL, a file or a folder with the desktop's opener, and its verdict. The opener ends
// with a status saying whether it found a program and whether that program started; a program
// it starts in the foreground keeps it running, which counts as opened once it has lasted a
// while. Blocks: call it off the main loop.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kDesktopOpener = "xdg-open";
inline constexpr std::chrono::milliseconds kOpenerPatience{4000};

// Runs `opener target` (the opener looked up in PATH) and answers its failure as a text for the
// user: no program for the target, the program failed, the target missing, or its own status.
// A stop asked for through `stop` ends the wait as the patience does.
[[nodiscard]] std::expected<void, std::string> open_with_desktop(
    const std::string& target, std::chrono::milliseconds patience = kOpenerPatience,
    std::string_view opener = kDesktopOpener, std::stop_token stop = {});

// The text for an opener that ended with `code` (0 is no failure).
[[nodiscard]] std::string opener_failure_text(std::string_view opener, const std::string& target,
                                              int code);

}  // namespace platform
