// Starting, stopping and restarting an app mode, and watching its child until it ends.
//
// Exactly one child per key: every start holds a ticket, and the key's newest ticket is kept
// under the lock of `starting`. A stop withdraws it and a newer start replaces it, so a start that
// was cancelled or overtaken notices at its next test. The last test and the tracking of the child
// happen under that same lock, which closes the window between them: a stop either finds the
// record or makes the start kill its own child.
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/store.h"
#include "logs/log_store.h"
#include "process/capture.h"
#include "process/install.h"
#include "process/manager.h"
#include "project/project.h"
#include "seam/app_handle.h"
#include "util/try.h"

namespace process {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitPoll = 750ms;

std::string_view title_mode(ProcessMode mode) {
    return mode == ProcessMode::Dev ? "Dev" : "Prod";
}

// Whether the configuration the caller read says the mode was left running: without a run here,
// that is a run a program left when it died.
bool left_running(const config::AppEntry& app, ProcessMode mode) {
    return mode == ProcessMode::Dev ? app.session_running_dev : app.session_running_prod;
}

ProcessStatus stopped_status(std::string_view app_id, ProcessMode mode) {
    return {std::string(app_id), std::string(mode_name(mode)), "stopped", std::nullopt, false,
            std::nullopt};
}

}  // namespace

std::string killed_by_signal_text(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal))
        return fmt::format("killed by signal {} (SIG{})", signal, abbrev);
    return fmt::format("killed by signal {}", signal);
}

void kill_child(util::Child child) {
    if (child.owns_process()) {
        monitor::MonitorService::kill_session_tree(static_cast<std::uint32_t>(child.pid()));
        (void)child.kill(SIGKILL);
    }
    util::reap_in_background(std::move(child));
}

std::optional<ManagedProcess> ProcessManager::take_record(const RunKey& key) {
    return runs_.update(key,
                        [](RunRecord& run) { return std::exchange(run.process, std::nullopt); });
}

bool ProcessManager::cancelled(const RunKey& key, Ticket ticket) const {
    return runs_.read(
        key, [&](const RunRecord& run) { return run.current != ticket || run.stop_requested; });
}

std::expected<ProcessStatus, std::string> ProcessManager::spawn_start(const config::AppEntry& app,
                                                                      ProcessMode mode,
                                                                      std::string command,
                                                                      seam::AppHandle& handle) {
    TRY(require_mode_command(app, mode));
    return queue_start(app, mode, std::move(command), handle);
}

ProcessStatus ProcessManager::queue_start(const config::AppEntry& app, ProcessMode mode,
                                          std::string command, seam::AppHandle& handle) {
    auto key = RunKey::of(app.id, mode);
    Ticket ticket = runs_.update(key, [&](RunRecord& run) -> Ticket {
        if (run.starting || run.process) return 0;
        // An earlier stop no longer applies.
        run.stop_requested = false;
        auto fresh = runs_.next_ticket();
        run.current = fresh;
        run.starting = fresh;
        return fresh;
    });
    if (ticket == 0) return status(app.id, mode);
    // Read before the worker runs: a start that fails at once (a missing folder) may already have
    // ended when the worker is handed over, and the request still answers "starting".
    auto answer = status(app.id, mode);
    bool spawned =
        workers_.spawn([this, app, mode, command = std::move(command),
                        handle = share_handle(handle), ticket](std::stop_token stop) mutable {
            start_worker(std::move(app), mode, std::move(command), std::move(handle), ticket, stop);
        });
    if (spawned) return answer;
    runs_.update(key, [&](RunRecord& run) {
        if (run.starting == ticket) run.starting.reset();
    });
    return status(app.id, mode);
}

void ProcessManager::start_worker(config::AppEntry app, ProcessMode mode, std::string command,
                                  std::shared_ptr<seam::AppHandle> shared_handle, Ticket ticket,
                                  const std::stop_token& quit) {
    seam::AppHandle& handle = *shared_handle;
    const auto key = RunKey::of(app.id, mode);
    std::expected<ProcessStatus, std::string> result = std::unexpected(std::string("Start failed"));
    try {
        result = start_with_ticket(app, mode, command, handle, ticket, quit);
    } catch (const std::exception& e) {
        // Reported like any failed start, and the key must not stay "starting" for ever.
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    // A newer request of the key owns the entry now.
    runs_.update(key, [&](RunRecord& run) {
        if (run.starting == ticket) run.starting.reset();
    });
    // The program is quitting: nobody is left to tell.
    if (quit.stop_requested()) return;
    if (result) {
        util::Json payload = util::Json::object();
        payload["appId"] = app.id;
        payload["mode"] = mode_name(mode);
        emit_safely(handle, "process-started", payload);
        return;
    }
    report_start_failed(app, mode, result.error(), handle);
}

void ProcessManager::report_start_failed(const config::AppEntry& app, ProcessMode mode,
                                         const std::string& error, seam::AppHandle& handle) {
    mark_error(app.id, mode_name(mode));
    set_session_running(app.id, mode, false);
    system_line(RunKey::of(app.id, mode).text(), fmt::format("Start failed: {}", error), &handle);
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
    // Refused before the ticket: a start of nothing must not overtake or end what runs.
    TRY(require_mode_command(app, mode));
    // Overtakes any start of the key still in progress: that one ends as "stopped".
    Ticket ticket = runs_.update(RunKey::of(app.id, mode), [&](RunRecord& run) {
        run.current = runs_.next_ticket();
        return *run.current;
    });
    try {
        return start_with_ticket(app, mode, command, handle, ticket, {});
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("Start failed"));
    }
}

std::expected<ProcessStatus, std::string> ProcessManager::start_with_ticket(
    const config::AppEntry& app, ProcessMode mode, std::string_view command,
    seam::AppHandle& handle, Ticket ticket, const std::stop_token& quit) {
    const auto key = RunKey::of(app.id, mode);
    const auto log_key = key.text();
    const std::string& folder = app.subfolder;

    if (mode == ProcessMode::Prod && mode_is_live(app, ProcessMode::Dev)) {
        stop(app, ProcessMode::Dev, resolve_command(app, ProcessMode::Dev));
    }
    if (auto record = take_record(key)) {
        kill_child(std::move(record->child));
    } else if (left_running(app, mode)) {
        // A run that an earlier instance of the program left when it died holds no port perhaps,
        // but it is this run all the same: one copy of it, not two.
        (void)end_left_run(key);
    }

    free_ports_for_mode(app, mode, command, log_key);
    cleanup_next_dev_if_needed(app, mode, command);

    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return std::unexpected(fmt::format("Workspace not found: {}", folder));

    free_ports_for_mode(app, mode, command, log_key);
    cleanup_next_dev_if_needed(app, mode, command);

    if (auto install = project::resolve_install_command(folder)) {
        auto installed =
            run_install(*this,
                        InstallRun{key, folder, *install,
                                   [&] { return quit.stop_requested() || cancelled(key, ticket); }},
                        handle);
        if (!installed) {
            if (cancelled(key, ticket)) return stopped_status(app.id, mode);
            return std::unexpected(installed.error());
        }
    }
    if (cancelled(key, ticket)) return stopped_status(app.id, mode);

    auto spawned = util::spawn(command_for(key, command, folder));
    if (!spawned)
        return std::unexpected(fmt::format("Failed to start process: {}", spawned.error()));
    util::Child child = std::move(*spawned);
    system_line(log_key, fmt::format("Started {}: {}", title_mode(mode), command), &handle);

    std::string mode_text(mode_name(mode));
    auto shared = share_handle(handle);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto ended = [closed](bool read_to_end) {
        if (!read_to_end) closed->store(true);
    };
    if (!start_output_reader(poller_, std::move(child.out), "stdout", app.id, mode_text, logs_,
                             shared, ended) ||
        !start_output_reader(poller_, std::move(child.err), "stderr", app.id, mode_text, logs_,
                             shared, ended)) {
        // Without readers the child would block on a full pipe; do not keep it.
        kill_child(std::move(child));
        return std::unexpected(
            std::string("Failed to start process: could not start output readers"));
    }

    // Test and track in one hold of the lock, so that a stop cannot slip between.
    std::optional<ManagedProcess> replaced;
    bool tracked = runs_.update(key, [&](RunRecord& run) {
        if (run.current != ticket || run.stop_requested) return false;
        replaced = std::exchange(run.process, std::nullopt);
        run.process = ManagedProcess{std::move(child), std::nullopt, false, ticket, false,
                                     std::nullopt,     closed};
        return true;
    });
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
    bool still_tracked =
        runs_.read(key, [](const RunRecord& run) { return run.process.has_value(); });
    if (!still_tracked) set_session_running(app.id, mode, false);
    spawn_process_monitor(shared, key, ticket);
    return status(app.id, mode);
}

void ProcessManager::stop(const config::AppEntry& app, ProcessMode mode, std::string_view command) {
    finish_stop(app, mode, command, end_tracked(app.id, mode));
}

bool ProcessManager::end_tracked(std::string_view app_id, ProcessMode mode) {
    std::optional<std::uint32_t> install;
    std::optional<ManagedProcess> record;
    runs_.update(RunKey::of(app_id, mode), [&](RunRecord& run) {
        run.starting.reset();
        run.current.reset();
        run.stop_requested = true;
        install = std::exchange(run.transient_pid, std::nullopt);
        record = std::exchange(run.process, std::nullopt);
    });
    // The install runs in a session of its own, like every child of ours: end all of it.
    if (install) monitor::MonitorService::kill_session_tree(*install);
    if (record) kill_child(std::move(record->child));
    return install || record;
}

void ProcessManager::finish_stop(const config::AppEntry& app, ProcessMode mode,
                                 std::string_view command, bool ended_tracked) {
    const auto key = RunKey::of(app.id, mode);
    if (!ended_tracked && left_running(app, mode)) (void)end_left_run(key);
    free_ports_for_mode(app, mode, command, key.text());
    cleanup_next_dev_if_needed(app, mode, command);
    set_session_running(app.id, mode, false);
}

std::expected<ProcessStatus, std::string> ProcessManager::spawn_restart(const config::AppEntry& app,
                                                                        ProcessMode mode,
                                                                        std::string command,
                                                                        seam::AppHandle& handle) {
    TRY(require_mode_command(app, mode));
    stop(app, mode, command);
    // The stop has ended whatever was left of the mode and recorded it stopped.
    auto stopped = app;
    (mode == ProcessMode::Dev ? stopped.session_running_dev : stopped.session_running_prod) = false;
    return queue_start(stopped, mode, std::move(command), handle);
}

void ProcessManager::spawn_process_monitor(std::shared_ptr<seam::AppHandle> handle, RunKey key,
                                           std::uint64_t serial) {
    util::UniqueFd exited;
    (void)runs_.update(key, [&](RunRecord& run) {
        if (run.process && run.process->serial == serial)
            exited = run.process->child.exit_descriptor();
    });
    // One thread waits on the exit descriptors of all runs, and wakes only when a child ends; at
    // quit it stops, and the children are left running, as every tracked child is.
    if (exited.valid()) {
        const int fd = exited.get();
        bool watched = poller_.watch(fd, [this, handle, key, serial, exited = std::move(exited)] {
            std::optional<ManagedProcess> record;
            auto seen = take_if_ended(key, serial, record);
            if (seen == ExitSeen::Ended) hand_report(handle, key, std::move(*record));
            // Said to have ended while it still runs: the descriptor cannot be trusted to wait
            // on, and a worker looks instead.
            if (seen == ExitSeen::Running) spawn_exit_poll(handle, key, serial);
            return false;
        });
        if (watched) return;
    }
    spawn_exit_poll(std::move(handle), std::move(key), serial);
}

void ProcessManager::hand_report(const std::shared_ptr<seam::AppHandle>& handle, RunKey key,
                                 ManagedProcess record) {
    // The report saves the configuration and may read it again, which the poller's thread, the
    // reader of every run's output, must not wait for. Handed over only now, after the lines the
    // poller read before the exit (a run's pipes are ready before its exit is), it still comes
    // after them.
    auto held = std::make_shared<std::optional<ManagedProcess>>(std::move(record));
    bool spawned = workers_.spawn([this, handle, key, held](std::stop_token) {
        report_exit(*handle, key, std::move(**held));
    });
    // No thread to be had: late, but reported (and reaped) all the same.
    if (!spawned) report_exit(*handle, key, std::move(**held));
}

void ProcessManager::spawn_exit_poll(std::shared_ptr<seam::AppHandle> handle, RunKey key,
                                     std::uint64_t serial) {
    (void)workers_.spawn(
        [this, handle = std::move(handle), key = std::move(key), serial](std::stop_token stop) {
            while (util::sleep_for(stop, kExitPoll)) {
                if (look_for_exit(*handle, key, serial) != ExitSeen::Running) return;
            }
        });
}

ProcessManager::ExitSeen ProcessManager::take_if_ended(const RunKey& key, std::uint64_t serial,
                                                       std::optional<ManagedProcess>& record) {
    return runs_.update(key, [&](RunRecord& run) {
        // Stopped, replaced, or taken out already: nothing of ours to report.
        if (!run.process || run.process->serial != serial) return ExitSeen::Gone;
        if (!run.process->child.has_exited()) return ExitSeen::Running;
        record = std::exchange(run.process, std::nullopt);
        return ExitSeen::Ended;
    });
}

ProcessManager::ExitSeen ProcessManager::look_for_exit(seam::AppHandle& handle, const RunKey& key,
                                                       std::uint64_t serial) {
    std::optional<ManagedProcess> record;
    auto seen = take_if_ended(key, serial, record);
    if (seen == ExitSeen::Ended) report_exit(handle, key, std::move(*record));
    return seen;
}

void ProcessManager::report_exit(seam::AppHandle& handle, const RunKey& key,
                                 ManagedProcess record) {
    const auto mode = std::get<ProcessMode>(key.job);
    const auto& app_id = key.app_id;
    auto ended = record.child.wait();
    std::optional<int> code;
    if (ended && ended->code) code = *ended->code;
    set_session_running(app_id, mode, false);
    // A server that something else killed crashed as surely as one that exited with an error;
    // what this program killed itself took the record out first. One whose port this program
    // freed for another run did not crash either, whatever its shell made of that (a code 137,
    // npm's 1): the log already says why it ended. Nor did one that a SIGPIPE ended after this
    // program let go of its output pipe.
    std::optional<std::string> failure;
    const bool closed_pipe =
        ended && ended->signal == SIGPIPE && record.output_closed && record.output_closed->load();
    if (record.port_freed || closed_pipe) {
        // Quiet: no mark, no notice.
    } else if (code && *code != 0) {
        failure = fmt::format("{} exited with code {}", mode_name(mode), *code);
    } else if (ended && ended->signal) {
        failure = fmt::format("{} {}", mode_name(mode), killed_by_signal_text(*ended->signal));
        system_line(key.text(), *failure, &handle);
    }
    if (failure) {
        mark_error(app_id, mode_name(mode));
        std::string name = app_id;
        try {
            auto config = config::load_config();
            if (const auto* app = config.find_app(app_id)) name = app->name;
        } catch (...) {
        }
        maybe_notify_error(handle, name, *failure);
    }
    util::Json payload = util::Json::object();
    payload["appId"] = app_id;
    if (code) payload["exitCode"] = *code;
    payload["mode"] = mode_name(mode);
    emit_safely(handle, "process-exited", payload);
}

}  // namespace process
