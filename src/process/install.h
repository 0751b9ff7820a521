// The dependency install that runs before a start or a build when the project needs one. Its
// output is written to the log when it has ended, standard output first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process/run_table.h"

namespace seam {
class AppHandle;
}

namespace process {

class ProcessManager;

// How long output is still read after the install itself has ended: a process it left behind
// holding the pipes must not keep the start waiting.
inline constexpr int kInstallDrainAfterExitMs = 2000;

// One dependency install: the run it belongs to (its pid is registered under the run's key so a
// stop can end it, and its lines go to the run's log), where and what to run, and whether the run
// was cancelled meanwhile (a stop that came before the pid could be registered).
struct InstallRun {
    RunKey run;
    std::string folder;
    std::string command;
    std::function<bool()> cancelled = [] { return false; };
};

// Runs the install to its end, "log-line" for every line. Answers nothing, or the error text.
[[nodiscard]] std::expected<void, std::string> run_install(ProcessManager& manager,
                                                           const InstallRun& install,
                                                           seam::AppHandle& handle);

// Splits collected output into lines: a line feed ends a line (with a carriage return before
// it); a last line without one counts; an empty text gives none. Invalid UTF-8 is replaced.
[[nodiscard]] std::vector<std::string> split_output_lines(std::string_view bytes);

}  // namespace process
