// The monitoring commands' bodies: the system summary of a monitoring pass, the resource-alert
// evaluation every summary runs, and the loop that evaluates every 2 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/records.h"
#include "monitor/snapshots.h"
#include "resource_alerts.h"
#include "util/json.h"

class AppHandle;
struct AppState;

namespace commands::monitor {

[[nodiscard]] std::optional<resource_alerts::ResourceWarning> evaluate_resource_alerts(
    AppHandle& app, AppState& state, const config::LauncherConfig& config,
    std::uint64_t managed_memory, const std::vector<::monitor::ProcessSnapshot>& snapshots,
    float total_cpu);

// The `SystemSummary` record, as the page reads it.
[[nodiscard]] util::Json build_system_summary(
    AppHandle& app, AppState& state, const config::LauncherConfig& config,
    std::uint64_t total_memory, const std::vector<::monitor::ProcessSnapshot>& snapshots,
    float total_cpu);

[[nodiscard]] util::Json snapshots_to_json(
    const std::vector<::monitor::ProcessSnapshot>& snapshots);

// Starts the detached loop; throws when its thread cannot be started (the set-up step fails).
void start_resource_alert_loop(AppHandle& app);

}  // namespace commands::monitor
