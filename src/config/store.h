// The configuration store: the only code that touches config.json. Every use reads the file
// afresh (no copy is kept between uses); every change saves the whole file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"

namespace config {

// One process-wide lock over config.json, re-entrant for its holder. It is the innermost lock of
// the program: while it is held, take no other lock and never wait for the main thread.
//
// Another back end on this HOME (a second session, the host beside the program) shares the file
// but not this lock: the outermost guard of a thread therefore also holds an advisory lock
// (flock) on `config_lock_path()`, taken after the process lock and released with it, so that no
// other process saves between a load and its save. One that is not had within `kFileLockWait`
// leaves the guard without it; every load for a change and every save under that guard then
// answers why, and nothing is saved. Threads of this process meanwhile wait on the process lock.
extern std::recursive_mutex CONFIG_WRITE_LOCK;
inline constexpr std::chrono::seconds kFileLockWait{5};

class [[nodiscard]] ConfigGuard {
  public:
    ~ConfigGuard();
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;

  private:
    enum class Wait { UpTo, Never };
    explicit ConfigGuard(Wait wait);
    friend ConfigGuard lock_config();
    friend struct GuardAccess;
    std::unique_lock<std::recursive_mutex> lock_;
};
[[nodiscard]] ConfigGuard lock_config();
[[nodiscard]] std::filesystem::path config_lock_path();

[[nodiscard]] std::filesystem::path storage_dir();
[[nodiscard]] std::vector<std::filesystem::path> legacy_storage_dirs();
[[nodiscard]] std::filesystem::path config_path();

[[nodiscard]] std::optional<LauncherConfig> read_config_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                                 const LauncherConfig& config);
[[nodiscard]] std::expected<void, std::string> save_config(const LauncherConfig& config);
[[nodiscard]] LauncherConfig load_config();
// load_config for a load-change-save: the error of the read when config.json, or the backup the
// load fell back to, is there but could not be read (any error but "no such file"). What the
// file holds is then unknown, so the caller saves nothing and answers that error.
[[nodiscard]] std::expected<LauncherConfig, std::string> load_config_for_change();

[[nodiscard]] LauncherConfig merge_configs(const std::vector<LauncherConfig>& configs);
[[nodiscard]] std::optional<std::string> relocate_stale_path(std::string_view path);
void copy_cache_sizes_if_missing(const std::filesystem::path& storage,
                                 const std::vector<std::filesystem::path>& legacy);

// The app with this id in `config`, or as config.json holds it now; "App not found" when none has
// it.
[[nodiscard]] std::expected<AppEntry, std::string> app_or_error(const LauncherConfig& config,
                                                                std::string_view id);
[[nodiscard]] std::expected<AppEntry, std::string> load_app(std::string_view id);

[[nodiscard]] std::string canonical_project_path(std::string_view path);
[[nodiscard]] std::optional<AppEntry> find_app_by_project_path(const LauncherConfig& config,
                                                               std::string_view path);

// Every app's folder and editor folder, canonical, in configuration order: made once for a run of
// lookups, since each canonicalisation asks the file system.
struct AppRoots {
    std::string subfolder;
    std::string cursor;
};
[[nodiscard]] std::vector<AppRoots> app_roots(const LauncherConfig& config);
// `find_app_by_project_path` over roots made once, for a target already canonical: the index of
// the app found.
[[nodiscard]] std::optional<std::size_t> find_app_in_roots(const std::vector<AppRoots>& roots,
                                                           std::string_view target);

// The read fix-ups every decoded file goes through (legacy keys, root folder, autostart).
void apply_read_fixups(LauncherConfig& config);

// Lost-app recovery runs inside every load; it answers true when it appended apps. The default
// recovers nothing; the project inspection installs the real one.
using LostAppRecovery = std::function<bool(LauncherConfig&)>;
void set_lost_app_recovery(LostAppRecovery recovery);

// The consolidation of legacy locations runs once per process; tests that change HOME reset it.
void reset_storage_consolidated_for_tests();

// Load, apply one change, save, answer the configuration as saved: all under the write lock, so
// changes from different threads never lose each other. A load that could not read the file
// (load_config_for_change) saves nothing and answers the read's error.
[[nodiscard]] std::expected<config::LauncherConfig, std::string> update_config(
    const std::function<void(config::LauncherConfig&)>& change);

}  // namespace config
