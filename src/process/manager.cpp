// The supervisor's tables and small operations: status, failed modes, install pids, the running
// flags, the live-server test and the failure notification.
#include "process/manager.h"

#include "seam/app_handle.h"
#include "config/store.h"
#include "seam/notify.h"
#include "project/project.h"

namespace process {

std::string process_key(std::string_view app_id, std::string_view mode) {
    std::string key;
    key.reserve(app_id.size() + 1 + mode.size());
    key.append(app_id).append(":").append(mode);
    return key;
}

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

std::shared_ptr<ProcessManager> ProcessManager::create(std::shared_ptr<logs::LogStore> logs) {
    return std::shared_ptr<ProcessManager>(new ProcessManager(std::move(logs)));
}

ProcessStatus ProcessManager::status(std::string_view app_id, ProcessMode mode) {
    auto key = process_key(app_id, mode_name(mode));
    ProcessStatus out;
    out.app_id = std::string(app_id);
    out.mode = std::string(mode_name(mode));
    bool starting;
    {
        std::lock_guard lock(starting_mutex_);
        starting = starting_.contains(key);
    }
    {
        std::lock_guard lock(processes_mutex_);
        if (auto it = processes_.find(key); it != processes_.end()) {
            out.status = starting ? "starting" : "running";
            out.pid = static_cast<std::uint32_t>(it->second.child.pid());
            out.has_error = it->second.error;
            out.last_exit_code = it->second.last_exit_code;
            return out;
        }
    }
    if (starting) {
        out.status = "starting";
        out.pid = transient_pid(key);
        return out;
    }
    out.status = "stopped";
    return out;
}

void ProcessManager::mark_error(std::string_view app_id, std::string_view mode_name) {
    std::lock_guard lock(errors_mutex_);
    auto it = errors_.find(app_id);
    if (it == errors_.end())
        it = errors_.emplace(std::string(app_id), std::set<std::string>{}).first;
    it->second.insert(std::string(mode_name));
}

void ProcessManager::clear_error(std::string_view app_id, std::string_view mode_name) {
    std::lock_guard lock(errors_mutex_);
    auto it = errors_.find(app_id);
    if (it == errors_.end()) return;
    it->second.erase(std::string(mode_name));
    if (it->second.empty()) errors_.erase(it);
}

std::map<std::string, std::vector<std::string>> ProcessManager::app_errors() const {
    std::lock_guard lock(errors_mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [app, modes] : errors_) out[app] = {modes.begin(), modes.end()};
    return out;
}

void ProcessManager::register_transient_pid(std::string_view key, std::uint32_t pid) {
    std::lock_guard lock(transient_mutex_);
    transient_pids_.insert_or_assign(std::string(key), pid);
}

void ProcessManager::unregister_transient_pid(std::string_view key) {
    std::lock_guard lock(transient_mutex_);
    if (auto it = transient_pids_.find(key); it != transient_pids_.end()) transient_pids_.erase(it);
}

std::optional<std::uint32_t> ProcessManager::transient_pid(std::string_view key) const {
    std::lock_guard lock(transient_mutex_);
    auto it = transient_pids_.find(key);
    if (it == transient_pids_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::uint32_t> ProcessManager::tracked_pids() const {
    std::lock_guard lock(processes_mutex_);
    std::map<std::string, std::uint32_t> out;
    for (const auto& [key, record] : processes_)
        out[key] = static_cast<std::uint32_t>(record.child.pid());
    return out;
}

bool ProcessManager::mode_is_live(const config::AppEntry& app, ProcessMode mode) {
    auto current = status(app.id, mode);
    if (current.status == "running" || current.status == "starting") return true;
    const std::string& command = mode == ProcessMode::Dev ? app.dev_command : app.start_command;
    auto port = project::resolve_port(app, command);
    auto effective = resolve_effective_port(app.subfolder, mode, port, command);
    return detect_live_server(app.subfolder, mode, command, effective, current.status).status ==
           "running";
}

LiveServer ProcessManager::detect_live_server(const std::string& folder, ProcessMode mode,
                                              std::string_view command,
                                              std::optional<std::uint16_t> port,
                                              std::string_view status) {
    if (status == "starting" || status == "running")
        return {std::string(status), std::nullopt, port};
    if (mode == ProcessMode::Dev && project::is_next_dev_command(folder, command)) {
        if (auto lock = monitor::MonitorService::read_next_dev_lock(folder);
            lock && monitor::MonitorService::is_process_running(lock->pid)) {
            return {"running", lock->pid, lock->port};
        }
    }
    if (port && monitor::MonitorService::is_port_open(*port))
        return {"running", std::nullopt, port};
    return {std::string(status), std::nullopt, port};
}

std::optional<std::uint16_t> ProcessManager::resolve_effective_port(
    const std::string& folder, ProcessMode mode, std::optional<std::uint16_t> port,
    std::string_view command) {
    if (mode == ProcessMode::Prod) return port;
    if (project::is_next_dev_command(folder, command)) {
        if (auto lock = monitor::MonitorService::read_next_dev_lock(folder)) return lock->port;
    }
    return port;
}

void ProcessManager::maybe_notify_error(seam::AppHandle& app, std::string_view app_name,
                                        std::string_view message) {
    try {
        if (seam::popover_is_frontmost(app)) return;
        std::string body;
        body.append(app_name).append(": ").append(message);
        seam::send_notification(app, seam::kTitle, body);
    } catch (...) {
    }
}

void ProcessManager::system_line(std::string_view key, std::string_view text) {
    logs::push_log(*logs_, key, "system", text);
}

void ProcessManager::forget_stop_request(std::string_view key) {
    std::lock_guard lock(stop_mutex_);
    if (auto it = stop_requested_.find(key); it != stop_requested_.end()) stop_requested_.erase(it);
}

}  // namespace process
