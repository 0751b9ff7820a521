// Freeing an app mode's ports and ending a leftover Next.js development server, with the lines
// that tell the user what was ended.
#include <fmt/format.h>

#include <algorithm>

#include "process/manager.h"
#include "project/project.h"

namespace process {
namespace {

std::string join_pids(const std::vector<std::uint32_t>& pids) {
    return fmt::format("{}", fmt::join(pids, ", "));
}

}  // namespace

void ProcessManager::free_ports_for_mode(const config::AppEntry& app, ProcessMode mode,
                                         std::string_view command, std::string_view log_key) {
    const std::string& folder = app.subfolder;
    std::vector<std::uint16_t> ports;
    auto port = project::resolve_port(app, command);
    if (port) ports.push_back(*port);
    if (auto effective = resolve_effective_port(folder, mode, port, command))
        ports.push_back(*effective);
    if (auto declared = project::declared_command_port(folder, command)) ports.push_back(*declared);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

    // Only a run of ours holds the other mode's ports for it. Whatever else holds them (a server
    // left over from an earlier run, a stranger) is freed like any squatter, or it could never
    // be stopped from either mode.
    auto other = other_mode(mode);
    if (!ports.empty() && tracked_or_starting(app.id, other)) {
        auto other_command = resolve_command(app, other);
        auto spared_a = project::resolve_port(app, other_command);
        auto spared_b = project::declared_command_port(folder, other_command);
        std::erase_if(ports, [&](std::uint16_t p) { return p == spared_a || p == spared_b; });
    }

    for (auto p : ports) {
        auto killed = monitor::MonitorService::kill_processes_on_port(p);
        if (!killed) {
            system_line(log_key,
                        fmt::format("Warning: could not free port {}: {}", p, killed.error()));
        } else if (!killed->empty()) {
            note_killed(*killed);
            system_line(log_key,
                        fmt::format("Freed port {} (killed PIDs: {})", p, join_pids(*killed)));
        }
        if (monitor::MonitorService::is_port_open(p)) {
            system_line(log_key, fmt::format("Warning: port {} still in use after stop", p));
        }
    }
}

void ProcessManager::note_killed(const std::vector<std::uint32_t>& pids) {
    for (const auto& [key, pid] : tracked_pids()) {
        if (std::ranges::find(pids, pid) == pids.end()) continue;
        if (auto run = RunKey::parse(key)) {
            runs_.update(*run, [&](RunRecord& record) {
                if (record.process && record.process->child.pid() == static_cast<pid_t>(pid))
                    record.process->ended_by_us = true;
            });
        }
    }
}

void ProcessManager::cleanup_next_dev_if_needed(const config::AppEntry& app, ProcessMode mode,
                                                std::string_view command) {
    if (!project::is_next_dev_command(app.subfolder, command)) return;
    auto key = RunKey::of(app.id, mode).text();
    auto killed = monitor::MonitorService::cleanup_next_dev_lock(app.subfolder);
    if (!killed) {
        system_line(key,
                    fmt::format("Warning: could not clean Next.js dev lock: {}", killed.error()));
    } else if (!killed->empty()) {
        system_line(
            key, fmt::format("Stopped leftover Next.js dev server (PIDs: {})", join_pids(*killed)));
    }
}

}  // namespace process
