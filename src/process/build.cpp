// Builds: the request that answers at once, the worker that runs the build and then the
// production start, and the blocking build itself (also used by the editor pipeline).
#include <fmt/format.h>

#include <thread>

#include "seam/app_handle.h"
#include "logs/log_store.h"
#include "process/bounded_readers.h"
#include "process/capture.h"
#include "process/install.h"
#include "process/manager.h"
#include "project/project.h"

namespace process {
namespace {

void build_finished(seam::AppHandle& app, const std::string& app_id, std::int32_t code) {
    util::Json payload = util::Json::object();
    payload["appId"] = app_id;
    payload["exitCode"] = code;
    emit_safely(app, "build-finished", payload);
}

}  // namespace

std::expected<void, std::string> ProcessManager::spawn_build(const config::AppEntry& app,
                                                             seam::AppHandle& handle) {
    {
        std::lock_guard lock(building_mutex_);
        if (building_.contains(app.id)) return std::unexpected("Build already in progress");
        building_.insert(app.id);
    }
    logs::clear_logs(*logs_, process_key(app.id, "build"));
    clear_error(app.id, "build");
    util::Json payload = util::Json::object();
    payload["appId"] = app.id;
    emit_safely(handle, "build-started", payload);
    try {
        std::thread([self = shared_from_this(), app, &handle] {
            self->build_worker(app, handle);
        }).detach();
    } catch (const std::exception& e) {
        std::lock_guard lock(building_mutex_);
        building_.erase(app.id);
        return std::unexpected(fmt::format("Failed to start build: {}", e.what()));
    }
    return {};
}

void ProcessManager::build_worker(config::AppEntry app, seam::AppHandle& handle) {
    const auto key = process_key(app.id, "build");
    try {
        auto result = run_build(app, handle);
        if (result && *result == 0 && app.start_enabled) {
            // Only a stop asked for from here on may cancel the production start.
            forget_stop_request(process_key(app.id, "prod"));
            auto command = resolve_command(app, ProcessMode::Prod);
            auto started = start(app, ProcessMode::Prod, command, handle);
            if (!started) {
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
            auto cleaned = logs::push_log(*logs_, key, "system", result.error());
            logs::emit_log_line(handle, app.id, "build", "system", cleaned);
            mark_error(app.id, "build");
            maybe_notify_error(handle, app.name, "build failed (exit 1)");
            build_finished(handle, app.id, 1);
        }
    } catch (...) {
        // Whatever went wrong, the build must not stay "in progress".
    }
    std::lock_guard lock(building_mutex_);
    building_.erase(app.id);
}

std::expected<std::int32_t, std::string> ProcessManager::run_build(const config::AppEntry& app,
                                                                   seam::AppHandle& handle) {
    const auto& folder = app.subfolder;
    const auto key = process_key(app.id, "build");
    auto line = [&](std::string_view text) {
        auto cleaned = logs::push_log(*logs_, key, "system", text);
        logs::emit_log_line(handle, app.id, "build", "system", cleaned);
    };

    if (auto install = project::resolve_install_command(folder)) {
        if (auto installed =
                run_install(*this, key, folder, *install, key, handle, app.id, "build");
            !installed)
            return std::unexpected(installed.error());
    }
    line(fmt::format("Running build: {}", app.build_command));
    auto spawned = util::spawn(shell_command(app.build_command, folder));
    if (!spawned) return std::unexpected(spawned.error());
    util::Child child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    register_transient_pid(key, pid);

    std::optional<BoundedReaders> readers;
    try {
        readers.emplace(child, app.id, "build", logs_, handle);
    } catch (const std::exception& e) {
        kill_child(std::move(child));
        unregister_transient_pid(key);
        return std::unexpected(fmt::format("could not start output readers: {}", e.what()));
    }
    auto status = child.wait();
    unregister_transient_pid(key);
    if (!status) return std::unexpected(status.error());
    readers->join_within();

    const std::int32_t code = status->code ? *status->code : 1;
    if (code != 0) {
        mark_error(app.id, "build");
        maybe_notify_error(handle, app.name, fmt::format("build failed (exit {})", code));
    }
    build_finished(handle, app.id, code);
    return code;
}

std::vector<std::string> ProcessManager::building_app_ids() const {
    std::lock_guard lock(building_mutex_);
    return {building_.begin(), building_.end()};
}

}  // namespace process
