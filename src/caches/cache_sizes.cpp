/*
 * Carries measured cache sizes between the in-memory state and a JSON file, and decides when that
 * file is too old to rely on. A load that fails, for whatever reason, ends as an empty optional,
 * which the staleness rule counts as stale and the start state as not ready. The record keeps the
 * sorted ids of the apps it was measured for, so a changed set of apps shows without measuring
 * anything.
 */
#include "caches/cache_sizes.h"

#include <algorithm>
#include <set>

#include "config/store.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace caches {
namespace {

// A clock before 1970 reads as 0; cast as it is, a negative value would become a huge timestamp
// and the record would look fresh for ages.
std::uint64_t now_ms() {
    auto now = util::unix_millis_now();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// "a1:dev" gives "a1", and a key without a colon comes back whole. The view points into the
// caller's key and must not outlive it.
std::string_view app_id_of_key(std::string_view key) {
    auto colon = key.find(':');
    return colon == std::string_view::npos ? key : key.substr(0, colon);
}

}  // namespace

std::filesystem::path cache_sizes_path() {
    auto config_file = config::storage_dir() / "config.json";
    auto parent = config_file.parent_path();
    if (parent.empty()) return "cache-sizes.json";
    return parent / "cache-sizes.json";
}

// The version is not compared here; `is_stale` and `initial_cache_size_state` each do that
// themselves.
std::optional<PersistedCacheSizes> load_persisted_cache_sizes() {
    auto text = util::read_file(cache_sizes_path());
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    auto decoded = util::decode_json_text<PersistedCacheSizes>(*text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::expected<void, std::string> save_persisted_cache_sizes(const PersistedCacheSizes& sizes) {
    auto path = cache_sizes_path();
    std::error_code ec;
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(util::os_error_text(ec));
    }
    // Written whole through a temporary file, so a crash never leaves a torn file behind.
    return util::write_file_atomic(path, util::to_pretty_json(util::encode_json(sizes)));
}

std::vector<std::string> sorted_app_ids(const config::LauncherConfig& config) {
    std::vector<std::string> ids;
    for (const auto& app : config.apps) ids.push_back(app.id);
    // `is_stale` compares the lists element by element, so sorting keeps a mere reordering of the
    // apps from looking like a change.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool is_stale(const config::LauncherConfig& config,
              const std::optional<PersistedCacheSizes>& stored, std::int64_t now) {
    if (!stored) return true;
    if (stored->version != kFileVersion) return true;
    if (sorted_app_ids(config) != stored->app_ids) return true;
    std::uint64_t clock = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // Both values are unsigned, so they are subtracted only when the clock is ahead; a file
    // stamped in the future gets age 0. An age of exactly 1,800,000 ms is still fresh, 1,800,001
    // is stale.
    std::uint64_t age = clock > stored->updated_at_ms ? clock - stored->updated_at_ms : 0;
    return age > static_cast<std::uint64_t>(kMaxAgeMs);
}

bool needs_cache_size_refresh(const config::LauncherConfig& config) {
    return is_stale(config, load_persisted_cache_sizes(), util::unix_millis_now());
}

Totals persisted_to_state(const PersistedCacheSizes& sizes) {
    return {sizes.total_bytes, sizes.per_app};
}

// `config` has to be the configuration the sizes were measured for, because its ids are what a
// later staleness check compares.
PersistedCacheSizes state_to_persisted(std::uint64_t total_bytes, PerApp per_app,
                                       const config::LauncherConfig& config) {
    PersistedCacheSizes out;
    out.version = kFileVersion;
    out.updated_at_ms = now_ms();
    out.app_ids = sorted_app_ids(config);
    out.total_bytes = total_bytes;
    out.per_app = std::move(per_app);
    return out;
}

bool remove_app_ids(PersistedCacheSizes& sizes, const std::vector<std::string>& app_ids) {
    std::set<std::string, std::less<>> gone(app_ids.begin(), app_ids.end());
    bool any = std::any_of(sizes.app_ids.begin(), sizes.app_ids.end(),
                           [&](const std::string& id) { return gone.contains(id); });
    if (!any) return false;
    std::erase_if(sizes.app_ids, [&](const std::string& id) { return gone.contains(id); });
    std::erase_if(sizes.per_app,
                  [&](const auto& entry) { return gone.contains(app_id_of_key(entry.first)); });
    return true;
}

void remove_app_ids_from_persisted_cache_sizes(const std::vector<std::string>& app_ids) {
    if (app_ids.empty()) return;
    auto stored = load_persisted_cache_sizes();
    if (!stored) return;
    // The file is rewritten only when an id was dropped, and with its old timestamp, so a removal
    // never passes for a new measurement.
    if (!remove_app_ids(*stored, app_ids)) return;
    (void)save_persisted_cache_sizes(*stored);
}

CacheSizeState initial_cache_size_state() {
    CacheSizeState state;
    // Age is not checked: old figures are shown at once, and a refresh replaces them later.
    if (auto stored = load_persisted_cache_sizes(); stored && stored->version == kFileVersion) {
        auto totals = persisted_to_state(*stored);
        state.total_bytes = totals.total_bytes;
        state.per_app = std::move(totals.per_app);
        state.ready = true;
    }
    return state;
}

}  // namespace caches
