// Custom commands: a run per "{appId}:custom:{customId}" key, its worker, and its stop. Every
// entry a run leaves in the tables carries the run's number, so that the worker of a stopped run
// never removes, waits for or reports on the entries of a newer run of the same key.
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "seam/app_handle.h"
#include "logs/log_store.h"
#include "process/bounded_readers.h"
#include "process/capture.h"
#include "process/manager.h"
#include "util/text.h"

namespace process {
namespace {

std::string custom_key(std::string_view app_id, std::string_view custom_id) {
    return fmt::format("{}:custom:{}", app_id, custom_id);
}

}  // namespace

std::expected<void, std::string> ProcessManager::spawn_custom_command(const config::AppEntry& app,
                                                                      std::string_view custom_id,
                                                                      std::string_view command,
                                                                      seam::AppHandle& handle) {
    std::string trimmed(util::trim(command));
    if (trimmed.empty()) return std::unexpected("Command cannot be empty");
    const auto mode = fmt::format("custom:{}", custom_id);
    const auto key = custom_key(app.id, custom_id);
    std::uint64_t run;
    {
        std::lock_guard lock(custom_running_mutex_);
        if (custom_running_.contains(key)) return std::unexpected("Custom command already running");
        run = next_custom_run_++;
        custom_running_[key] = run;
    }
    logs::clear_logs(*logs_, key);
    clear_error(app.id, mode);
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    payload["command"] = trimmed;
    payload["customId"] = custom_id;
    emit_safely(handle, "custom-command-started", payload);
    try {
        std::thread([self = shared_from_this(), app, id = std::string(custom_id), trimmed, &handle,
                     run] {
            self->custom_worker(app, id, trimmed, handle, run);
        }).detach();
    } catch (const std::exception& e) {
        std::lock_guard lock(custom_running_mutex_);
        if (auto it = custom_running_.find(key); it != custom_running_.end() && it->second == run)
            custom_running_.erase(it);
        return std::unexpected(fmt::format("Failed to start custom command: {}", e.what()));
    }
    return {};
}

void ProcessManager::custom_worker(config::AppEntry app, std::string custom_id, std::string command,
                                   seam::AppHandle& handle, std::uint64_t run) {
    const auto mode = fmt::format("custom:{}", custom_id);
    const auto key = custom_key(app.id, custom_id);
    std::expected<std::int32_t, std::string> result =
        std::unexpected(std::string("Custom command lost"));
    try {
        result = run_custom_command(app, custom_id, command, handle, run);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
    }

    bool superseded = false;
    {
        std::lock_guard lock(custom_running_mutex_);
        if (auto it = custom_running_.find(key); it != custom_running_.end()) {
            if (it->second == run)
                custom_running_.erase(it);
            else
                superseded = true;
        }
    }
    util::Child dropped;
    {
        std::lock_guard lock(custom_children_mutex_);
        if (auto it = custom_children_.find(key);
            it != custom_children_.end() && it->second.run == run) {
            dropped = std::move(it->second.child);
            custom_children_.erase(it);
        }
    }
    // A newer run of the key owns its log, its failed mark and the page's view of it now.
    if (superseded) return;

    std::int32_t code = 1;
    if (!result) {
        auto cleaned = logs::push_log(*logs_, key, "system",
                                         fmt::format("Custom command failed: {}", result.error()));
        logs::emit_log_line(handle, app.id, mode, "system", cleaned);
        mark_error(app.id, mode);
        maybe_notify_error(handle, app.name,
                           fmt::format("custom command failed: {}", result.error()));
    } else {
        code = *result;
        if (code != 0) {
            mark_error(app.id, mode);
            maybe_notify_error(handle, app.name,
                               fmt::format("custom command exited with code {}", code));
        }
    }
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    payload["customId"] = custom_id;
    payload["exitCode"] = code;
    emit_safely(handle, "custom-command-finished", payload);
}

std::expected<std::int32_t, std::string> ProcessManager::run_custom_command(
    const config::AppEntry& app, std::string_view custom_id, const std::string& command,
    seam::AppHandle& handle, std::uint64_t run) {
    const auto& folder = app.subfolder;
    const auto mode = fmt::format("custom:{}", custom_id);
    const auto key = custom_key(app.id, custom_id);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Workspace not found: {}", folder));
    auto cleaned =
        logs::push_log(*logs_, key, "system", fmt::format("Running custom: {}", command));
    logs::emit_log_line(handle, app.id, mode, "system", cleaned);

    auto spawned = util::spawn(shell_command(command, folder));
    if (!spawned) return std::unexpected(spawned.error());
    util::Child child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    util::UniqueFd out = std::move(child.out);
    util::UniqueFd err = std::move(child.err);
    {
        std::lock_guard lock(custom_children_mutex_);
        custom_children_[key] = CustomChild{run, std::move(child)};
    }
    // A stop that came before the child was in the table found nothing to end: end it now.
    bool still_wanted;
    {
        std::lock_guard lock(custom_running_mutex_);
        auto it = custom_running_.find(key);
        still_wanted = it != custom_running_.end() && it->second == run;
    }
    if (!still_wanted) {
        std::optional<util::Child> mine;
        {
            std::lock_guard lock(custom_children_mutex_);
            if (auto it = custom_children_.find(key);
                it != custom_children_.end() && it->second.run == run) {
                mine = std::move(it->second.child);
                custom_children_.erase(it);
            }
        }
        if (mine) kill_child(std::move(*mine));
        return std::unexpected("Custom command lost");
    }

    util::Child pipes_only;
    pipes_only.out = std::move(out);
    pipes_only.err = std::move(err);
    std::optional<BoundedReaders> readers;
    try {
        readers.emplace(pipes_only, app.id, mode, logs_, handle);
    } catch (const std::exception& e) {
        stop_custom_command(app.id, custom_id);
        return std::unexpected(fmt::format("could not start output readers: {}", e.what()));
    }
    register_transient_pid(key, pid);

    std::optional<util::Child> waited;
    {
        std::lock_guard lock(custom_children_mutex_);
        if (auto it = custom_children_.find(key);
            it != custom_children_.end() && it->second.run == run) {
            waited = std::move(it->second.child);
            custom_children_.erase(it);
        }
    }
    if (!waited) {
        unregister_transient_pid_if(key, pid);
        return std::unexpected("Custom command lost");
    }
    auto status = waited->wait();
    unregister_transient_pid_if(key, pid);
    if (!status) return std::unexpected(status.error());
    readers->join_within();
    return status->code ? *status->code : 1;
}

void ProcessManager::stop_custom_command(std::string_view app_id, std::string_view custom_id) {
    const auto key = custom_key(app_id, custom_id);
    std::optional<util::Child> child;
    {
        std::lock_guard lock(custom_children_mutex_);
        if (auto it = custom_children_.find(key); it != custom_children_.end()) {
            child = std::move(it->second.child);
            custom_children_.erase(it);
        }
    }
    std::optional<pid_t> child_pid;
    if (child) {
        child_pid = child->pid();
        kill_child(std::move(*child));
    }
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(transient_mutex_);
        if (auto it = transient_pids_.find(key); it != transient_pids_.end()) {
            pid = it->second;
            transient_pids_.erase(it);
        }
    }
    // The child just killed is already reaped: its pid may name another process by now.
    if (pid && !(child_pid && static_cast<std::uint32_t>(*child_pid) == *pid))
        monitor::MonitorService::kill_session_tree(*pid);
    std::lock_guard lock(custom_running_mutex_);
    custom_running_.erase(key);
}

void ProcessManager::unregister_transient_pid_if(std::string_view key, std::uint32_t pid) {
    std::lock_guard lock(transient_mutex_);
    if (auto it = transient_pids_.find(key); it != transient_pids_.end() && it->second == pid)
        transient_pids_.erase(it);
}

std::vector<std::uint32_t> ProcessManager::custom_child_pids() const {
    std::lock_guard lock(custom_children_mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& [key, entry] : custom_children_)
        if (entry.child.owns_process())
            out.push_back(static_cast<std::uint32_t>(entry.child.pid()));
    return out;
}

std::vector<std::uint32_t> ProcessManager::transient_pid_values() const {
    std::lock_guard lock(transient_mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& [key, pid] : transient_pids_) out.push_back(pid);
    return out;
}

}  // namespace process
