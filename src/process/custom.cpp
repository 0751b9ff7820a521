// Custom commands: a run per "{appId}:custom:{customId}" key, its worker, and its stop. Every
// entry a run leaves in the tables carries the run's number, so that the worker of a stopped run
// never removes, waits for or reports on the entries of a newer run of the same key.
#include <sys/stat.h>

#include <fmt/format.h>

#include "logs/log_store.h"
#include "process/bounded_readers.h"
#include "process/capture.h"
#include "process/manager.h"
#include "seam/app_handle.h"
#include "util/text.h"

namespace process {

// Claims the run key, announces the start and hands the command to a worker. Success means only
// that the worker was started: how the command ended reaches the page later through
// "custom-command-finished".
std::expected<void, std::string> ProcessManager::spawn_custom_command(const config::AppEntry& app,
                                                                      std::string_view custom_id,
                                                                      std::string_view command,
                                                                      seam::AppHandle& handle) {
    std::string trimmed(util::trim(command));
    if (trimmed.empty()) return std::unexpected("Command cannot be empty");
    const auto key = RunKey::custom(app.id, custom_id);
    // Testing for a run and claiming the key happen in one update, so of two starts for the same
    // key one gets a number and the other gets 0. The numbering relies on next_custom_run_ never
    // handing out 0, since 0 is the answer for busy.
    const auto run = runs_.update(key, [&](RunRecord& record) -> std::uint64_t {
        if (record.custom_run) return 0;
        record.custom_run = next_custom_run_.fetch_add(1);
        return *record.custom_run;
    });
    if (run == 0) return std::unexpected("Custom command already running");
    // The old log and error mark go only after the claim succeeded. A refused second start must
    // leave those of the running command alone.
    logs::clear_logs(*logs_, key.text());
    clear_error(app.id, key.job_name());
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    payload["command"] = trimmed;
    payload["customId"] = custom_id;
    emit_safely(handle, "custom-command-started", payload);
    // The worker outlives this call, so it gets copies of the app, the id and the text, and a
    // share of the handle. Capturing the string views or the reference would leave it with
    // dangling data.
    bool spawned = workers_.spawn(
        [this, app, id = std::string(custom_id), trimmed, handle = share_handle(handle),
         run](std::stop_token stop) { custom_worker(app, id, trimmed, handle, run, stop); });
    if (!spawned) {
        // Gives the claim back, or the key would keep answering "already running". The number is
        // compared first because a stop and a new start may have put another run there meanwhile.
        runs_.update(key, [&](RunRecord& record) {
            if (record.custom_run == run) record.custom_run.reset();
        });
        return std::unexpected(std::string("Failed to start custom command: no thread to run it"));
    }
    return {};
}

void ProcessManager::custom_worker(config::AppEntry app, std::string custom_id, std::string command,
                                   std::shared_ptr<seam::AppHandle> shared_handle,
                                   std::uint64_t run, const std::stop_token& stop) {
    seam::AppHandle& handle = *shared_handle;
    const auto key = RunKey::custom(app.id, custom_id);
    const auto mode = key.job_name();
    // Starts as a failure so that an exception not derived from std::exception, which the last
    // handler swallows, is still reported as a lost command.
    std::expected<std::int32_t, std::string> result =
        std::unexpected(std::string("Custom command lost"));
    try {
        result = run_custom_command(app, custom_id, command, handle, run, stop);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
    }

    // Declared outside the update so that a child left in the record is destroyed after the update
    // has returned, not inside it.
    util::Child dropped;
    // Three cases: the record holds this run's number, which is cleared; it holds none, because a
    // stop took it; or it holds another. Only the last one silences this worker. If run 7 is
    // stopped and run 8 started, the worker of 7 finds 8 and leaves, while a stop with no new
    // start still gets its finished event.
    bool superseded = runs_.update(key, [&](RunRecord& record) {
        if (record.custom_child && record.custom_child->run == run) {
            dropped = std::move(record.custom_child->child);
            record.custom_child.reset();
        }
        if (!record.custom_run) return false;
        if (*record.custom_run != run) return true;
        record.custom_run.reset();
        return false;
    });
    // A newer run of the key owns its log, its failed mark and the page's view of it now; at
    // quit nobody is left to tell.
    if (superseded || stop.stop_requested()) return;

    // Stays 1 when there is no exit code to report, so the finished event carries a failing number
    // for a spawn error as well.
    std::int32_t code = 1;
    if (!result) {
        logs::push_log_and_emit(*logs_, handle, app.id, mode, "system",
                                fmt::format("Custom command failed: {}", result.error()));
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

// Returns the exit code, or a text when the command could not be run to its end. The child travels
// from here into the run record and back again, so that a stop arriving from another thread can
// find it.
std::expected<std::int32_t, std::string> ProcessManager::run_custom_command(
    const config::AppEntry& app, std::string_view custom_id, const std::string& command,
    seam::AppHandle& handle, std::uint64_t run, const std::stop_token& stop) {
    const auto& folder = app.subfolder;
    const auto key = RunKey::custom(app.id, custom_id);
    const auto mode = key.job_name();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Workspace not found: {}", folder));
    logs::push_log_and_emit(*logs_, handle, app.id, mode, "system",
                            fmt::format("Running custom: {}", command));

    auto spawned = util::spawn(command_for(key, command, folder));
    if (!spawned) return std::unexpected(spawned.error());
    util::Child child = std::move(*spawned);
    // The pid and both pipes are taken out now, because the child itself is about to be moved into
    // the record.
    const auto pid = static_cast<std::uint32_t>(child.pid());
    util::UniqueFd out = std::move(child.out);
    util::UniqueFd err = std::move(child.err);
    // A stop that came before the child was in the record found nothing to end: end it now.
    std::optional<util::Child> unwanted;
    runs_.update(key, [&](RunRecord& record) {
        // The comparison also fails when the claim is empty, so a plain stop and a stop followed
        // by a new start both lead to the unwanted child.
        if (record.custom_run == run)
            record.custom_child = CustomChild{run, std::move(child)};
        else
            unwanted = std::move(child);
    });
    if (unwanted) {
        kill_child(std::move(*unwanted));
        return std::unexpected("Custom command lost");
    }

    // The real child sits in the record by now, so this empty one only carries the two pipes to
    // the readers.
    util::Child pipes_only;
    pipes_only.out = std::move(out);
    pipes_only.err = std::move(err);
    std::optional<BoundedReaders> readers;
    try {
        readers.emplace(workers_, pipes_only, app.id, mode, logs_, share_handle(handle));
    } catch (const std::exception& e) {
        // With no readers nothing would empty the pipes and the command could block on a full one,
        // so it is ended before the error is returned.
        stop_custom_command(app.id, custom_id);
        return std::unexpected(fmt::format("could not start output readers: {}", e.what()));
    }

    std::optional<util::Child> waited;
    // Takes the child back so that the wait can run outside the update. The pid is stored in the
    // same step, which means a stop finds either the child or its pid, with no gap in which it
    // would find neither.
    runs_.update(key, [&](RunRecord& record) {
        if (record.custom_child && record.custom_child->run == run) {
            waited = std::move(record.custom_child->child);
            record.custom_child.reset();
            record.transient_pid = pid;
        }
    });
    if (!waited) return std::unexpected("Custom command lost");
    auto ended = wait_for_child(*waited, stop);
    // The pid leaves the record as soon as the wait is over: a reaped pid can be given to another
    // process, and a stop kills by this number.
    unregister_transient_pid_if(key, pid);
    if (!ended) return std::unexpected(std::string("stopped"));
    auto& status = *ended;
    if (!status) return std::unexpected(status.error());
    // Joined before returning, so that lines the readers store during this wait come ahead of the
    // worker's finished event.
    readers->join_within();
    // A status without an exit code counts as 1, which the worker treats as a failure.
    return status->code ? *status->code : 1;
}

// Empties the record in one update and does the killing afterwards. Clearing custom_run frees the
// key for a new start at once, and it is also how a run that has not yet stored its child learns
// that it was stopped.
void ProcessManager::stop_custom_command(std::string_view app_id, std::string_view custom_id) {
    const auto key = RunKey::custom(app_id, custom_id);
    std::optional<util::Child> child;
    std::optional<std::uint32_t> pid;
    runs_.update(key, [&](RunRecord& record) {
        if (record.custom_child) child = std::move(record.custom_child->child);
        record.custom_child.reset();
        pid = std::exchange(record.transient_pid, std::nullopt);
        record.custom_run.reset();
    });
    std::optional<pid_t> child_pid;
    if (child) {
        child_pid = child->pid();
        kill_child(std::move(*child));
    }
    // The child just killed is already reaped: its pid may name another process by now.
    if (pid && !(child_pid && static_cast<std::uint32_t>(*child_pid) == *pid))
        monitor::MonitorService::kill_session_tree(*pid);
    // Nothing of it runs here: what runs is what a program left when it died.
    if (!child && !pid) (void)end_left_run(key);
}

}  // namespace process
