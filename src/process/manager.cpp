// The supervisor's tables and small operations: status, failed modes, install pids, the running
// flags, the live-server test and the failure notification.
#include "process/manager.h"

#include <algorithm>

#include "config/store.h"
#include "project/project.h"
#include "seam/app_handle.h"
#include "seam/notify.h"
#include "util/text.h"

namespace process {

// Joins without checking either part: "shop" and "dev" give "shop:dev", with 4 + 1 + 3 = 8 bytes
// reserved so that the appends need no second allocation. system_line splits such a key again at
// its first colon.
std::string process_key(std::string_view app_id, std::string_view mode) {
    std::string key;
    key.reserve(app_id.size() + 1 + mode.size());
    key.append(app_id).append(":").append(mode);
    return key;
}

// An absent pid or exit code is written as null instead of being left out, so a reader finds the
// same six keys for a stopped mode as for a running one.
util::Json to_json(const ProcessStatus& status) {
    util::Json out = util::Json::object();
    out["appId"] = status.app_id;
    out["mode"] = status.mode;
    out["status"] = status.status;
    out["pid"] = status.pid ? util::Json(*status.pid) : util::Json(nullptr);
    out["hasError"] = status.has_error;
    out["lastExitCode"] =
        status.last_exit_code ? util::Json(*status.last_exit_code) : util::Json(nullptr);
    return out;
}

// Each mode has its own flag, so clearing one leaves the other as it was. A later start or stop
// that tracks no child reads the flag to decide whether to search for a left run. Nothing is
// thrown to the caller, so the steps after a call still happen when the save fails.
void set_session_running(std::string_view app_id, ProcessMode mode, bool value) {
    try {
        // Saved also when no app has the id: the write is what a caller can count on.
        (void)config::update_config([&](config::LauncherConfig& config) {
            if (auto* app = config.find_app(app_id)) {
                if (mode == ProcessMode::Dev)
                    app->session_running_dev = value;
                else
                    app->session_running_prod = value;
            }
        });
    } catch (...) {
    }
}

ProcessManager::ProcessManager(std::shared_ptr<logs::LogStore> logs) : logs_(std::move(logs)) {}

ProcessManager::~ProcessManager() {
    // The poller goes first: its exit callbacks hand their reports to workers_, and once its
    // thread is joined none can arrive while the workers are being joined.
    poller_.stop_and_join();
    workers_.stop_and_join();
}

std::shared_ptr<ProcessManager> ProcessManager::create(std::shared_ptr<logs::LogStore> logs) {
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<ProcessManager>(new ProcessManager(std::move(logs)));
}

// All fields are read in one hold of the lock, so the pid belongs to the state it is answered
// with.
ProcessStatus ProcessManager::status(std::string_view app_id, ProcessMode mode) {
    ProcessStatus out;
    out.app_id = std::string(app_id);
    out.mode = std::string(mode_name(mode));
    runs_.read(RunKey::of(app_id, mode), [&](const RunRecord& run) {
        if (run.process) {
            // A worker clears `starting` only after start_with_ticket has returned, so for a
            // moment a tracked child is still "starting", already with its pid.
            out.status = run.starting ? "starting" : "running";
            out.pid = static_cast<std::uint32_t>(run.process->child.pid());
            out.has_error = run.process->error;
            out.last_exit_code = run.process->last_exit_code;
        } else if (run.starting) {
            out.status = "starting";
            // No child is tracked yet: the pid is that of the transient process registered for the
            // key, or null when there is none.
            out.pid = run.transient_pid;
        } else {
            // The `failed` mark is not read here: a mode that crashed answers "stopped" with
            // has_error false, and app_errors tells of the failure.
            out.status = "stopped";
        }
    });
    return out;
}

bool ProcessManager::tracked_or_starting(std::string_view app_id, ProcessMode mode) const {
    return runs_.read(RunKey::of(app_id, mode), [](const RunRecord& run) {
        return run.process.has_value() || run.starting.has_value();
    });
}

// The mark lies beside the process record, not in it, so it outlasts the record that the exit
// watch takes out. The next start that gets its child tracked clears it. A name that from_job_name
// does not accept changes nothing.
void ProcessManager::mark_error(std::string_view app_id, std::string_view mode_name) {
    if (auto key = RunKey::from_job_name(app_id, mode_name))
        runs_.update(*key, [](RunRecord& run) { run.failed = true; });
}

void ProcessManager::clear_error(std::string_view app_id, std::string_view mode_name) {
    if (auto key = RunKey::from_job_name(app_id, mode_name))
        runs_.update(*key, [](RunRecord& run) { run.failed = false; });
}

std::map<std::string, std::vector<std::string>> ProcessManager::app_errors() const {
    std::map<std::string, std::vector<std::string>> out;
    runs_.each([&](const RunKey& key, const RunRecord& run) {
        if (run.failed) out[key.app_id].push_back(key.job_name());
    });
    // Sorted so that the answer does not depend on the order in which the table is walked.
    for (auto& [app, modes] : out) std::sort(modes.begin(), modes.end());
    return out;
}

void ProcessManager::register_transient_pid(const RunKey& key, std::uint32_t pid) {
    runs_.update(key, [&](RunRecord& run) { run.transient_pid = pid; });
}

void ProcessManager::register_transient_pid(std::string_view key, std::uint32_t pid) {
    if (auto run_key = RunKey::parse(key)) register_transient_pid(*run_key, pid);
}

void ProcessManager::unregister_transient_pid(const RunKey& key) {
    runs_.update(key, [](RunRecord& run) { run.transient_pid.reset(); });
}

// Clears the pid only while it is still the caller's: if job 100 ends after job 200 was registered
// under the same key, 200 stays and a stop can still find it.
void ProcessManager::unregister_transient_pid_if(const RunKey& key, std::uint32_t pid) {
    runs_.update(key, [&](RunRecord& run) {
        if (run.transient_pid == pid) run.transient_pid.reset();
    });
}

std::optional<std::uint32_t> ProcessManager::transient_pid(std::string_view key) const {
    auto run_key = RunKey::parse(key);
    if (!run_key) return std::nullopt;
    return runs_.read(*run_key, [](const RunRecord& run) { return run.transient_pid; });
}

std::vector<std::uint32_t> ProcessManager::transient_pid_values() const {
    std::vector<std::uint32_t> out;
    runs_.each([&](const RunKey&, const RunRecord& run) {
        if (run.transient_pid) out.push_back(*run.transient_pid);
    });
    return out;
}

std::map<std::string, std::uint32_t> ProcessManager::tracked_pids() const {
    std::map<std::string, std::uint32_t> out;
    runs_.each([&](const RunKey& key, const RunRecord& run) {
        if (run.process) out[key.text()] = static_cast<std::uint32_t>(run.process->child.pid());
    });
    return out;
}

std::vector<std::uint32_t> ProcessManager::custom_child_pids() const {
    std::vector<std::uint32_t> out;
    runs_.each([&](const RunKey&, const RunRecord& run) {
        if (run.custom_child && run.custom_child->child.owns_process())
            out.push_back(static_cast<std::uint32_t>(run.custom_child->child.pid()));
    });
    return out;
}

std::vector<std::string> ProcessManager::building_app_ids() const {
    std::vector<std::string> out;
    runs_.each([&](const RunKey& key, const RunRecord& run) {
        if (run.building) out.push_back(key.app_id);
    });
    return out;
}

// The supervisor's own record answers first. Only an untracked mode costs a look at the port and
// the lock, which also finds a server started outside this program. A Prod start uses this to
// decide whether Dev must be stopped first.
bool ProcessManager::mode_is_live(const config::AppEntry& app, ProcessMode mode) {
    auto current = status(app.id, mode);
    if (current.status == "running" || current.status == "starting") return true;
    const std::string& command = mode == ProcessMode::Dev ? app.dev_command : app.start_command;
    auto port = project::resolve_port(app, command);
    auto effective = resolve_effective_port(app.subfolder, mode, port, command);
    return live_server(app, mode, command, effective, current.status).status == "running";
}

LiveServer ProcessManager::live_server(const config::AppEntry& app, ProcessMode mode,
                                       std::string_view command, std::optional<std::uint16_t> port,
                                       std::string_view status, monitor::PortProbe& ports) {
    auto found = detect_live_server(app.subfolder, mode, command, port, status, ports);
    // Only a "running" concluded from an open port alone is in doubt. A pid means that the Next.js
    // lock identified the server, and a "running" passed in comes from the caller.
    if (found.status != "running" || found.pid || status == "running" || !port) return found;
    const LiveServer others{std::string(status), std::nullopt, port, true};
    auto other = other_mode(mode);
    // The other mode is compared by its ports because one that is only starting has no tracked
    // child whose tree could be searched. With Dev tracked on 3000 and Prod also set to 3000, Prod
    // keeps its "stopped" and the port is flagged as another run's.
    if (tracked_or_starting(app.id, other)) {
        auto other_command = resolve_command(app, other);
        auto other_port = project::resolve_port(app, other_command);
        if (other_port == port ||
            project::declared_command_port(app.subfolder, other_command) == port ||
            resolve_effective_port(app.subfolder, other, other_port, other_command) == port)
            return others;
    }
    // Any run of ours whose tree holds the socket has the port, also one that listens on a port
    // its command does not name, or another app's that took the port over when it was freed.
    const auto self = RunKey::of(app.id, mode).text();
    // tracked_pids answers a copy, so the sockets are searched without the table's lock. The mode
    // itself is skipped: it may have become tracked since `status` was read, and its own server is
    // not another run's.
    for (const auto& [key, root] : tracked_pids()) {
        if (key != self && ports.listener_within(*port, root)) return others;
    }
    return found;
}

LiveServer ProcessManager::detect_live_server(const std::string& folder, ProcessMode mode,
                                              std::string_view command,
                                              std::optional<std::uint16_t> port,
                                              std::string_view status, monitor::PortProbe& ports) {
    if (status == "starting" || status == "running")
        return {std::string(status), std::nullopt, port};
    if (mode == ProcessMode::Dev && project::is_next_dev_command(folder, command)) {
        // A stale lock may name a pid that now belongs to someone else entirely: only a process
        // of the project is the app's server, as for the kill that ends it.
        if (auto lock = monitor::MonitorService::read_next_dev_lock(folder);
            lock && monitor::MonitorService::is_process_running(lock->pid) &&
            monitor::process_belongs_to_folder(lock->pid, folder)) {
            // The lock's port replaces the expected one: with 3000 expected and 3001 in the lock,
            // 3001 is answered.
            return {"running", lock->pid, lock->port};
        }
    }
    // An open port does not say who holds it, so no pid is given; live_server relies on that to
    // know which answers to examine further.
    if (port && ports.port_open(*port)) return {"running", std::nullopt, port};
    return {std::string(status), std::nullopt, port};
}

std::optional<std::uint16_t> ProcessManager::resolve_effective_port(
    const std::string& folder, ProcessMode mode, std::optional<std::uint16_t> port,
    std::string_view command) {
    // Only Dev consults the lock; Prod keeps the port it was given.
    if (mode == ProcessMode::Prod) return port;
    if (project::is_next_dev_command(folder, command)) {
        if (auto lock = monitor::MonitorService::read_next_dev_lock(folder)) return lock->port;
    }
    return port;
}

void ProcessManager::maybe_notify_error(seam::AppHandle& app, std::string_view app_name,
                                        std::string_view message) {
    // Failing to notify must not stop the caller, which still has its "process-exited" or
    // "process-start-failed" event to emit.
    try {
        if (seam::popover_is_frontmost(app)) return;
        std::string body;
        body.append(app_name).append(": ").append(message);
        seam::send_notification(app, seam::kTitle, body);
    } catch (...) {
    }
}

void ProcessManager::report_to(seam::AppHandle& app) {
    std::lock_guard lock(reporter_mutex_);
    // The lock yields nothing when no shared_ptr owns the handle. Each branch empties the other
    // member, so reporter() cannot answer a handle named earlier.
    if (auto shared = app.weak_from_this().lock()) {
        shared_reporter_ = shared;
        lent_reporter_.reset();
    } else {
        shared_reporter_.reset();
        lent_reporter_ = seam::share_handle(app);
    }
}

std::shared_ptr<seam::AppHandle> ProcessManager::reporter() const {
    std::lock_guard lock(reporter_mutex_);
    // Once a shared handle's owners are gone this falls through to the lent one, which is then
    // null, and system_line only stores its lines.
    if (auto shared = shared_reporter_.lock()) return shared;
    return lent_reporter_;
}

void ProcessManager::system_line(std::string_view key, std::string_view text,
                                 seam::AppHandle* through) {
    std::shared_ptr<seam::AppHandle> held;
    if (!through) {
        // `held` keeps the handle alive until the line has been emitted, even if its other owners
        // let go meanwhile.
        held = reporter();
        through = held.get();
    }
    if (!through) {
        logs::push_log(*logs_, key, "system", text);
        return;
    }
    // App ids hold no colon: the rest of the key is the mode.
    auto colon = key.find(':');
    // Only the first colon splits: "shop:custom:7" gives app "shop" and mode "custom:7". Without a
    // colon the whole key is the app id and the mode is empty.
    auto app_id = key.substr(0, colon);
    auto mode = colon == std::string_view::npos ? std::string_view{} : key.substr(colon + 1);
    logs::push_log_and_emit(*logs_, *through, app_id, mode, "system", text);
}

// A stop leaves stop_requested set, and start, unlike queue_start, does not clear it. Without this
// call a direct start after a stop would find itself cancelled and answer "stopped".
void ProcessManager::forget_stop_request(std::string_view key) {
    if (auto run_key = RunKey::parse(key))
        runs_.update(*run_key, [](RunRecord& run) { run.stop_requested = false; });
}

}  // namespace process
