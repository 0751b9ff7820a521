// The cache commands of an app mode: its stored size, its existing cache and build folders with
// their sizes, and their clearing. One clearing runs at a time (the `cache_clear_in_flight` flag);
// the clearing worker stops the mode first, then deletes and reports "cache-clear-started", one
// "cache-clear-progress" per folder, and "cache-clear-finished" or "cache-clear-failed".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caches/cache_dirs.h"
#include "caches/refresh.h"

namespace seam {
class AppHandle;
}
namespace process {
class ProcessManager;
}

namespace caches {

// The stored bytes of "{appId}:{mode}"; none while the sizes are not ready. Measures nothing.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> get_project_cache_size(
    CacheState& state, std::string_view app_id, std::string_view mode);

// The mode's existing clearable folders, measured now, in list order.
[[nodiscard]] std::expected<std::vector<CacheDirEntry>, std::string> get_project_cache_entries(
    std::string_view app_id, std::string_view mode);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> get_project_cache_paths(
    std::string_view app_id, std::string_view mode);

// Starts the clearing worker and answers at once. `rel_paths`, when given and not empty, limits
// the clearing to those folders.
[[nodiscard]] std::expected<void, std::string> clear_project_cache(
    seam::AppHandle& handle, std::shared_ptr<CacheState> state,
    std::shared_ptr<process::ProcessManager> manager, std::string_view app_id,
    std::string_view mode, std::optional<std::vector<std::string>> rel_paths);

}  // namespace caches
