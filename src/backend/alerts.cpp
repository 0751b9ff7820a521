#include "backend/alerts.h"

#include "backend/app_state.h"
#include "config/store.h"
#include "seam/notify.h"

namespace backend {
namespace {

// The "Stop" button of a CPU notification: the app as the configuration holds it by then.
alerts::StopAction stop_action(std::shared_ptr<process::ProcessManager> manager) {
    return [manager = std::move(manager)](const std::string& app_id, const std::string& mode_text) {
        if (!manager) return;
        auto config = config::load_config();
        const auto* app = config.find_app(app_id);
        if (!app) return;
        auto mode = process::parse_mode(mode_text);
        if (!mode) return;
        manager->stop(*app, *mode, process::resolve_command(*app, *mode));
    };
}

}  // namespace

std::optional<alerts::ResourceWarning> evaluate_resource_alerts(
    seam::AppHandle& app, AppState& state, const config::LauncherConfig& config,
    std::uint64_t managed_memory, const std::vector<monitor::ProcessSnapshot>& snapshots,
    float total_cpu) {
    std::map<std::string, std::string> names;
    for (const auto& entry : config.apps) names[entry.id] = entry.name;
    // Read before the tracker's lock: no thread may wait for the main thread while holding it.
    bool front = seam::popover_is_frontmost(app);
    return alerts::evaluate_in(state.alert_tracker, app, front, managed_memory, snapshots, names,
                               stop_action(state.process_manager), total_cpu);
}

}  // namespace backend
