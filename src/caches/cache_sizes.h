// cache-sizes.json: the measured cache sizes of every app, kept on disk so that the page has
// figures at once after a start, plus the in-memory copy the page's questions are answered from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/records.h"
#include "util/codec.h"

namespace caches {

inline constexpr std::uint32_t kFileVersion = 3;
inline constexpr std::int64_t kMaxAgeMs = 1'800'000;

using PerApp = std::map<std::string, std::uint64_t>;

struct PersistedCacheSizes {
    std::uint32_t version = 0;
    std::uint64_t updated_at_ms = 0;
    std::vector<std::string> app_ids;  // sorted in ascending byte order
    std::uint64_t total_bytes = 0;
    PerApp per_app;  // "{appId}:dev", "{appId}:prod", "{appId}:total"
    bool operator==(const PersistedCacheSizes&) const = default;
};

// The in-memory copy (the `AppState` member `cache_size`, behind its own lock).
struct CacheSizeState {
    PerApp per_app;
    std::uint64_t total_bytes = 0;
    bool ready = false;       // loaded from a current file or measured at least once
    bool refreshing = false;  // a refresh worker runs and has not stored its result
    bool rerun = false;       // a forced refresh was asked for while one ran
};

struct Totals {
    std::uint64_t total_bytes = 0;
    PerApp per_app;
};

[[nodiscard]] std::filesystem::path cache_sizes_path();
[[nodiscard]] std::optional<PersistedCacheSizes> load_persisted_cache_sizes();
[[nodiscard]] std::expected<void, std::string> save_persisted_cache_sizes(
    const PersistedCacheSizes& sizes);

[[nodiscard]] bool needs_cache_size_refresh(const config::LauncherConfig& config);
// The staleness rule against a given file content (none: unreadable) and clock reading.
[[nodiscard]] bool is_stale(const config::LauncherConfig& config,
                            const std::optional<PersistedCacheSizes>& stored, std::int64_t now_ms);

[[nodiscard]] Totals persisted_to_state(const PersistedCacheSizes& sizes);
[[nodiscard]] PersistedCacheSizes state_to_persisted(std::uint64_t total_bytes, PerApp per_app,
                                                     const config::LauncherConfig& config);
[[nodiscard]] std::vector<std::string> sorted_app_ids(const config::LauncherConfig& config);

// Drops the apps (their ids and their three entries) from the file; leaves the total alone.
void remove_app_ids_from_persisted_cache_sizes(const std::vector<std::string>& app_ids);
// The same on a record; answers false when none of the ids was stored.
bool remove_app_ids(PersistedCacheSizes& sizes, const std::vector<std::string>& app_ids);

// The state the program starts with: the file's figures when it is a version-3 file.
[[nodiscard]] CacheSizeState initial_cache_size_state();

}  // namespace caches

template <>
struct util::RecordInfo<caches::PersistedCacheSizes> {
    static constexpr std::string_view name = "PersistedCacheSizes";
    static constexpr auto fields() {
        using R = caches::PersistedCacheSizes;
        return std::tuple{field("version", &R::version),
                          field("updatedAtMs", &R::updated_at_ms, kRequired),
                          field("appIds", &R::app_ids, kRequired),
                          field("totalBytes", &R::total_bytes, kRequired),
                          field("perApp", &R::per_app, kRequired)};
    }
};
