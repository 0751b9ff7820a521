// The resource-alert evaluation over the managed state: the evaluation every summary runs and
// every pass of the alert loop, with a "Stop" button that stops the app mode.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "alerts/resource_alerts.h"
#include "config/records.h"
#include "monitor/snapshots.h"

namespace seam {
class AppHandle;
}

namespace backend {

struct AppState;

[[nodiscard]] std::optional<alerts::ResourceWarning> evaluate_resource_alerts(
    seam::AppHandle& app, AppState& state, const config::LauncherConfig& config,
    std::uint64_t managed_memory, const std::vector<monitor::ProcessSnapshot>& snapshots,
    float total_cpu);

}  // namespace backend
