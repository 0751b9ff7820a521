// Freeing an app mode's ports and ending a leftover Next.js development server, with the lines
// that tell the user what was ended.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "process/manager.h"
#include "project/project.h"

namespace process {
namespace {

std::string join_pids(const std::vector<std::uint32_t>& pids) {
    return fmt::format("{}", fmt::join(pids, ", "));
}

// The line for a port a Next.js lock names that is held by processes outside the project.
std::string left_port_text(std::uint16_t port, const std::vector<std::uint32_t>& holders) {
    std::vector<std::string> named;
    for (auto pid : holders) {
        auto info = monitor::read_process(pid);
        named.push_back(info && !info->name.empty() ? fmt::format("{} (PID {})", info->name, pid)
                                                    : fmt::format("PID {}", pid));
    }
    return fmt::format(
        "Left port {} of the Next.js dev lock alone: it is held by {}, which is not part of "
        "this project",
        port, fmt::join(named, ", "));
}

}  // namespace

void ProcessManager::free_ports_for_mode(const config::AppEntry& app, ProcessMode mode,
                                         std::string_view command, std::string_view log_key) {
    const std::string& folder = app.subfolder;
    std::vector<std::uint16_t> ports;
    auto port = project::resolve_port(app, command);
    if (port) ports.push_back(*port);
    auto declared = project::declared_command_port(folder, command);
    if (declared) ports.push_back(*declared);
    // A port that only the Next.js lock names is freed only of the project's own processes.
    std::optional<std::uint16_t> lock_only;
    if (auto effective = resolve_effective_port(folder, mode, port, command)) {
        ports.push_back(*effective);
        if (effective != port && effective != declared) lock_only = effective;
    }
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

    const auto self = RunKey::of(app.id, mode);
    for (auto p : ports) {
        auto holders = mark_port_holders(p, self);
        std::vector<std::uint32_t> strangers;
        auto killed = p == lock_only
                          ? monitor::MonitorService::kill_project_listeners(p, folder, strangers)
                          : monitor::MonitorService::kill_processes_on_port(p);
        settle_port_holders(holders, p, killed && !killed->empty(), app);
        // Left to its holder: the Next.js clean-up that follows says who holds it.
        if (!strangers.empty()) continue;
        if (!killed) {
            system_line(log_key,
                        fmt::format("Warning: could not free port {}: {}", p, killed.error()));
        } else if (!killed->empty()) {
            system_line(log_key,
                        fmt::format("Freed port {} (killed PIDs: {})", p, join_pids(*killed)));
        }
        if (monitor::MonitorService::is_port_open(p)) {
            system_line(log_key, fmt::format("Warning: port {} still in use after stop", p));
        }
    }
}

std::vector<std::pair<RunKey, std::uint64_t>> ProcessManager::mark_port_holders(
    std::uint16_t port, const RunKey& self) {
    std::map<std::uint32_t, std::pair<RunKey, std::uint64_t>> tracked;
    runs_.each([&](const RunKey& key, const RunRecord& run) {
        if (key != self && run.process)
            tracked.emplace(static_cast<std::uint32_t>(run.process->child.pid()),
                            std::pair{key, run.process->serial});
    });
    if (tracked.empty() || !monitor::MonitorService::is_port_open(port)) return {};
    auto listeners = monitor::MonitorService::listening_pids_on_port(port);
    if (!listeners) return {};
    // A holder is a run's when it is the run's child, lies below it, or stayed in the session
    // the child leads (every child of ours leads one).
    std::vector<std::pair<RunKey, std::uint64_t>> holders;
    for (auto pid : *listeners) {
        auto at = pid;
        for (int depth = 0; at > 1 && depth < 64; ++depth) {
            auto it = tracked.find(at);
            auto info = it == tracked.end() ? monitor::read_process(at) : std::nullopt;
            if (info && tracked.contains(info->session)) it = tracked.find(info->session);
            if (it != tracked.end()) {
                if (std::ranges::find(holders, it->second) == holders.end())
                    holders.push_back(it->second);
                break;
            }
            if (!info || !info->parent) break;
            at = *info->parent;
        }
    }
    // Marked before the kill: the run's exit watcher wakes the moment its child ends.
    for (const auto& [key, serial] : holders) {
        runs_.update(key, [&](RunRecord& run) {
            if (run.process && run.process->serial == serial) run.process->port_freed = true;
        });
    }
    return holders;
}

void ProcessManager::settle_port_holders(
    const std::vector<std::pair<RunKey, std::uint64_t>>& holders, std::uint16_t port, bool killed,
    const config::AppEntry& freed_for) {
    const std::string& name = freed_for.name.empty() ? freed_for.id : freed_for.name;
    for (const auto& [key, serial] : holders) {
        if (killed) {
            system_line(key.text(), fmt::format("Port {} was freed for {}", port, name));
            continue;
        }
        runs_.update(key, [&](RunRecord& run) {
            if (run.process && run.process->serial == serial) run.process->port_freed = false;
        });
    }
}

void ProcessManager::cleanup_next_dev_if_needed(const config::AppEntry& app, ProcessMode mode,
                                                std::string_view command) {
    if (!project::is_next_dev_command(app.subfolder, command)) return;
    const auto self = RunKey::of(app.id, mode);
    auto key = self.text();
    // The lock's port is freed too, whoever holds it now.
    std::vector<std::pair<RunKey, std::uint64_t>> holders;
    auto lock = monitor::MonitorService::read_next_dev_lock(app.subfolder);
    if (lock) holders = mark_port_holders(lock->port, self);
    std::vector<std::uint32_t> strangers;
    auto killed = monitor::MonitorService::cleanup_next_dev_lock(app.subfolder, &strangers);
    if (lock) settle_port_holders(holders, lock->port, killed && !killed->empty(), app);
    if (lock && !strangers.empty()) system_line(key, left_port_text(lock->port, strangers));
    if (!killed) {
        system_line(key,
                    fmt::format("Warning: could not clean Next.js dev lock: {}", killed.error()));
    } else if (!killed->empty()) {
        system_line(
            key, fmt::format("Stopped leftover Next.js dev server (PIDs: {})", join_pids(*killed)));
    }
}

}  // namespace process
