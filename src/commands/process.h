// The process commands' bodies. The rows of the command table call these.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/table.h"
#include "process/manager.h"

namespace commands::process {

[[nodiscard]] Answer process_start(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
                                   const std::string& mode);
[[nodiscard]] Answer process_stop(backend::AppState& state, const std::string& app_id,
                                  const std::string& mode);
[[nodiscard]] Answer process_restart(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
                                     const std::string& mode);
[[nodiscard]] Answer process_build(seam::AppHandle& app, backend::AppState& state, const std::string& app_id);
[[nodiscard]] Answer process_run_custom(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
                                        const std::string& custom_id,
                                        const std::optional<std::string>& command);
[[nodiscard]] Answer process_stop_custom(backend::AppState& state, const std::string& app_id,
                                         const std::string& custom_id);
}  // namespace commands::process
