// The monitoring commands' bodies: the system summary of a monitoring pass (which runs the
// resource-alert evaluation) and the snapshots as the page reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/records.h"
#include "monitor/snapshots.h"
#include "util/json.h"

namespace seam {
class AppHandle;
}
namespace backend {
struct AppState;
}

namespace commands::monitor {

// The `SystemSummary` record, as the page reads it.
[[nodiscard]] util::Json build_system_summary(
    seam::AppHandle& app, backend::AppState& state, const config::LauncherConfig& config,
    std::uint64_t total_memory, const std::vector<::monitor::ProcessSnapshot>& snapshots,
    float total_cpu);

[[nodiscard]] util::Json snapshots_to_json(
    const std::vector<::monitor::ProcessSnapshot>& snapshots);

}  // namespace commands::monitor
