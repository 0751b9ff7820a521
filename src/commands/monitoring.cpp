// Rows of the monitoring area: snapshots, the system summary and both at once.
#include "commands/monitoring.h"

#include <set>
#include <string_view>

#include "backend/alerts.h"
#include "backend/app_state.h"
#include "caches/refresh.h"
#include "commands/table.h"
#include "config/store.h"
#include "seam/app_handle.h"

namespace commands::monitor {

// Snapshots, memory and CPU come from the caller's pass; cache sizes, building ids and errors are
// read during this call and can be slightly newer.
util::Json build_system_summary(seam::AppHandle& app, backend::AppState& state,
                                const config::LauncherConfig& config, std::uint64_t total_memory,
                                const std::vector<::monitor::ProcessSnapshot>& snapshots,
                                float total_cpu) {
    // Both halves are needed: a total of 0 with the flag false means not measured yet, not empty
    // caches.
    auto [cache_total, cache_ready] = caches::read_total_cache_bytes(*state.caches);
    auto warning =
        backend::evaluate_resource_alerts(app, state, config, total_memory, snapshots, total_cpu);
    // A set, so an app with dev running and prod starting counts once. The views point into
    // snapshots, which outlives them.
    std::set<std::string_view> live;
    for (const auto& snap : snapshots)
        if (snap.status == "starting" || snap.status == "running") live.insert(snap.app_id);
    std::uint64_t running = 0;
    // Counts configured apps, not live ids: a process whose app has left the configuration adds
    // nothing, and the count can't exceed totalApps.
    for (const auto& entry : config.apps) running += live.contains(entry.id) ? 1 : 0;
    util::Json out = util::Json::object();
    out["runningCount"] = running;
    out["totalApps"] = static_cast<std::uint64_t>(config.apps.size());
    out["totalCpuPercent"] = util::encode_json(total_cpu);
    out["totalMemoryBytes"] = total_memory;
    out["totalCacheBytes"] = cache_total;
    out["cacheSizeReady"] = cache_ready;
    util::Json per_app = util::Json::object();
    // The map is returned by value, and the loop keeps that temporary alive until it ends.
    for (const auto& [id, bytes] : caches::read_app_cache_bytes(*state.caches, config))
        per_app[id] = bytes;
    out["appCacheBytes"] = per_app;
    out["buildingAppIds"] = state.process_manager->building_app_ids();
    util::Json errors = util::Json::object();
    for (const auto& [id, modes] : state.process_manager->app_errors()) errors[id] = modes;
    out["appErrors"] = errors;
    // With no warning the field is left out altogether, not set to null.
    if (warning) out["resourceWarning"] = alerts::to_json(*warning);
    return out;
}

util::Json snapshots_to_json(const std::vector<::monitor::ProcessSnapshot>& snapshots) {
    // Starts as an array so that no snapshots gives [] and not null.
    util::Json out = util::Json::array();
    for (const auto& snap : snapshots) out.push_back(util::encode_json(snap));
    return out;
}

}  // namespace commands::monitor

namespace commands {

void register_monitoring_commands(CommandTable& table) {
    namespace m = commands::monitor;
    table.add("get_process_snapshots", Runs::OffMain, [](const Call& c) -> Answer {
        auto config = config::load_config();
        return m::snapshots_to_json(c.state().process_manager->all_snapshots(config));
    });
    table.add("get_system_summary", Runs::OffMain, [](const Call& c) -> Answer {
        auto& state = c.state();
        auto config = config::load_config();
        // The same loaded config serves the pass and the summary, so both work from one list of
        // apps.
        auto pass = state.process_manager->monitoring_state(config);
        return m::build_system_summary(c.app(), state, config, pass.total_memory_bytes,
                                       pass.snapshots, pass.total_cpu_percent);
    });
    table.add("get_monitoring_state", Runs::OffMain, [](const Call& c) -> Answer {
        auto& state = c.state();
        auto config = config::load_config();
        // One pass feeds both parts, so the summary's figures and the snapshots beside it agree;
        // calling the two rows above separately would take two passes.
        auto pass = state.process_manager->monitoring_state(config);
        util::Json out = util::Json::object();
        out["summary"] = m::build_system_summary(c.app(), state, config, pass.total_memory_bytes,
                                                 pass.snapshots, pass.total_cpu_percent);
        out["snapshots"] = m::snapshots_to_json(pass.snapshots);
        return out;
    });
}

}  // namespace commands
