// Builds: the request that answers at once, the worker that runs the build and then the
// production start, and the blocking build itself (also used by the editor pipeline).
#include <fmt/format.h>

#include <thread>

#include "logs/log_store.h"
#include "process/bounded_readers.h"
#include "process/capture.h"
#include "process/install.h"
#include "process/manager.h"
#include "project/project.h"
#include "seam/app_handle.h"

namespace process {
namespace {

// Tells listeners how a build ended. run_build sends it when it returns a code, build_worker when
// run_build returns an error, so one build is not announced twice.
void build_finished(seam::AppHandle& app, const std::string& app_id, std::int32_t code) {
    util::Json payload = util::Json::object();
    payload["appId"] = app_id;
    payload["exitCode"] = code;
    emit_safely(app, "build-finished", payload);
}

}  // namespace

// Claims the build for this app, then leaves the work to build_worker and returns without waiting
// for it.
std::expected<void, std::string> ProcessManager::spawn_build(const config::AppEntry& app,
                                                             seam::AppHandle& handle) {
    const auto key = RunKey::build(app.id);
    // Sets the flag and reads its old value in one update. Of two requests for the same app, the
    // first gets false and goes on, the second gets true and is refused before it can clear the
    // running build's logs.
    bool already =
        runs_.update(key, [](RunRecord& run) { return std::exchange(run.building, true); });
    if (already) return std::unexpected("Build already in progress");
    logs::clear_logs(*logs_, key.text());
    clear_error(app.id, "build");
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    emit_safely(handle, "build-started", payload);
    // The worker outlives this call, so it takes its own copy of the entry and a shared handle
    // instead of the references.
    bool spawned = workers_.spawn([this, app, handle = share_handle(handle)](std::stop_token stop) {
        build_worker(app, handle, stop);
    });
    if (!spawned) {
        // build_worker, which otherwise clears the flag, will not run; without this, later builds
        // of the app would be refused.
        runs_.update(key, [](RunRecord& run) { run.building = false; });
        return std::unexpected(std::string("Failed to start build: no thread to run it"));
    }
    return {};
}

void ProcessManager::build_worker(config::AppEntry app,
                                  std::shared_ptr<seam::AppHandle> shared_handle,
                                  const std::stop_token& stop) {
    seam::AppHandle& handle = *shared_handle;
    const auto key = RunKey::build(app.id);
    try {
        // Three outcomes matter below: code 0 may lead on to the production start, an error is
        // reported here, and a nonzero code needs nothing more because run_build has already
        // marked and announced it.
        auto result = run_build(app, handle, stop);
        if (stop.stop_requested()) {
            // The program is quitting: no production start, nobody left to tell.
        } else if (result && *result == 0 && app.start_enabled &&
                   !require_mode_command(app, ProcessMode::Prod)) {
            // A project without a server (a workspace root, a library) builds and is done:
            // nothing to start, and no error the user never caused.
            logs::push_log_and_emit(*logs_, handle, app.id, "build", "system",
                                    "Build finished. No start command is set, so nothing is "
                                    "started.");
        } else if (result && *result == 0 && app.start_enabled) {
            // Only a stop asked for from here on may cancel the production start.
            runs_.update(RunKey::of(app.id, ProcessMode::Prod),
                         [](RunRecord& run) { run.stop_requested = false; });
            auto command = resolve_command(app, ProcessMode::Prod);
            auto started = start(app, ProcessMode::Prod, command, handle);
            if (!started) {
                // The build itself succeeded and was announced with code 0, so this failure is
                // recorded against "prod" and sent as its own event.
                mark_error(app.id, "prod");
                set_session_running(app.id, ProcessMode::Prod, false);
                maybe_notify_error(
                    handle, app.name,
                    fmt::format("prod start failed after build: {}", started.error()));
                util::Json payload = util::Json::object();
                payload["appId"] = app.id;
                payload["error"] = started.error();
                payload["mode"] = "prod";
                emit_safely(handle, "process-start-failed", payload);
            }
        } else if (!result) {
            // run_build returns errors without marking or announcing them, for example when the
            // install fails. There is no exit code then, so 1 stands in for it.
            logs::push_log_and_emit(*logs_, handle, app.id, "build", "system", result.error());
            mark_error(app.id, "build");
            maybe_notify_error(handle, app.name, "build failed (exit 1)");
            build_finished(handle, app.id, 1);
        }
    } catch (...) {
        // Whatever went wrong, the build must not stay "in progress".
    }
    // Placed after the try block so that success, failure and a caught exception all release the
    // claim made in spawn_build.
    runs_.update(key, [](RunRecord& run) { run.building = false; });
}

// Blocks until the build ends. A value is the command's exit code, already announced; an error
// means no code was obtained, and the caller has to report it. It does not touch the `building`
// flag, which belongs to spawn_build and build_worker.
std::expected<std::int32_t, std::string> ProcessManager::run_build(const config::AppEntry& app,
                                                                   seam::AppHandle& handle,
                                                                   std::stop_token stop) {
    const auto& folder = app.subfolder;
    const auto key = RunKey::build(app.id);
    auto line = [&](std::string_view text) {
        logs::push_log_and_emit(*logs_, handle, app.id, "build", "system", text);
    };

    // Nothing to build: no install for it, no shell given nothing to run.
    if (!has_build_step(app)) {
        build_finished(handle, app.id, 0);
        return 0;
    }
    if (auto install = project::resolve_install_command(folder)) {
        if (auto installed = run_install(
                *this, InstallRun{key, folder, *install, [&stop] { return stop.stop_requested(); }},
                handle);
            !installed)
            return std::unexpected(installed.error());
    }
    line(fmt::format("Running build: {}", app.build_command));
    auto spawned = util::spawn(command_for(key, app.build_command, folder));
    if (!spawned) return std::unexpected(spawned.error());
    util::Child child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Paired with the unregister calls below: one when the readers cannot start, one as soon as
    // the wait is over, before its result is looked at.
    register_transient_pid(key, pid);

    // Optional because the constructor may throw inside the try block, while the readers are
    // needed after it.
    std::optional<BoundedReaders> readers;
    try {
        readers.emplace(workers_, child, app.id, "build", logs_, share_handle(handle));
    } catch (const std::exception& e) {
        kill_child(std::move(child));
        unregister_transient_pid(key);
        return std::unexpected(fmt::format("could not start output readers: {}", e.what()));
    }
    // Two layers: an empty optional means a stop was requested before the child exited, and an
    // error inside it means the wait itself failed.
    auto waited = wait_for_child(child, stop);
    unregister_transient_pid(key);
    if (!waited) return std::unexpected(std::string("stopped"));
    auto& status = *waited;
    if (!status) return std::unexpected(status.error());
    // Comes before the announcement so that the last output lines can be stored first. The answer
    // is ignored: after the grace the exit code is reported even if a reader is still busy.
    readers->join_within();

    // A status without a code counts as a failure: 0 stays 0, 2 stays 2, none becomes 1.
    const std::int32_t code = status->code ? *status->code : 1;
    if (code != 0) {
        mark_error(app.id, "build");
        maybe_notify_error(handle, app.name, fmt::format("build failed (exit {})", code));
    }
    build_finished(handle, app.id, code);
    return code;
}

}  // namespace process
