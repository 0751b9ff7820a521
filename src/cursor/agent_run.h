// Headless runs of the editor's agent in an app's editor folder: a free prompt (the agent run)
// or a request to repair a failed build (the fix run). To the page each looks like a custom
// command of the app, with the custom ids `cursor-agent` and `cursor-fix`. The supervisor does not
// track them: they have no time limit and are not stopped from the page.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/records.h"
#include "logs/log_store.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace cursor {

inline constexpr std::string_view kAgentCustomId = "cursor-agent";
inline constexpr std::string_view kFixCustomId = "cursor-fix";

// How long the agent's output may still arrive after the agent itself has ended: a process it
// left behind may hold the pipes open for ever.
inline constexpr int kOutputGraceMs = 2000;

// Launches an agent run on a worker of `workers`: answers "Cursor agent started" once its worker
// runs, or "App not found" or "Project path not found: {folder}" without doing anything. When the
// owner stops its workers, the agent is killed with everything it started.
[[nodiscard]] std::expected<std::string, std::string> launch_cursor_agent_cli(
    std::string_view app_id, std::string_view prompt, std::shared_ptr<logs::LogStore> logs,
    seam::AppHandle& app, util::Workers& workers);

// Starts a fix run with the recent output of the failed run on a worker of `workers`; reports
// nothing to the caller.
void run_cursor_fix_cli(seam::AppHandle& app, std::shared_ptr<logs::LogStore> logs,
                        const config::AppEntry& entry, const config::CursorSettings& settings,
                        std::string_view recent_output, util::Workers& workers);

// The fix run's request.
[[nodiscard]] std::string fix_prompt(std::string_view recent_output);

// The agent's output split as the log receives it: at line feeds, a carriage return before one
// dropped, a last line without one kept, no empty line after a final line feed.
[[nodiscard]] std::vector<std::string> split_output_lines(std::string_view text);

// The texts of the newest `count` lines of a log list, oldest first, joined with line feeds.
[[nodiscard]] std::string recent_log_text(const logs::LogStore& logs, std::string_view key,
                                          std::size_t count);

}  // namespace cursor
