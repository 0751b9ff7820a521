// Snapshots of the app modes: what the supervisor tracks, what a Next.js lock or an open port
// reveals about servers it did not start, and the process trees measured for each.
#include "monitor/snapshots.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "process/manager.h"
#include "project/project.h"

namespace process {
namespace {

// What a pass found out about one app mode before anything is measured.
struct ModeFacts {
    ProcessStatus current;
    LiveServer live;
    std::optional<std::uint32_t> pid;
    // The open port whose listener is the process to measure, when nothing else names one.
    std::optional<std::uint16_t> listener_port;
};

// Merges the facts gathered for one mode with its measurement. has_error is set by either source:
// the error flag in the current status or the failed flag of the run record.
monitor::ProcessSnapshot snapshot_of(const config::AppEntry& app, ProcessMode mode,
                                     const ModeFacts& facts, monitor::ProcessStats measured,
                                     bool failed) {
    monitor::ProcessSnapshot out;
    out.app_id = app.id;
    out.mode = std::string(mode_name(mode));
    // An open port turns "stopped" into "running", which is how a server started elsewhere shows
    // up. If the port belongs to another run, the status stays "stopped", since the listener says
    // nothing about this mode. Any other status passes through unchanged.
    out.status =
        facts.live.status == "stopped" && measured.port_open && !facts.live.port_of_other_run
            ? "running"
            : facts.live.status;
    out.pid = facts.pid;
    out.port = facts.live.port;
    out.stats = measured;
    out.has_error = facts.current.has_error || failed;
    out.last_exit_code = facts.current.last_exit_code;
    return out;
}

}  // namespace

// Picks the port to show for a server. `listening` must be sorted ascending, because it is
// searched by bisection and its front is taken as the lowest port. With 3000 expected, {3000,
// 9229} keeps 3000, {3001, 9229} gives 3001, and an empty list keeps 3000 because nothing is known
// to contradict it.
std::optional<std::uint16_t> shown_port(std::optional<std::uint16_t> expected,
                                        const std::vector<std::uint16_t>& listening) {
    if (listening.empty()) return expected;
    if (expected && std::ranges::binary_search(listening, *expected)) return expected;
    return listening.front();
}

// Corrects live.port in place to a port the child really listens on, and returns a note only the
// first time that port is found. It applies only to a tracked child whose status is "running";
// otherwise live is left untouched.
std::optional<PortNote> ProcessManager::settle_listening_port(const config::AppEntry& app,
                                                              ProcessMode mode, LiveServer& live,
                                                              std::optional<std::uint32_t> child,
                                                              monitor::PortProbe& ports) {
    if (!child || live.status != "running") return std::nullopt;
    auto shown = shown_port(live.port, ports.ports_within(*child));
    // Past this check `shown` holds a value: an empty listening list gives back the expected port,
    // which equals live.port and returns here. The dereferences below rely on that.
    if (shown == live.port) return std::nullopt;
    const auto expected = live.port;
    live.port = shown;
    // Said once per child and port, however often the page asks.
    bool first = runs_.update(RunKey::of(app.id, mode), [&](RunRecord& run) {
        // The record may have lost its process or hold a newer child since the pid was read;
        // telling that child's record about the old port would be wrong.
        if (!run.process || run.process->child.pid() != static_cast<pid_t>(*child)) return false;
        if (run.process->told_port == shown) return false;
        run.process->told_port = shown;
        return true;
    });
    // Without a note the caller still gets the corrected live.port, so repeated snapshots agree on
    // the port and only the message is left out.
    if (!first) return std::nullopt;
    auto text =
        expected ? fmt::format("The server listens on port {}, not on port {}", *shown, *expected)
                 : fmt::format("The server listens on port {}", *shown);
    return PortNote{RunKey::of(app.id, mode).text(), std::move(text)};
}

// Finds the process to measure, from the surest source to the weakest: the supervised child, the
// pid reported by the live check, a transient process of this mode, for Prod also a build, and
// last whoever listens on the port. An empty live_port switches off that last step.
std::optional<std::uint32_t> ProcessManager::resolve_stats_pid(
    std::string_view app_id, ProcessMode mode, std::optional<std::uint32_t> status_pid,
    std::optional<std::uint32_t> live_pid, std::optional<std::uint16_t> live_port) {
    if (status_pid) return status_pid;
    if (live_pid) return live_pid;
    auto pid_of = [&](const RunKey& key) {
        return runs_.read(key, [](const RunRecord& run) { return run.transient_pid; });
    };
    if (auto install = pid_of(RunKey::of(app_id, mode))) return install;
    // Builds are recorded under a key of their own, without a mode, and are counted towards Prod
    // only.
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
    auto& kernel = monitor::kernel_ports();
    ModeFacts facts;
    facts.current = status(app.id, mode);
    auto effective = resolve_effective_port(app.subfolder, mode, port, command);
    facts.live = live_server(app, mode, command, effective, facts.current.status, kernel);
    // This must come before the pid lookup and the port check below, since both use
    // facts.live.port and it may change here.
    auto note = settle_listening_port(app, mode, facts.live, facts.current.pid, kernel);
    // A port held by another run is withheld, so that run's process is not measured as this
    // mode's.
    facts.pid = resolve_stats_pid(app.id, mode, facts.current.pid, facts.live.pid,
                                  facts.live.port_of_other_run ? std::nullopt : facts.live.port);

    monitor::ProcessStats measured;
    if (facts.pid) {
        auto it = stats.find(*facts.pid);
        // A pid missing from the caller's map is measured on the spot, so the map may be
        // incomplete or empty.
        measured = it != stats.end() ? it->second : monitor_.stats_for_pid(*facts.pid);
    }
    if (facts.live.port) measured.port_open = kernel.port_open(*facts.live.port);
    bool failed =
        runs_.read(RunKey::of(app.id, mode), [](const RunRecord& run) { return run.failed; });
    if (note) system_line(note->key, note->text);
    return snapshot_of(app, mode, facts, measured, failed);
}

std::vector<std::uint32_t> ProcessManager::root_pids_for_config(
    const std::vector<config::AppEntry>& apps) {
    // One process can be reached by several routes, for instance as a tracked pid and again
    // through its app's mode; the set keeps it once and returns the pids in ascending order.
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

std::vector<monitor::ProcessSnapshot> ProcessManager::all_snapshots(
    const config::LauncherConfig& config) {
    return monitoring_state(config).snapshots;
}

// One pass for every mode of every app: the process index is scanned once, the socket table read
// once, and the listeners of ports that no record of ours names are looked up together.
monitor::MonitoringPass ProcessManager::monitoring_state(const config::LauncherConfig& config) {
    std::vector<PortNote> notes;
    auto out = monitoring_pass(config, notes);
    // Written once the pass has let go of the process index.
    for (const auto& note : notes) system_line(note.key, note.text);
    return out;
}

monitor::MonitoringPass ProcessManager::monitoring_pass(const config::LauncherConfig& config,
                                                        std::vector<PortNote>& notes) {
    // Each mode's rules look at the app's package.json again; the pass reads it once.
    project::ReadOnce manifests;
    auto pass = monitor_.begin_pass();
    // These pids serve twice: they are handed to the listener lookup, and they are measured as
    // roots even when no app mode points at them.
    std::vector<std::uint32_t> owned;
    for (const auto& [key, pid] : tracked_pids()) owned.push_back(pid);
    for (auto pid : transient_pid_values()) owned.push_back(pid);
    for (auto pid : custom_child_pids()) owned.push_back(pid);

    const auto& apps = config.apps;
    std::vector<ModeFacts> facts;
    facts.reserve(apps.size() * 2);
    std::vector<std::uint16_t> wanted;
    for (const auto& app : apps) {
        for (auto mode : {ProcessMode::Dev, ProcessMode::Prod}) {
            const std::string& command =
                mode == ProcessMode::Dev ? app.dev_command : app.start_command;
            auto& f = facts.emplace_back();
            f.current = status(app.id, mode);
            auto effective = resolve_effective_port(app.subfolder, mode,
                                                    project::resolve_port(app, command), command);
            f.live = live_server(app, mode, command, effective, f.current.status, pass);
            if (auto note = settle_listening_port(app, mode, f.live, f.current.pid, pass))
                notes.push_back(std::move(*note));
            // No port is passed, so this call skips its own listener lookup; ports still without a
            // pid are collected below and resolved together in one call.
            f.pid = resolve_stats_pid(app.id, mode, f.current.pid, f.live.pid, std::nullopt);
            // Only a mode with no pid, whose open port is not another run's, waits for the
            // listener lookup. Two modes may wait for the same port, and both then receive the
            // same pid.
            if (!f.pid && !f.live.port_of_other_run && f.live.port &&
                pass.port_open(*f.live.port)) {
                f.listener_port = f.live.port;
                wanted.push_back(*f.live.port);
            }
        }
    }
    if (!wanted.empty()) {
        auto listeners = pass.listeners(wanted, owned);
        for (auto& f : facts) {
            if (!f.listener_port) continue;
            if (auto it = listeners.find(*f.listener_port); it != listeners.end())
                f.pid = it->second.front();
        }
    }

    // As a set, a process shared by two modes, or both owned and found by a mode, is measured once
    // and enters the totals once.
    std::set<std::uint32_t> roots(owned.begin(), owned.end());
    for (const auto& f : facts)
        if (f.pid) roots.insert(*f.pid);
    std::map<std::uint32_t, monitor::ProcessStats> stats;
    for (auto root : roots) stats[root] = pass.measure(root);

    monitor::MonitoringPass out;
    out.snapshots.reserve(facts.size());
    // `i` pairs each mode with its facts, so these loops must visit apps and modes in the same
    // order as the loops that filled the vector: Dev of the third app is index 4, its Prod index
    // 5.
    std::size_t i = 0;
    for (const auto& app : apps) {
        for (auto mode : {ProcessMode::Dev, ProcessMode::Prod}) {
            const auto& f = facts[i++];
            monitor::ProcessStats measured;
            // The entry exists already, because every pid in facts went into roots before
            // measuring. The copy lets port_open be set per mode, even where two modes share a
            // process.
            if (f.pid) measured = stats[*f.pid];
            if (f.live.port) measured.port_open = pass.port_open(*f.live.port);
            bool failed = runs_.read(RunKey::of(app.id, mode),
                                     [](const RunRecord& run) { return run.failed; });
            out.snapshots.push_back(snapshot_of(app, mode, f, measured, failed));
        }
    }
    // The totals run over distinct roots and not over snapshots: two modes showing one process of
    // 200 MB add 200 MB, not 400, and owned processes without a snapshot still count.
    for (const auto& [pid, s] : stats) {
        out.total_cpu_percent += s.cpu_percent;
        out.total_memory_bytes += s.memory_bytes;
    }
    return out;
}

}  // namespace process
