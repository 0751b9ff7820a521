// Snapshots of the app modes: what the supervisor tracks, what a Next.js lock or an open port
// reveals about servers it did not start, and the process trees measured for each.
#include "monitor/snapshots.h"

#include <set>

#include "process/manager.h"
#include "project/project.h"

namespace process {

std::optional<std::uint32_t> ProcessManager::resolve_stats_pid(
    std::string_view app_id, ProcessMode mode, std::optional<std::uint32_t> status_pid,
    std::optional<std::uint32_t> live_pid, std::optional<std::uint16_t> live_port) {
    if (status_pid) return status_pid;
    if (live_pid) return live_pid;
    auto pid_of = [&](const RunKey& key) {
        return runs_.read(key, [](const RunRecord& run) { return run.transient_pid; });
    };
    if (auto install = pid_of(RunKey::of(app_id, mode))) return install;
    if (mode == ProcessMode::Prod) {
        if (auto build = pid_of(RunKey::build(app_id))) return build;
    }
    if (live_port && monitor::MonitorService::is_port_open(*live_port)) {
        auto listeners = monitor::MonitorService::listening_pids_on_port(*live_port);
        if (listeners && !listeners->empty()) return listeners->front();
    }
    return std::nullopt;
}

monitor::ProcessSnapshot ProcessManager::snapshot(
    const config::AppEntry& app, ProcessMode mode, std::optional<std::uint16_t> port,
    std::string_view command, const std::map<std::uint32_t, monitor::ProcessStats>& stats) {
    const auto& folder = app.subfolder;
    auto current = status(app.id, mode);
    auto effective = resolve_effective_port(folder, mode, port, command);
    auto live = live_server(app, mode, command, effective, current.status);
    auto pid = resolve_stats_pid(app.id, mode, current.pid, live.pid,
                                 live.port_of_other_run ? std::nullopt : live.port);

    monitor::ProcessStats measured;
    if (pid) {
        auto it = stats.find(*pid);
        measured = it != stats.end() ? it->second : monitor_.stats_for_pid(*pid);
    }
    if (live.port) measured.port_open = monitor::MonitorService::is_port_open(*live.port);

    monitor::ProcessSnapshot out;
    out.app_id = app.id;
    out.mode = std::string(mode_name(mode));
    out.status = live.status == "stopped" && measured.port_open && !live.port_of_other_run
                     ? "running"
                     : live.status;
    out.pid = pid;
    out.port = live.port;
    out.stats = measured;
    out.has_error =
        current.has_error ||
        runs_.read(RunKey::of(app.id, mode), [](const RunRecord& run) { return run.failed; });
    out.last_exit_code = current.last_exit_code;
    return out;
}

std::vector<std::uint32_t> ProcessManager::root_pids_for_config(
    const std::vector<config::AppEntry>& apps) {
    std::set<std::uint32_t> roots;
    for (const auto& [key, pid] : tracked_pids()) roots.insert(pid);
    for (auto pid : transient_pid_values()) roots.insert(pid);
    for (auto pid : custom_child_pids()) roots.insert(pid);
    for (const auto& app : apps) {
        for (auto mode : {ProcessMode::Dev, ProcessMode::Prod}) {
            auto command = resolve_command(app, mode);
            auto port = resolve_effective_port(app.subfolder, mode,
                                               project::resolve_port(app, command), command);
            auto current = status(app.id, mode);
            auto live = live_server(app, mode, command, port, current.status);
            if (auto pid = resolve_stats_pid(app.id, mode, current.pid, live.pid,
                                             live.port_of_other_run ? std::nullopt : live.port))
                roots.insert(*pid);
        }
    }
    return {roots.begin(), roots.end()};
}

std::vector<monitor::ProcessSnapshot> ProcessManager::snapshots_for_config(
    const std::vector<config::AppEntry>& apps,
    const std::map<std::uint32_t, monitor::ProcessStats>& stats) {
    std::vector<monitor::ProcessSnapshot> out;
    out.reserve(apps.size() * 2);
    for (const auto& app : apps) {
        out.push_back(snapshot(app, ProcessMode::Dev, project::resolve_port(app, app.dev_command),
                               app.dev_command, stats));
        out.push_back(snapshot(app, ProcessMode::Prod,
                               project::resolve_port(app, app.start_command), app.start_command,
                               stats));
    }
    return out;
}

std::vector<monitor::ProcessSnapshot> ProcessManager::all_snapshots(
    const config::LauncherConfig& config) {
    auto stats = monitor_.stats_for_pids(root_pids_for_config(config.apps));
    return snapshots_for_config(config.apps, stats);
}

monitor::MonitoringPass ProcessManager::monitoring_state(const config::LauncherConfig& config) {
    auto stats = monitor_.stats_for_pids(root_pids_for_config(config.apps));
    monitor::MonitoringPass pass;
    pass.snapshots = snapshots_for_config(config.apps, stats);
    for (const auto& [pid, s] : stats) {
        pass.total_cpu_percent += s.cpu_percent;
        pass.total_memory_bytes += s.memory_bytes;
    }
    return pass;
}

}  // namespace process
