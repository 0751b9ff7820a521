/*
 * Answers questions about a mode's cache folders and runs their clearing on a worker thread.
 * `clear_project_cache` claims the in-flight flag on the calling thread, and the errors it answers
 * after that give the flag back through `fail`; once the worker runs, its guard does so. The
 * worker announces the count, stops the mode, deletes with progress events, asks for a forced size
 * refresh and then reports how the deletion ended.
 */
#include "caches/clearing.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_set>

#include "caches/refresh.h"
#include "config/store.h"
#include "monitor/service.h"
#include "process/manager.h"
#include "process/resolve_command.h"
#include "project/project.h"
#include "seam/app_handle.h"
#include "util/try.h"

namespace caches {
namespace {

// What the worker owns: copies, so nothing it reads can change under it.
struct ClearJob {
    // Shared ownership keeps the handle, the state and the manager alive for as long as the worker
    // needs them, whatever the caller does after its answer.
    std::shared_ptr<seam::AppHandle> handle;
    std::shared_ptr<CacheState> state;
    std::shared_ptr<process::ProcessManager> manager;
    config::AppEntry app;
    process::ProcessMode mode{};
    std::string mode_text;
    std::string command;
    // None and an empty list both mean every clearable folder.
    std::optional<std::vector<std::string>> selection;
};

util::Json payload_head(const ClearJob& job) {
    util::Json out = util::Json::object();
    out["appId"] = job.app.id;
    out["appName"] = job.app.name;
    out["mode"] = job.mode_text;
    return out;
}

// Resets the flag on every way out of the worker, exceptions included; a flag left set would make
// `try_begin_cache_clear` refuse all later clears.
struct FlagReset {
    CacheState& state;
    ~FlagReset() { caches::set_cache_clear_in_flight(state, false); }
};

// Selected names count only if they are clearable and exist: with "a" and "b" on disk, a selection
// of "b" and "c" gives 1.
std::size_t count_to_delete(const ClearJob& job) {
    const auto& folder = job.app.subfolder;
    auto clearable = caches::clearable_cache_dirs_for_mode(folder, job.mode_text, job.command,
                                                           job.app.build_command);
    auto existing = cache_dir_entries_for(folder, clearable);
    if (!job.selection || job.selection->empty()) return existing.size();
    std::unordered_set<std::string_view> chosen(job.selection->begin(), job.selection->end());
    return static_cast<std::size_t>(std::ranges::count_if(
        existing, [&](const CacheDirEntry& e) { return chosen.contains(e.rel_path); }));
}

void clear_and_report(const ClearJob& job) {
    auto& handle = *job.handle;
    const auto& folder = job.app.subfolder;

    // The total is taken before the stop and the deletion, while the folders are still there to be
    // counted.
    auto started = payload_head(job);
    started["total"] = count_to_delete(job);
    handle.emit("cache-clear-started", started);

    // The mode is stopped before the deletion so that its process does not write into folders
    // being removed. Without a manager this step is skipped.
    if (job.manager) job.manager->stop(job.app, job.mode, job.command);
    if (job.mode == process::ProcessMode::Dev && project::is_next_dev_command(folder, job.command))
        (void)monitor::MonitorService::cleanup_next_dev_lock(folder);

    // Captures locals by reference, so it may be called only while this function runs.
    auto progress = [&](const std::string& path, std::size_t index, std::size_t total) {
        auto event = payload_head(job);
        event["path"] = path;
        event["index"] = index;
        event["total"] = total;
        handle.emit("cache-clear-progress", event);
    };
    auto cleared = caches::clear_project_cache_dirs(folder, job.mode_text, job.command,
                                                    job.app.build_command, job.selection, progress);
    // Folders removed before a failure stay removed, so the sizes are renewed either way.
    caches::schedule_cache_size_refresh(handle, job.state, true);
    // The event carries only the error text; folders already removed are not listed in it.
    if (!cleared) {
        auto failed = payload_head(job);
        failed["error"] = cleared.error();
        handle.emit("cache-clear-failed", failed);
        return;
    }
    auto finished = payload_head(job);
    finished["cleared"] = *cleared;
    handle.emit("cache-clear-finished", finished);
}

// `noexcept` makes an escaping exception end the program, so everything thrown is caught here.
// `job` is a parameter and outlives the guard, which keeps the guard's reference to the state
// valid.
void cache_clear_worker(ClearJob job) noexcept {
    FlagReset reset{*job.state};
    try {
        clear_and_report(job);
    } catch (const std::exception& e) {
        // Building or emitting the failure event can throw as well, hence the inner try.
        try {
            auto failed = payload_head(job);
            failed["error"] = e.what();
            job.handle->emit("cache-clear-failed", failed);
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> get_project_cache_size(
    CacheState& state, std::string_view app_id, std::string_view mode) {
    // These two calls serve only for their errors: a refused mode or app is reported as such
    // instead of looking like sizes that are not ready.
    TRY(process::mode_or_error(mode));
    TRY(config::load_app(app_id));
    return caches::read_project_cache_bytes(state, app_id, mode);
}

std::expected<std::vector<CacheDirEntry>, std::string> get_project_cache_entries(
    std::string_view app_id, std::string_view mode) {
    auto app = TRY(config::load_app(app_id));
    auto m = TRY(process::mode_or_error(mode));
    // The folders depend on the command the mode runs, so it is resolved before they are looked
    // up.
    auto command = process::resolve_command(app, m);
    auto folders =
        caches::clearable_cache_dirs_for_mode(app.subfolder, mode, command, app.build_command);
    return cache_dir_entries_for(app.subfolder, folders);
}

std::expected<std::vector<std::string>, std::string> get_project_cache_paths(
    std::string_view app_id, std::string_view mode) {
    auto entries = TRY(get_project_cache_entries(app_id, mode));
    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.path);
    return paths;
}

std::expected<void, std::string> clear_project_cache(
    seam::AppHandle& handle, std::shared_ptr<CacheState> state,
    std::shared_ptr<process::ProcessManager> manager, std::string_view app_id,
    std::string_view mode, std::optional<std::vector<std::string>> rel_paths) {
    // Claimed before any other work, so two calls cannot both go on. This error bypasses `fail`,
    // which would release the flag held by the clear already running.
    if (!caches::try_begin_cache_clear(*state))
        return std::unexpected(std::string("A cache clear is already in progress"));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        caches::set_cache_clear_in_flight(*state, false);
        return std::unexpected(std::move(text));
    };
    auto app = config::load_app(app_id);
    if (!app) return fail(app.error());
    auto m = process::mode_or_error(mode);
    if (!m) return fail(m.error());

    // A folder named twice is deleted once (the second deletion would only fail).
    if (rel_paths) {
        std::unordered_set<std::string> seen;
        // The first mention stays: "a", "b", "a" becomes "a", "b".
        std::erase_if(*rel_paths, [&](const std::string& rel) { return !seen.insert(rel).second; });
    }
    // The values follow the member order of `ClearJob`. `state` is copied, not moved, because
    // `fail` and the spawn below still use it.
    ClearJob job{share_handle(handle),
                 state,
                 std::move(manager),
                 *app,
                 *m,
                 std::string(mode),
                 process::resolve_command(*app, *m),
                 std::move(rel_paths)};
    auto& workers = state->workers;
    // The stop token is ignored, so a clear once begun is not cut short by a stop request. When
    // the spawn is refused no guard exists, and `fail` has to release the flag.
    if (!workers.spawn([job = std::move(job)](std::stop_token) mutable {
            cache_clear_worker(std::move(job));
        }))
        return fail("no thread to run the clear");
    return {};
}

}  // namespace caches
