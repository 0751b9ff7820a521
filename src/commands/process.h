// The process commands' bodies and the start-up routine that starts the apps marked for autostart
// or left running. The rows of the command table call these.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/table.h"
#include "process/manager.h"

namespace commands::process {

[[nodiscard]] Answer process_start(AppHandle& app, AppState& state, const std::string& app_id,
                                   const std::string& mode);
[[nodiscard]] Answer process_stop(AppState& state, const std::string& app_id,
                                  const std::string& mode);
[[nodiscard]] Answer process_restart(AppHandle& app, AppState& state, const std::string& app_id,
                                     const std::string& mode);
[[nodiscard]] Answer process_build(AppHandle& app, AppState& state, const std::string& app_id);
[[nodiscard]] Answer process_run_custom(AppHandle& app, AppState& state, const std::string& app_id,
                                        const std::string& custom_id,
                                        const std::optional<std::string>& command);
[[nodiscard]] Answer process_stop_custom(AppState& state, const std::string& app_id,
                                         const std::string& custom_id);
[[nodiscard]] Answer open_terminal(const std::string& app_id);

// The terminal programs tried, in order, and the arguments that start one in a folder (the folder
// is also the working directory; it is never part of a shell text).
struct TerminalChoice {
    std::string program;
    std::vector<std::string> args;
};
[[nodiscard]] std::optional<TerminalChoice> find_terminal(const std::string& folder);

// Once, during the set-up step: settles the ports of the apps to start, then requests the starts.
void autostart_apps(AppHandle& app, const std::shared_ptr<::process::ProcessManager>& manager);

}  // namespace commands::process
