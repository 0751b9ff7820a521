#include "backend/start.h"

#include "backend/alerts.h"
#include "backend/app_state.h"
#include "backend/quiet_trim.h"
#include "caches/refresh.h"
#include "config/store.h"
#include "cursor/hooks.h"
#include "cursor/http_server.h"
#include "process/autostart.h"
#include "seam/app_handle.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace backend {

namespace {

// The editor's side of the start: every app's hooks written again, then the hook endpoint on the
// port configured now. On a worker, since the token may wait for the keyring.
void start_editor_integration(seam::AppHandle& app, const std::shared_ptr<AppState>& state) {
    if (!state->cursor) state->cursor = cursor::make_cursor_state(app, state->process_manager);
    auto port = config::load_config().cursor.http_port;
    bool spawned = state->workers.spawn([weak = std::weak_ptr<AppState>(state),
                                         cursor_state = state->cursor, port](std::stop_token) {
        cursor::sync_all_cursor_hooks();
        auto server = cursor::start_http_server(cursor_state, port);
        auto owner = weak.lock();
        if (!owner) return;
        std::lock_guard lock(owner->hook_server_mutex);
        owner->hook_server = std::move(server);
    });
    if (!spawned) std::fprintf(stderr, "cursor http: could not start the hook endpoint\n");
}

// What the quiet trim watches: every child the supervisor runs, whatever started it.
std::vector<std::uint32_t> run_pids(process::ProcessManager& manager) {
    auto pids = manager.transient_pid_values();
    for (const auto& [key, pid] : manager.tracked_pids()) pids.push_back(pid);
    for (auto pid : manager.custom_child_pids()) pids.push_back(pid);
    return pids;
}

}  // namespace

void start(seam::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions options) {
    state->process_manager->report_to(app);
    start_editor_integration(app, state);
    if (options.cache_sizes) start_cache_sizes(app, state);
    // The loop reaches the state only through the handle, so that the state's end is not its own.
    // Its thread also gives the heap back after a burst of runs, which needs no thread of its own.
    (void)alerts::start_resource_alert_loop(
        state->workers,
        [handle = share_handle(app), own_last = std::chrono::steady_clock::time_point{},
         quiet =
             QuietTrim(give_back_free_heap)]() mutable -> std::optional<std::chrono::milliseconds> {
            auto state = handle->state();
            if (!state) return std::nullopt;
            quiet.look(run_pids(*state->process_manager), std::chrono::steady_clock::now());
            auto wait = alerts::next_evaluation_in(state->alert_tracker, own_last,
                                                   std::chrono::steady_clock::now());
            if (wait.count() > 0) return wait;
            auto config = config::load_config();
            auto pass = state->process_manager->monitoring_state(config);
            (void)evaluate_resource_alerts(*handle, *state, config, pass.total_memory_bytes,
                                           pass.snapshots, pass.total_cpu_percent);
            own_last = alerts::last_evaluation(state->alert_tracker);
            return alerts::kLoopPeriod;
        });
    if (options.autostart) process::autostart_apps(app, state->process_manager);
}

void start_cache_sizes(seam::AppHandle& app, const std::shared_ptr<AppState>& state) {
    caches::schedule_cache_size_refresh(app, state->caches, false);
}

}  // namespace backend
