// How every command of an app runs: bash as a login shell with a fixed environment prelude before
// the command text, in the app's folder, stdin from /dev/null, colours off, and both output
// streams captured line by line into the log store.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "logs/log_store.h"
#include "util/poller.h"
#include "util/spawn.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace process {

// Put before every command: the Node version manager, KELVANE_NPM_PATH and a project's Python
// virtual environment decide the search path. One line that the command's first line continues,
// so that the command's line numbers are the script's.
extern const std::string_view SHELL_PRELUDE;

// The shell and the variables set on top of the launcher's own environment.
inline constexpr std::string_view kShellProgram = "bash";

// A prepared child: `bash -lc "{prelude}{command}"` in `folder`, output and error on pipes.
[[nodiscard]] util::SpawnOptions shell_command(std::string_view command, const std::string& folder);

// Reads one pipe to its end and stores and announces every line under "{appId}:{mode}". Lines end
// at a line feed (a carriage return before it belongs to the line end); a last line without one
// counts. A line longer than logs::kLogLineMaxBytes keeps its front and the rest is let go as it
// is read, its cut marked. Bytes that are not UTF-8 are replaced, and reading goes on whatever
// happens: a child must never find its output pipe closed while the launcher runs.
// A stop wakes it and ends the reading at once.
void stream_output(util::UniqueFd pipe, std::string_view stream, std::string_view app_id,
                   std::string_view mode, logs::LogStore& store, seam::AppHandle& app,
                   std::stop_token stop = {});

// Told once, when a reader has let its pipe go, whether it read the pipe to its end; false means
// the launcher closed a pipe its child may still write to (the poller stopped or failed).
using ReaderEnded = std::move_only_function<void(bool read_to_end)>;

// Reads the pipe as stream_output does, among the pipes of other runs on `poller` instead of on
// a thread of its own, with shares of the store and the handle. Answers false when the pipe
// could not be watched.
[[nodiscard]] bool start_output_reader(util::Poller& poller, util::UniqueFd pipe,
                                       std::string stream, std::string app_id, std::string mode,
                                       std::shared_ptr<logs::LogStore> store,
                                       std::shared_ptr<seam::AppHandle> app,
                                       ReaderEnded ended = {});

// Waits for the child and reaps it, unless a stop comes first: then none, and the child goes on.
[[nodiscard]] std::optional<std::expected<util::ExitStatus, std::string>> wait_for_child(
    util::Child& child, const std::stop_token& stop);

}  // namespace process
