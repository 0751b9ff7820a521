// Rows of the monitoring area: snapshots, the system summary and both at once.
#include "commands/monitoring.h"

#include <thread>

#include "app_handle.h"
#include "app_state.h"
#include "commands/table.h"
#include "config/store.h"
#include "state.h"

namespace commands::monitor {
namespace {

using ::process::ProcessMode;

// The "Stop" button of a CPU notification: the app as the configuration holds it by then.
resource_alerts::StopAction stop_action(std::shared_ptr<::process::ProcessManager> manager) {
    return [manager = std::move(manager)](const std::string& app_id, const std::string& mode_text) {
        if (!manager) return;
        auto config = config::load_config();
        const auto* app = config.find_app(app_id);
        if (!app) return;
        auto mode = ::process::parse_mode(mode_text);
        if (!mode) return;
        manager->stop(*app, *mode, ::process::resolve_command(*app, *mode));
    };
}

}  // namespace

std::optional<resource_alerts::ResourceWarning> evaluate_resource_alerts(
    AppHandle& app, AppState& state, const config::LauncherConfig& config,
    std::uint64_t managed_memory, const std::vector<::monitor::ProcessSnapshot>& snapshots,
    float total_cpu) {
    std::map<std::string, std::string> names;
    for (const auto& entry : config.apps) names[entry.id] = entry.name;
    // Read before the tracker's lock: no thread may wait for the main thread while holding it.
    bool front = resource_alerts::popover_is_frontmost(app);
    return resource_alerts::evaluate_in(state.alert_tracker, app, front, managed_memory, snapshots,
                                        names, stop_action(state.process_manager), total_cpu);
}

util::Json build_system_summary(AppHandle& app, AppState& state,
                                const config::LauncherConfig& config, std::uint64_t total_memory,
                                const std::vector<::monitor::ProcessSnapshot>& snapshots,
                                float total_cpu) {
    auto [cache_total, cache_ready] = state::read_total_cache_bytes(state);
    auto warning = evaluate_resource_alerts(app, state, config, total_memory, snapshots, total_cpu);
    std::uint64_t running = 0;
    for (const auto& entry : config.apps) {
        for (const auto& snap : snapshots) {
            if (snap.app_id == entry.id &&
                (snap.status == "starting" || snap.status == "running")) {
                ++running;
                break;
            }
        }
    }
    util::Json out = util::Json::object();
    out["runningCount"] = running;
    out["totalApps"] = static_cast<std::uint64_t>(config.apps.size());
    out["totalCpuPercent"] = util::encode_json(total_cpu);
    out["totalMemoryBytes"] = total_memory;
    out["totalCacheBytes"] = cache_total;
    out["cacheSizeReady"] = cache_ready;
    util::Json per_app = util::Json::object();
    for (const auto& [id, bytes] : state::read_app_cache_bytes(state, config)) per_app[id] = bytes;
    out["appCacheBytes"] = per_app;
    out["buildingAppIds"] = state.process_manager->building_app_ids();
    util::Json errors = util::Json::object();
    for (const auto& [id, modes] : state.process_manager->app_errors()) errors[id] = modes;
    out["appErrors"] = errors;
    if (warning) out["resourceWarning"] = resource_alerts::to_json(*warning);
    return out;
}

util::Json snapshots_to_json(const std::vector<::monitor::ProcessSnapshot>& snapshots) {
    util::Json out = util::Json::array();
    for (const auto& snap : snapshots) out.push_back(util::encode_json(snap));
    return out;
}

void start_resource_alert_loop(AppHandle& app) {
    auto state = app.state();
    if (!state) return;
    // The loop holds the state only through the handle, so that the state's end is not its own.
    (void)state->workers.spawn([handle = share_handle(app)](std::stop_token stop) {
        while (util::sleep_for(stop, resource_alerts::kLoopPeriod)) {
            try {
                auto state = handle->state();
                if (!state) return;
                auto config = config::load_config();
                auto pass = state->process_manager->monitoring_state(config);
                (void)evaluate_resource_alerts(*handle, *state, config, pass.total_memory_bytes,
                                               pass.snapshots, pass.total_cpu_percent);
            } catch (...) {
                // One failed pass must not end the alerts for the rest of the program.
            }
        }
    });
}

}  // namespace commands::monitor

namespace commands {

void register_monitoring_commands(CommandTable& table) {
    namespace m = commands::monitor;
    table.add("get_process_snapshots", [](const Call& c) -> Answer {
        auto config = config::load_config();
        return m::snapshots_to_json(c.state().process_manager->all_snapshots(config));
    });
    table.add("get_system_summary", [](const Call& c) -> Answer {
        auto& state = c.state();
        auto config = config::load_config();
        auto pass = state.process_manager->monitoring_state(config);
        return m::build_system_summary(c.app(), state, config, pass.total_memory_bytes,
                                       pass.snapshots, pass.total_cpu_percent);
    });
    table.add("get_monitoring_state", [](const Call& c) -> Answer {
        auto& state = c.state();
        auto config = config::load_config();
        auto pass = state.process_manager->monitoring_state(config);
        util::Json out = util::Json::object();
        out["summary"] = m::build_system_summary(c.app(), state, config, pass.total_memory_bytes,
                                                 pass.snapshots, pass.total_cpu_percent);
        out["snapshots"] = m::snapshots_to_json(pass.snapshots);
        return out;
    });
}

}  // namespace commands
