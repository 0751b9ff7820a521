// The cache-size state of the application state: the background refresh that measures every app,
// the page's reads of the figures, and the one-at-a-time flag of cache clearing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "caches/cache_sizes.h"
#include "config/records.h"
#include "util/guarded.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}
namespace caches {

// The part of the application state the cache figures and the clearing own.
struct CacheState {
    util::Guarded<CacheSizeState> cache_size;
    util::Guarded<bool> cache_clear_in_flight;
    // The refresh and clearing workers. Last, so that they are joined before what they use goes.
    util::Workers workers;
};

// Measures every app of the configuration: "{id}:dev", "{id}:prod" and "{id}:total" and the sum
// of the totals. Every distinct folder is walked once, however many of the figures count it.
[[nodiscard]] caches::Totals compute_cache_sizes(const config::LauncherConfig& config);

// Starts a refresh worker unless one runs; without `force`, only when the stored sizes are stale.
// A forced request that meets a running worker makes that worker measure once more afterwards.
void schedule_cache_size_refresh(seam::AppHandle& app, std::shared_ptr<CacheState> state,
                                 bool force);

[[nodiscard]] std::map<std::string, std::uint64_t> read_app_cache_bytes(
    CacheState& state, const config::LauncherConfig& config);
// The total and whether sizes exist yet.
[[nodiscard]] std::pair<std::uint64_t, bool> read_total_cache_bytes(CacheState& state);
[[nodiscard]] std::optional<std::uint64_t> read_project_cache_bytes(CacheState& state,
                                                                    std::string_view app_id,
                                                                    std::string_view mode);

void set_cache_clear_in_flight(CacheState& state, bool value);
// Sets the flag when it was clear; answers false (and changes nothing) while a clear runs.
[[nodiscard]] bool try_begin_cache_clear(CacheState& state);

}  // namespace caches
