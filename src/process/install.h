// The dependency install that runs before a start or a build when the project needs one. Its
// output is written to the log when it has ended, standard output first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace seam {
class AppHandle;
}

namespace process {

class ProcessManager;

// How long output is still read after the install itself has ended: a process it left behind
// holding the pipes must not keep the start waiting.
inline constexpr int INSTALL_DRAIN_AFTER_EXIT_MS = 2000;

// Runs `install_command` in `folder`, registered under `pid_key` so a stop can end it, logging
// under `log_key` ("log-line" for every line). Answers nothing, or the error text.
std::expected<void, std::string> run_install(ProcessManager& manager, std::string_view pid_key,
                                             const std::string& folder,
                                             std::string_view install_command,
                                             std::string_view log_key, seam::AppHandle& handle,
                                             std::string_view app_id, std::string_view mode);

// The same, ending the install at once when `cancelled` answers true right after it started
// (a stop that came before its pid could be registered).
std::expected<void, std::string> run_install_cancellable(
    ProcessManager& manager, std::string_view pid_key, const std::string& folder,
    std::string_view install_command, std::string_view log_key, seam::AppHandle& handle,
    std::string_view app_id, std::string_view mode, const std::function<bool()>& cancelled);

// Splits collected output into lines: a line feed ends a line (with a carriage return before
// it); a last line without one counts; an empty text gives none. Invalid UTF-8 is replaced.
[[nodiscard]] std::vector<std::string> split_output_lines(std::string_view bytes);

}  // namespace process
