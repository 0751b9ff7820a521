// Starting, stopping and restarting an app mode, and watching its child until it ends.
//
// Exactly one child per key: every start holds a ticket, and the key's newest ticket is kept
// under the lock of `starting`. A stop withdraws it and a newer start replaces it, so a start that
// was cancelled or overtaken notices at its next test. The last test and the tracking of the child
// happen under that same lock, which closes the window between them: a stop either finds the
// record or makes the start kill its own child.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "seam/app_handle.h"
#include "config/store.h"
#include "logs/log_store.h"
#include "process/capture.h"
#include "process/install.h"
#include "process/manager.h"
#include "project/project.h"

namespace process {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitPoll = 750ms;

std::string_view title_mode(ProcessMode mode) {
    return mode == ProcessMode::Dev ? "Dev" : "Prod";
}

ProcessStatus stopped_status(std::string_view app_id, ProcessMode mode) {
    return {std::string(app_id), std::string(mode_name(mode)), "stopped", std::nullopt, false,
            std::nullopt};
}

void spawn_detached(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // A worker must never end the program.
        }
    }).detach();
}

}  // namespace

void kill_child(util::Child child) {
    if (child.owns_process()) {
        monitor::MonitorService::kill_session_tree(static_cast<std::uint32_t>(child.pid()));
        (void)child.kill(SIGKILL);
    }
    util::reap_in_background(std::move(child));
}

std::optional<ManagedProcess> ProcessManager::take_record(const std::string& key) {
    std::lock_guard lock(processes_mutex_);
    auto it = processes_.find(key);
    if (it == processes_.end()) return std::nullopt;
    ManagedProcess record = std::move(it->second);
    processes_.erase(it);
    return record;
}

bool ProcessManager::cancelled(const std::string& key, Ticket ticket) {
    {
        std::lock_guard lock(starting_mutex_);
        auto it = current_.find(key);
        if (it == current_.end() || it->second != ticket) return true;
    }
    std::lock_guard lock(stop_mutex_);
    return stop_requested_.contains(key);
}

ProcessStatus ProcessManager::spawn_start(const config::AppEntry& app, ProcessMode mode,
                                          std::string command, seam::AppHandle& handle) {
    auto key = process_key(app.id, mode_name(mode));
    Ticket ticket = 0;
    {
        std::lock_guard starting_lock(starting_mutex_);
        bool busy = starting_.contains(key);
        if (!busy) {
            std::lock_guard processes_lock(processes_mutex_);
            busy = processes_.contains(key);
        }
        if (!busy) {
            {
                // An earlier stop no longer applies.
                std::lock_guard stop_lock(stop_mutex_);
                stop_requested_.erase(key);
            }
            ticket = next_ticket_++;
            current_[key] = ticket;
            starting_[key] = ticket;
        }
    }
    if (ticket == 0) return status(app.id, mode);
    auto self = shared_from_this();
    try {
        spawn_detached(
            [self, app, mode, command = std::move(command), &handle, key, ticket]() mutable {
                self->start_worker(std::move(app), mode, std::move(command), handle, std::move(key),
                                   ticket);
            });
    } catch (...) {
        std::lock_guard lock(starting_mutex_);
        if (auto it = starting_.find(key); it != starting_.end() && it->second == ticket)
            starting_.erase(it);
    }
    return status(app.id, mode);
}

void ProcessManager::start_worker(config::AppEntry app, ProcessMode mode, std::string command,
                                  seam::AppHandle& handle, std::string key, Ticket ticket) {
    std::expected<ProcessStatus, std::string> result = std::unexpected(std::string("Start failed"));
    try {
        result = start_with_ticket(app, mode, command, handle, ticket);
    } catch (const std::exception& e) {
        // Reported like any failed start, and the key must not stay "starting" for ever.
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    {
        std::lock_guard lock(starting_mutex_);
        // A newer request of the key owns the entry now.
        if (auto it = starting_.find(key); it != starting_.end() && it->second == ticket)
            starting_.erase(it);
    }
    if (result) {
        util::Json payload = util::Json::object();
        payload["appId"] = app.id;
        payload["mode"] = mode_name(mode);
        emit_safely(handle, "process-started", payload);
        return;
    }
    const std::string& error = result.error();
    mark_error(app.id, mode_name(mode));
    set_session_running(app.id, mode, false);
    system_line(key, fmt::format("Start failed: {}", error));
    maybe_notify_error(handle, app.name,
                       fmt::format("{} start failed: {}", mode_name(mode), error));
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    payload["error"] = error;
    payload["mode"] = mode_name(mode);
    emit_safely(handle, "process-start-failed", payload);
}

std::expected<ProcessStatus, std::string> ProcessManager::start(const config::AppEntry& app,
                                                                ProcessMode mode,
                                                                std::string_view command,
                                                                seam::AppHandle& handle) {
    auto key = process_key(app.id, mode_name(mode));
    Ticket ticket;
    {
        // Overtakes any start of the key still in progress: that one ends as "stopped".
        std::lock_guard lock(starting_mutex_);
        ticket = next_ticket_++;
        current_[key] = ticket;
    }
    try {
        return start_with_ticket(app, mode, command, handle, ticket);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("Start failed"));
    }
}

std::expected<ProcessStatus, std::string> ProcessManager::start_with_ticket(
    const config::AppEntry& app, ProcessMode mode, std::string_view command, seam::AppHandle& handle,
    Ticket ticket) {
    auto key = process_key(app.id, mode_name(mode));
    const std::string& folder = app.subfolder;

    if (mode == ProcessMode::Prod && mode_is_live(app, ProcessMode::Dev)) {
        stop(app, ProcessMode::Dev, resolve_command(app, ProcessMode::Dev));
    }
    if (auto record = take_record(key)) kill_child(std::move(record->child));

    free_ports_for_mode(app, mode, command, key);
    cleanup_next_dev_if_needed(app, mode, command);

    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return std::unexpected(fmt::format("Workspace not found: {}", folder));

    free_ports_for_mode(app, mode, command, key);
    cleanup_next_dev_if_needed(app, mode, command);

    if (auto install = project::resolve_install_command(folder)) {
        auto installed =
            run_install_cancellable(*this, key, folder, *install, key, handle, app.id,
                                    mode_name(mode), [&] { return cancelled(key, ticket); });
        if (!installed) {
            if (cancelled(key, ticket)) return stopped_status(app.id, mode);
            return std::unexpected(installed.error());
        }
    }
    if (cancelled(key, ticket)) return stopped_status(app.id, mode);

    auto spawned = util::spawn(shell_command(command, folder));
    if (!spawned)
        return std::unexpected(fmt::format("Failed to start process: {}", spawned.error()));
    util::Child child = std::move(*spawned);
    system_line(key, fmt::format("Started {}: {}", title_mode(mode), command));

    std::string mode_text(mode_name(mode));
    try {
        start_output_reader(std::move(child.out), "stdout", app.id, mode_text, logs_, handle)
            .detach();
        start_output_reader(std::move(child.err), "stderr", app.id, mode_text, logs_, handle)
            .detach();
    } catch (...) {
        // Without readers the child would block on a full pipe; do not keep it.
        kill_child(std::move(child));
        return std::unexpected(
            std::string("Failed to start process: could not start output readers"));
    }

    // Test and track in one hold of the lock of `starting`, so that a stop cannot slip between.
    std::optional<ManagedProcess> replaced;
    bool tracked = false;
    {
        std::lock_guard starting_lock(starting_mutex_);
        auto it = current_.find(key);
        bool still_current = it != current_.end() && it->second == ticket;
        bool stop_asked;
        {
            std::lock_guard stop_lock(stop_mutex_);
            stop_asked = stop_requested_.contains(key);
        }
        if (still_current && !stop_asked) {
            std::lock_guard processes_lock(processes_mutex_);
            if (auto old = processes_.find(key); old != processes_.end()) {
                replaced = std::move(old->second);
                processes_.erase(old);
            }
            processes_.emplace(key, ManagedProcess{std::move(child), std::nullopt, false, ticket});
            tracked = true;
        }
    }
    if (replaced) kill_child(std::move(replaced->child));
    if (!tracked) {
        kill_child(std::move(child));
        return stopped_status(app.id, mode);
    }
    clear_error(app.id, mode_name(mode));
    set_session_running(app.id, mode, true);
    // A stop (or the exit watcher) that took the child between the tracking and the write above
    // has cleared the flag already; written afterwards, "true" would outlive the run.
    // (A newer start that replaced the child writes the flag itself.)
    bool still_tracked;
    {
        std::lock_guard lock(processes_mutex_);
        still_tracked = processes_.contains(key);
    }
    if (!still_tracked) set_session_running(app.id, mode, false);
    spawn_process_monitor(handle, key, app.id, mode, ticket);
    return status(app.id, mode);
}

void ProcessManager::stop(const config::AppEntry& app, ProcessMode mode, std::string_view command) {
    auto key = process_key(app.id, mode_name(mode));
    {
        std::lock_guard lock(starting_mutex_);
        starting_.erase(key);
        current_.erase(key);
    }
    {
        std::lock_guard lock(stop_mutex_);
        stop_requested_.insert(key);
    }
    std::optional<std::uint32_t> install;
    {
        std::lock_guard lock(transient_mutex_);
        if (auto it = transient_pids_.find(key); it != transient_pids_.end()) {
            install = it->second;
            transient_pids_.erase(it);
        }
    }
    // The install runs in a session of its own, like every child of ours: end all of it.
    if (install) monitor::MonitorService::kill_session_tree(*install);
    if (auto record = take_record(key)) kill_child(std::move(record->child));
    free_ports_for_mode(app, mode, command, key);
    cleanup_next_dev_if_needed(app, mode, command);
    set_session_running(app.id, mode, false);
}

ProcessStatus ProcessManager::spawn_restart(const config::AppEntry& app, ProcessMode mode,
                                            std::string command, seam::AppHandle& handle) {
    stop(app, mode, command);
    return spawn_start(app, mode, std::move(command), handle);
}

void ProcessManager::spawn_process_monitor(seam::AppHandle& handle, std::string key, std::string app_id,
                                           ProcessMode mode, std::uint64_t serial) {
    auto self = shared_from_this();
    try {
        spawn_detached([self, &handle, key = std::move(key), app_id = std::move(app_id), mode,
                        serial] { self->watch_exit(handle, key, app_id, mode, serial); });
    } catch (...) {
    }
}

void ProcessManager::watch_exit(seam::AppHandle& handle, const std::string& key,
                                const std::string& app_id, ProcessMode mode, std::uint64_t serial) {
    std::optional<ManagedProcess> record;
    while (!record) {
        std::this_thread::sleep_for(kExitPoll);
        std::lock_guard lock(processes_mutex_);
        auto it = processes_.find(key);
        // Stopped, replaced, or taken out already: nothing of ours to report.
        if (it == processes_.end() || it->second.serial != serial) return;
        if (!it->second.child.has_exited()) continue;
        record = std::move(it->second);
        processes_.erase(it);
    }
    auto ended = record->child.wait();
    std::optional<int> code;
    if (ended && ended->code) code = *ended->code;
    set_session_running(app_id, mode, false);
    if (code && *code != 0) {
        mark_error(app_id, mode_name(mode));
        std::string name = app_id;
        try {
            auto config = config::load_config();
            if (const auto* app = config.find_app(app_id)) name = app->name;
        } catch (...) {
        }
        maybe_notify_error(handle, name,
                           fmt::format("{} exited with code {}", mode_name(mode), *code));
    }
    util::Json payload = util::Json::object();
    payload["appId"] = app_id;
    if (code) payload["exitCode"] = *code;
    payload["mode"] = mode_name(mode);
    emit_safely(handle, "process-exited", payload);
}

}  // namespace process
