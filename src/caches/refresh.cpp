/*
 * Measures the cache folders of the configured apps and brings the in-memory sizes and the file up
 * to date. One refresh worker runs at a time: `refreshing` marks it, and `rerun` asks it for
 * another round instead of starting a second thread. The walk over the folders holds neither the
 * configuration lock nor the state's mutex; the first is taken for saving, the second for storing
 * the result. The read functions answer from the state under its mutex and never touch the disk.
 */
#include "caches/refresh.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "caches/cache_dirs.h"
#include "config/store.h"
#include "process/resolve_command.h"
#include "seam/app_handle.h"
#include "util/fs.h"

namespace caches {
namespace {

// For a folder that is not absolute the list is empty, so the app's sizes come out as 0.
std::vector<std::string> joined(const std::string& folder, const caches::FolderList& rels) {
    std::vector<std::string> out;
    // A relative folder would be measured below the program's own working folder.
    if (!util::require_absolute_folder(folder)) return out;
    for (const auto& rel : rels) out.push_back((std::filesystem::path(folder) / rel).string());
    return out;
}

// Keeps out of the record every app that the configuration no longer holds.
void drop_removed_apps(caches::PersistedCacheSizes& record, const config::LauncherConfig& config) {
    std::set<std::string> present;
    for (const auto& app : config.apps) present.insert(app.id);
    std::vector<std::string> gone;
    for (const auto& id : record.app_ids)
        if (!present.contains(id)) gone.push_back(id);
    // An id can be collected several times, once for each of its keys; `remove_app_ids` puts them
    // in a set, so repeats do no harm.
    for (const auto& [key, bytes] : record.per_app) {
        auto id = key.substr(0, key.find(':'));
        if (!present.contains(id)) gone.push_back(id);
    }
    if (!gone.empty()) caches::remove_app_ids(record, gone);
}

// None when config.json could not be read: the apps it holds are unknown then, and a record
// made without them would drop the ids lost-app recovery rebuilds apps from.
std::optional<caches::Totals> measure_and_save() {
    auto config = config::load_config_for_change();
    if (!config) return std::nullopt;
    // The walk may take long, so it comes before the lock; other users of the configuration do not
    // wait for it.
    auto totals = compute_cache_sizes(*config);
    // Saved under the write lock, leaving out apps removed while the walk ran, so that a removed
    // app never returns to the file (and lost-app recovery cannot rebuild it from there).
    auto guard = config::lock_config();
    // Read again under the lock, since apps may have been added or removed during the walk.
    auto current = config::load_config_for_change();
    if (!current) return std::nullopt;
    // Built from the configuration that was measured, not the current one. An app added during the
    // walk is thus missing from the stored ids, and the next staleness check asks for a new
    // measurement.
    auto record = caches::state_to_persisted(totals.total_bytes, totals.per_app, *config);
    drop_removed_apps(record, *current);
    (void)caches::save_persisted_cache_sizes(record);
    // Reached even when the save fails, so the state still gets the new figures.
    return totals;
}

void cache_size_refresh_worker(seam::AppHandle& app, std::shared_ptr<CacheState> state) {
    for (;;) {
        std::optional<caches::Totals> totals;
        // An exception must not leave the loop: `refreshing` would stay set and every later
        // refresh would be turned away.
        try {
            totals = measure_and_save();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cache size refresh failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "cache size refresh failed\n");
        }
        bool again = false;
        {
            // Storing the result and deciding whether to go on share one lock. A forced request
            // either arrives before it and is seen in `rerun`, or arrives after it and finds
            // `refreshing` cleared, so it starts its own worker; none is lost.
            std::lock_guard lock(state->cache_size.mutex);
            auto& value = state->cache_size.value;
            // A failed round keeps the previous figures and leaves `ready` as it was.
            if (totals) {
                value.total_bytes = totals->total_bytes;
                value.per_app = std::move(totals->per_app);
                value.ready = true;
            }
            again = std::exchange(value.rerun, false);
            if (!again) value.refreshing = false;
        }
        if (totals) {
            // Emitted outside the lock, and an exception from it is dropped so that a requested
            // further round still runs.
            try {
                app.emit("cache-size-updated", util::Json(nullptr));
            } catch (...) {
            }
        }
        if (!again) return;
    }
}

}  // namespace

// Collects the folders of all apps and modes first, measures each distinct path once in a single
// walk, then adds up the sizes per app and mode.
caches::Totals compute_cache_sizes(const config::LauncherConfig& config) {
    struct Plan {
        std::string id;
        std::vector<std::string> dev, prod, total;
    };
    std::vector<Plan> plans;
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    // `distinct` keeps the order of first mention, which is what later pairs each path with its
    // size by index.
    auto note = [&](const std::vector<std::string>& paths) {
        for (const auto& p : paths)
            if (seen.insert(p).second) distinct.push_back(p);
    };
    for (const auto& app : config.apps) {
        const auto& folder = app.subfolder;
        Plan plan{app.id, {}, {}, {}};
        plan.dev = joined(
            folder, caches::clearable_cache_dirs_for_mode(
                        folder, "dev", process::resolve_command(app, process::ProcessMode::Dev),
                        app.build_command));
        plan.prod = joined(
            folder, caches::clearable_cache_dirs_for_mode(
                        folder, "prod", process::resolve_command(app, process::ProcessMode::Prod),
                        app.build_command));
        // The total has its own folder list instead of being dev plus prod, which would count
        // shared folders twice. With "a" of 10 bytes in both modes and "b" of 5 in prod only, a
        // total list of "a" and "b" gives 15, not 25.
        plan.total = joined(folder, caches::total_cache_dirs(folder, app.dev_command,
                                                             app.build_command, app.start_command));
        note(plan.dev);
        note(plan.prod);
        note(plan.total);
        plans.push_back(std::move(plan));
    }
    std::vector<std::filesystem::path> paths(distinct.begin(), distinct.end());
    auto sizes = caches::dir_sizes_bytes(paths);
    std::map<std::string, std::uint64_t> size_of;
    for (std::size_t i = 0; i < distinct.size(); ++i) size_of[distinct[i]] = sizes[i];
    auto sum = [&](const std::vector<std::string>& list) {
        std::uint64_t total = 0;
        // Every path in a plan went through `note`, so the lookup finds a measured size and `[]`
        // adds no entry.
        for (const auto& p : list) total += size_of[p];
        return total;
    };

    caches::Totals out;
    for (const auto& plan : plans) {
        out.per_app[plan.id + ":dev"] = sum(plan.dev);
        out.per_app[plan.id + ":prod"] = sum(plan.prod);
        auto total = sum(plan.total);
        out.per_app[plan.id + ":total"] = total;
        // Only the ":total" figure enters the grand total, since dev and prod cover folders that
        // it may contain too.
        out.total_bytes += total;
    }
    return out;
}

void schedule_cache_size_refresh(seam::AppHandle& app, std::shared_ptr<CacheState> state,
                                 bool force) {
    if (!state) return;
    // Without `force` a file that is still fresh ends the call here, before the state is touched.
    if (!force && !caches::needs_cache_size_refresh(config::load_config())) return;
    {
        std::lock_guard lock(state->cache_size.mutex);
        auto& value = state->cache_size.value;
        // An unforced request is simply dropped while a worker runs, because that worker is about
        // to deliver new figures.
        if (value.refreshing) {
            // A clear's forced refresh must see the folders after the deletion.
            if (force) value.rerun = true;
            return;
        }
        // Set here and not in the worker, so a second call made before the thread starts already
        // sees it.
        value.refreshing = true;
    }
    bool spawned = state->workers.spawn([handle = share_handle(app), state](std::stop_token) {
        cache_size_refresh_worker(*handle, state);
    });
    // No worker exists to clear the flags, so they are reset here; otherwise no later refresh
    // could start.
    if (!spawned) {
        std::lock_guard lock(state->cache_size.mutex);
        state->cache_size.value.refreshing = false;
        state->cache_size.value.rerun = false;
    }
}

// An empty map means the sizes are not ready. Once they are, an app without a stored entry, such
// as one added since the measurement, reads as 0.
std::map<std::string, std::uint64_t> read_app_cache_bytes(CacheState& state,
                                                          const config::LauncherConfig& config) {
    std::map<std::string, std::uint64_t> out;
    std::lock_guard lock(state.cache_size.mutex);
    const auto& value = state.cache_size.value;
    if (!value.ready) return out;
    for (const auto& app : config.apps) {
        auto it = value.per_app.find(app.id + ":total");
        out[app.id] = it != value.per_app.end() ? it->second : 0;
    }
    return out;
}

// Both values are read under one lock, so the flag belongs to the figure; the figure means
// something only when the flag is true.
std::pair<std::uint64_t, bool> read_total_cache_bytes(CacheState& state) {
    std::lock_guard lock(state.cache_size.mutex);
    return {state.cache_size.value.total_bytes, state.cache_size.value.ready};
}

std::optional<std::uint64_t> read_project_cache_bytes(CacheState& state, std::string_view app_id,
                                                      std::string_view mode) {
    std::lock_guard lock(state.cache_size.mutex);
    const auto& value = state.cache_size.value;
    if (!value.ready) return std::nullopt;
    auto it = value.per_app.find(std::string(app_id) + ":" + std::string(mode));
    // Unlike `read_app_cache_bytes`, a missing entry gives none here and not 0, so an unmeasured
    // mode can be told from an empty one.
    if (it == value.per_app.end()) return std::nullopt;
    return it->second;
}

void set_cache_clear_in_flight(CacheState& state, bool value) {
    std::lock_guard lock(state.cache_clear_in_flight.mutex);
    state.cache_clear_in_flight.value = value;
}

// Test and set happen under one lock, so of several simultaneous callers just one gets true. That
// caller must see to it that `set_cache_clear_in_flight` is called with false in the end.
bool try_begin_cache_clear(CacheState& state) {
    std::lock_guard lock(state.cache_clear_in_flight.mutex);
    if (state.cache_clear_in_flight.value) return false;
    state.cache_clear_in_flight.value = true;
    return true;
}

}  // namespace caches
