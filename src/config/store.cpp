#include "config/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/private_files.h"
#include "secrets/credentials.h"
#include "util/fs.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/try.h"

namespace config {

std::recursive_mutex CONFIG_WRITE_LOCK;

namespace fs = std::filesystem;

namespace {

bool STORAGE_CONSOLIDATED = false;  // guarded by CONFIG_WRITE_LOCK

// The advisory lock across processes, held by the outermost guard of the thread that holds
// CONFIG_WRITE_LOCK (and guarded by it).
struct FileLock {
    int depth = 0;      // how often the holder of CONFIG_WRITE_LOCK has taken a guard
    util::UniqueFd fd;  // the locked file, while the outermost guard has it
    std::optional<std::string> error;  // why the outermost guard has it not
};
FileLock g_file_lock;

std::string file_lock_error(const fs::path& path) {
    return fmt::format(
        "The configuration was not saved: another Orvel Launcher on this account kept {} locked "
        "for {} s while changing it. Try again in a moment.",
        path.string(), kFileLockWait.count());
}

// Takes the lock file's flock, polling so that a holder that never lets go cannot keep this
// thread past `wait`.
std::optional<std::string> take_file_lock(util::UniqueFd& out, std::chrono::milliseconds wait) {
    auto path = config_lock_path();
    if (auto made = util::ensure_private_dir(path.parent_path()); !made) return made.error();
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return util::os_error_text(errno);
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return util::os_error_text(errno);
        if (std::chrono::steady_clock::now() >= deadline) return file_lock_error(path);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    out = std::move(fd);
    return std::nullopt;
}

// For the holder of CONFIG_WRITE_LOCK: whether one of its guards holds the file lock.
bool file_lock_held() {
    return g_file_lock.depth > 0 && !g_file_lock.error;
}

// What identifies one version of a file without reading it. The atomic save renames a new file
// into place, so every save changes the inode; an edit in place changes the size or the times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// A file changed twice within one tick of the file system's clock keeps its times; one written
// that recently is read again next time rather than trusted. Times in whole seconds mean a file
// system that keeps no more.
bool settled(const FileStamp& stamp) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    std::int64_t margin = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0
                              ? std::int64_t{2'000'000'000}
                              : std::int64_t{100'000'000};
    auto newest = std::max(ns(stamp.modified), ns(stamp.changed));
    return ns(now) - newest > margin;
}

// The last decoded config.json, guarded by CONFIG_WRITE_LOCK; dropped by every save.
struct CachedConfig {
    fs::path path;
    FileStamp stamp;
    LauncherConfig config;
};
std::optional<CachedConfig> g_cached_config;

void forget_cached_config() {
    g_cached_config.reset();
}

// Which source of the chain a load answered: what a notice about an unreadable file tells.
enum class LoadedFrom { File, Backup, Older, Empty };
// Indexed by LoadedFrom. A file that broke after the load that read it: the save writes what
// that load gave.
constexpr const char* kLoadedPhrase[] = {
    "the configuration last read from it was kept",
    "its backup was loaded",
    "the configuration files of earlier versions were loaded",
    "a new, empty configuration was loaded",
};

// Guarded by CONFIG_WRITE_LOCK: the source of the last load, and the unreadable config.json the
// user was last told about (told once, not at every load).
std::optional<LoadedFrom> g_loaded_from;
std::optional<FileStamp> g_told_unreadable;

std::mutex g_recovery_mutex;
LostAppRecovery g_recovery;

constexpr std::size_t kMaxConfigBytes = std::size_t{64} << 20;

// One read of a configuration file. `error` is set when the file could not be read for any
// reason but "no such file" (a passing EMFILE, EACCES, EIO): what it holds is then unknown, and
// nothing may be saved over it. A file that was read but is no configuration has no error.
struct ConfigRead {
    std::optional<LauncherConfig> config;
    std::optional<std::string> error;
};

ConfigRead read_config_outcome(const fs::path& path);

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_path(std::string_view root, std::string_view rel) {
    std::string out(root);
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    std::string_view tail = rel;
    while (tail.starts_with('/')) tail.remove_prefix(1);
    if (tail.empty()) return out;
    if (!out.ends_with('/')) out += '/';
    out += tail;
    return out;
}

// A key still waiting for the credential store: the one the record carries, else the one the
// file about to be replaced carries. It goes into the new file only while the store refuses it.
std::optional<std::string> pending_api_key(const fs::path& path, const LauncherConfig& config) {
    if (config.cursor.api_key && !config.cursor.api_key->empty()) return config.cursor.api_key;
    auto bytes = util::read_file(path, kMaxConfigBytes);
    if (!bytes || bytes->find("apiKey") == std::string::npos) return std::nullopt;
    auto tree = util::parse_json_strict(*bytes);
    if (!tree || !tree->is_object()) return std::nullopt;
    auto cursor = tree->find("cursor");
    if (cursor == tree->end() || !cursor->is_object()) return std::nullopt;
    auto key = cursor->find("apiKey");
    if (key == cursor->end() || !key->is_string() || key->get<std::string>().empty())
        return std::nullopt;
    return key->get<std::string>();
}

bool credential_store_holds_key(const std::string& key) {
    if (secrets::read_api_key()) return true;
    return secrets::store_api_key(key).has_value() && secrets::read_api_key().has_value();
}

std::string encode_for_file(const fs::path& path, const LauncherConfig& config) {
    auto key = pending_api_key(path, config);
    util::Json tree = util::encode_json(config);
    if (key && !credential_store_holds_key(*key)) {
        // The store refused the key: keep it where it was rather than lose it.
        util::Json cursor = util::Json::object();
        for (auto& [k, v] : tree["cursor"].items()) {
            cursor[k] = v;
            if (k == "cliPath") cursor["apiKey"] = *key;
        }
        tree["cursor"] = std::move(cursor);
    }
    return util::to_pretty_json(tree);
}

// The copy of the file about to be replaced. A key the credential store now holds is left out of
// it, so the backup never keeps a secret the store has taken over.
[[nodiscard]] std::expected<void, std::string> write_backup(const fs::path& path) {
    auto bytes = util::read_file(path, kMaxConfigBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto backup = path;
    backup.replace_extension("json.bak");
    if (bytes->find("apiKey") != std::string::npos && secrets::read_api_key()) {
        if (auto tree = util::parse_json_strict(*bytes); tree && tree->is_object()) {
            auto cursor = tree->find("cursor");
            if (cursor != tree->end() && cursor->is_object() && cursor->contains("apiKey")) {
                cursor->erase("apiKey");
                *bytes = util::to_pretty_json(*tree);
            }
        }
    }
    // An older backup this user cannot read is refused there and stays as it is; a failed copy
    // is no failed save.
    return write_private_file(backup, *bytes);
}

struct Found {
    LauncherConfig config;
    LoadedFrom from;
    // The first storage file of the chain that could not be read, and why; loads that find one
    // save nothing.
    std::optional<std::pair<fs::path, std::string>> unread;
};
Found find_configuration(const fs::path& storage);

const char* loaded_phrase() {
    auto from = g_loaded_from ? *g_loaded_from : find_configuration(storage_dir()).from;
    return kLoadedPhrase[static_cast<std::size_t>(from)];
}

void tell_unreadable_kept(const fs::path& path, const std::optional<fs::path>& aside) {
    auto told =
        fmt::format("{} could not be read, so {}.", path.filename().string(), loaded_phrase());
    if (aside) told += fmt::format(" The unreadable file was kept as {}.", aside->string());
    send_notice(std::move(told));
}

// A config.json this user cannot read is left alone: every save refuses to replace it.
void tell_left_unreadable_once(const fs::path& path, const std::string& error) {
    auto stamp = stamp_of(path);
    if (!stamp || g_told_unreadable == stamp) return;
    g_told_unreadable = stamp;
    send_notice(fmt::format(
        "{} could not be read ({}), so {}. The file is left as it is, and changes are not saved "
        "until it can be read.",
        path.filename().string(), error, loaded_phrase()));
}

[[nodiscard]] std::expected<void, std::string> write_config_file_impl(const fs::path& path,
                                                                      const LauncherConfig& config,
                                                                      bool take_backup) {
    // One this user may not even read cannot be kept aside (below), so it is not replaced, and
    // the save changes nothing at all: no backup, no folder mode.
    if (auto refused = unreadable_file_error(path)) return std::unexpected(*refused);
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = util::ensure_private_dir(parent); !made) return made;
    }
    forget_cached_config();
    auto bytes = encode_for_file(path, config);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Never overwrite a file we cannot read without keeping it: the user's newest data may
        // be in it.
        if (!read_config_file(path) && util::path_exists(path))
            tell_unreadable_kept(path, keep_unreadable_aside(path));
        if (take_backup && is_plain_file(path)) (void)write_backup(path);
    }
    auto written = write_private_file(path, bytes);
    // Also after: the checks above may have read the file back into the cache.
    forget_cached_config();
    return written;
}

// read_config_outcome for the storage file, decoding it again only when it changed.
ConfigRead read_storage_config(const fs::path& path) {
    auto before = stamp_of(path);
    if (before && g_cached_config && g_cached_config->path == path &&
        g_cached_config->stamp == *before) {
        LauncherConfig config = g_cached_config->config;
        // As read_config_file does: a key the store refused stays offered until it takes it.
        if (const auto& key = config.cursor.api_key;
            key && !key->empty() && !secrets::api_key_present())
            (void)secrets::store_api_key(*key);
        return {std::move(config), std::nullopt};
    }
    auto read = read_config_outcome(path);
    if (read.config && before && settled(*before) && stamp_of(path) == before)
        g_cached_config = CachedConfig{path, *before, *read.config};
    else
        forget_cached_config();
    return read;
}

void consolidate_storage() {
    auto storage = storage_dir();
    auto legacy = legacy_storage_dirs();
    if (!util::ensure_private_dir(storage)) return;
    std::error_code ec;
    // Temp files of a writer killed before its rename.
    util::remove_stale_temp_files(storage);
    if (auto target = util::resolve_link_target(storage / "config.json");
        target.parent_path() != storage)
        util::remove_stale_temp_files(target.parent_path());

    auto current_path = storage / "config.json";
    auto current = read_config_outcome(current_path);
    // A broken config.json with a good backup: the backup is what loads answer, so it stands for
    // the storage file here, and it must not be overwritten by a copy of the broken file.
    bool broken_with_good_backup = false;
    if (!current.config && !current.error) {
        current = read_config_outcome(storage / "config.json.bak");
        broken_with_good_backup = current.config.has_value();
    }
    // A file that could not be read may hold apps: merging over it, or retiring a legacy file
    // whose apps were never read, would lose them. The files stay as they are.
    if (current.error) return;
    if (current.config && !current.config->apps.empty()) {
        copy_cache_sizes_if_missing(storage, legacy);
        return;
    }
    std::vector<LauncherConfig> readable;
    if (current.config) readable.push_back(*current.config);
    for (const auto& dir : legacy) {
        auto read = read_config_outcome(dir / "config.json");
        if (read.error) return;
        if (read.config) readable.push_back(std::move(*read.config));
    }
    if (readable.empty()) {
        copy_cache_sizes_if_missing(storage, legacy);
        return;
    }
    auto merged = merge_configs(readable);
    if (merged.apps.empty()) {
        copy_cache_sizes_if_missing(storage, legacy);
        return;
    }
    // What the loads after this one answer, should the write have to keep a broken file aside.
    g_loaded_from = LoadedFrom::Older;
    if (auto written = write_config_file_impl(current_path, merged, !broken_with_good_backup);
        !written) {
        std::fprintf(stderr, "orvel-launcher: failed to consolidate config: %s\n",
                     written.error().c_str());
        return;
    }
    for (const auto& dir : legacy) {
        auto file = dir / "config.json";
        if (!is_plain_file(file)) continue;
        fs::rename(file, dir / "config.json.migrated", ec);
        if (ec)
            std::fprintf(stderr, "orvel-launcher: failed to retire legacy config %s: %s\n",
                         file.c_str(), util::os_error_text(ec).c_str());
    }
    copy_cache_sizes_if_missing(storage, legacy);
}

// The first source of the chain that gives a configuration.
Found find_configuration(const fs::path& storage) {
    std::optional<std::pair<fs::path, std::string>> unread;
    auto note = [&](const fs::path& path, const ConfigRead& read) {
        if (read.error && !unread) unread.emplace(path, *read.error);
    };
    auto file = storage / "config.json";
    auto backup = storage / "config.json.bak";
    auto read = read_storage_config(file);
    if (read.config) return {std::move(*read.config), LoadedFrom::File, std::nullopt};
    note(file, read);
    read = read_config_outcome(backup);
    if (read.config) return {std::move(*read.config), LoadedFrom::Backup, unread};
    note(backup, read);
    std::vector<LauncherConfig> readable;
    if (auto cfg = read_config_file(file)) readable.push_back(std::move(*cfg));
    for (const auto& dir : legacy_storage_dirs())
        if (auto cfg = read_config_file(dir / "config.json")) readable.push_back(std::move(*cfg));
    auto from = readable.empty() ? LoadedFrom::Empty : LoadedFrom::Older;
    return {merge_configs(readable), from, unread};
}

// The configuration as load_config answers it, and why it must not be saved over, if it must
// not.
struct Loaded {
    LauncherConfig config;
    std::optional<std::string> read_error;
};
Loaded load_checked();

void repair_path(std::string& field, bool& changed) {
    if (auto moved = relocate_stale_path(field)) {
        field = std::move(*moved);
        changed = true;
    }
}

void repair_path(std::optional<std::string>& field, bool& changed) {
    if (field) repair_path(*field, changed);
}

}  // namespace

ConfigGuard::ConfigGuard(Wait wait) : lock_(CONFIG_WRITE_LOCK) {
    if (g_file_lock.depth++ > 0) return;
    g_file_lock.error =
        take_file_lock(g_file_lock.fd, wait == Wait::UpTo ? std::chrono::milliseconds(kFileLockWait)
                                                          : std::chrono::milliseconds(0));
}

ConfigGuard::~ConfigGuard() {
    if (--g_file_lock.depth > 0) return;
    // Closing the only descriptor of the file releases its lock.
    g_file_lock.fd = util::UniqueFd();
    g_file_lock.error.reset();
}

ConfigGuard lock_config() {
    return ConfigGuard(ConfigGuard::Wait::UpTo);
}

// The guard a load takes for its own repair save or consolidation: it never waits, since loads
// also answer the page's poll; another process's change in progress leaves the repair to a
// later load.
struct GuardAccess {
    static ConfigGuard without_waiting() { return ConfigGuard(ConfigGuard::Wait::Never); }
};

fs::path config_lock_path() {
    return storage_dir() / "config.json.lock";
}

fs::path storage_dir() {
    auto home = util::home_dir();
    return (home ? *home : fs::path(".")) / ".orvel-launcher";
}

std::vector<fs::path> legacy_storage_dirs() {
    auto home = util::home_dir();
    auto support = home ? *home / ".config" : fs::path(".");
    return {support / "kelvane", support / "orvel-launcher"};
}

fs::path config_path() {
    return storage_dir() / "config.json";
}

void apply_read_fixups(LauncherConfig& config) {
    auto& ui = config.ui;
    if (!ui.main_panel_width) ui.main_panel_width = ui.popover_width;
    ui.popover_width.reset();
    if (!ui.window_height) ui.window_height = ui.popover_height;
    ui.popover_height.reset();
    if (!ui.log_panel_width) ui.log_panel_width = 480;

    std::string root(util::trim(config.root_folder));
    for (auto& app : config.apps) {
        if (!root.empty()) {
            if (!is_absolute_path(app.subfolder)) app.subfolder = join_path(root, app.subfolder);
            if (!app.cursor_project_path)
                app.cursor_project_path = app.subfolder;
            else if (!is_absolute_path(*app.cursor_project_path))
                app.cursor_project_path = join_path(root, *app.cursor_project_path);
        } else if (!app.cursor_project_path) {
            app.cursor_project_path = app.subfolder;
        }
    }
    config.root_folder.clear();

    for (auto& app : config.apps) {
        if (app.auto_start && !app.auto_start_dev && !app.auto_start_prod) {
            if (app.auto_start_mode == "prod")
                app.auto_start_prod = true;
            else
                app.auto_start_dev = true;
        }
        app.auto_start = false;
        app.auto_start_mode.reset();
    }
}

namespace {

ConfigRead read_config_outcome(const fs::path& path) {
    auto bytes = util::read_file_or_failure(path, kMaxConfigBytes);
    if (!bytes) {
        int code = bytes.error().code;
        if (code == 0 || code == ENOENT) return {};
        // Filled member by member: the braced form came back without its error in the
        // sanitizers' build (GCC 12), and a load then saved over the file it could not read.
        ConfigRead failed;
        failed.error = std::move(bytes.error().text);
        return failed;
    }
    if (!util::is_valid_utf8(*bytes)) return {};
    auto config = util::decode_json_text<LauncherConfig>(*bytes);
    if (!config) return {};
    if (const auto& key = config->cursor.api_key; key && !key->empty()) {
        // Hand the key over before anything can save this record without it.
        if (!secrets::read_api_key()) (void)secrets::store_api_key(*key);
    }
    apply_read_fixups(*config);
    return {std::move(*config), std::nullopt};
}

}  // namespace

std::optional<LauncherConfig> read_config_file(const fs::path& path) {
    return read_config_outcome(path).config;
}

std::expected<void, std::string> write_config_file(const fs::path& path,
                                                   const LauncherConfig& config) {
    return write_config_file_impl(path, config, true);
}

std::expected<void, std::string> save_config(const LauncherConfig& config) {
    auto guard = lock_config();
    if (g_file_lock.error) return std::unexpected(*g_file_lock.error);
    return write_config_file(config_path(), config);
}

namespace {

Loaded load_checked() {
    // The process lock only: a load that only reads needs nothing of other processes, since
    // every save renames a whole file into place.
    std::unique_lock lock(CONFIG_WRITE_LOCK);
    bool under_file_lock = file_lock_held();
    if (!STORAGE_CONSOLIDATED) {
        // It writes config.json and retires legacy files, as a change does; while another
        // process changes the file, a later load runs it.
        auto hold = GuardAccess::without_waiting();
        if (file_lock_held()) {
            STORAGE_CONSOLIDATED = true;
            consolidate_storage();
        }
    }
    auto found = find_configuration(storage_dir());
    LauncherConfig config = std::move(found.config);
    g_loaded_from = found.from;
    std::optional<std::string> read_error;
    if (found.unread) {
        read_error = found.unread->second;
        tell_left_unreadable_once(found.unread->first, *read_error);
    }

    bool changed = false;
    for (auto& app : config.apps) {
        repair_path(app.subfolder, changed);
        repair_path(app.cursor_project_path, changed);
        repair_path(app.group_id, changed);
    }
    // Apps missing from a file that could not be read are not lost: nothing is rebuilt or saved.
    if (read_error) return {std::move(config), std::move(read_error)};
    LostAppRecovery recovery;
    {
        std::lock_guard lock(g_recovery_mutex);
        recovery = g_recovery;
    }
    if (recovery && recovery(config)) changed = true;
    if (!changed) return {std::move(config), std::nullopt};
    if (under_file_lock) {
        (void)save_config(config);
        return {std::move(config), std::nullopt};
    }
    // The repair is saved from a load made under the file lock, so that it never lands on a
    // change another process saved meanwhile; while that lock is taken, a later load saves it.
    auto hold = GuardAccess::without_waiting();
    if (file_lock_held()) return load_checked();
    return {std::move(config), std::nullopt};
}

}  // namespace

LauncherConfig load_config() {
    return load_checked().config;
}

std::expected<LauncherConfig, std::string> load_config_for_change() {
    std::unique_lock lock(CONFIG_WRITE_LOCK);
    // Under a guard that could not have the file lock, the change it loads for cannot be saved.
    if (g_file_lock.depth > 0 && g_file_lock.error) return std::unexpected(*g_file_lock.error);
    auto loaded = load_checked();
    if (loaded.read_error) return std::unexpected(std::move(*loaded.read_error));
    return std::move(loaded.config);
}

LauncherConfig merge_configs(const std::vector<LauncherConfig>& configs) {
    if (configs.empty()) return LauncherConfig{};
    std::size_t base = 0;
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (configs[i].apps.size() >= configs[base].apps.size()) base = i;
    LauncherConfig out;
    out.root_folder = configs[base].root_folder;
    out.cursor = configs[base].cursor;
    out.port_registry = configs[base].port_registry;
    for (const auto& cfg : configs) {
        for (const auto& app : cfg.apps) {
            if (auto* existing = out.find_app(app.id))
                *existing = app;
            else
                out.apps.push_back(app);
        }
    }
    auto with_order =
        std::ranges::find_if(configs, [](const auto& c) { return !c.ui.section_order.empty(); });
    out.ui = with_order != configs.end() ? with_order->ui : configs[base].ui;
    return out;
}

std::optional<std::string> relocate_stale_path(std::string_view path) {
    std::string trimmed(util::trim(path));
    if (trimmed.empty() || util::path_exists(trimmed)) return std::nullopt;
    auto replace_all = [&](std::string_view from, std::string_view to) {
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            auto hit = trimmed.find(from, pos);
            if (hit == std::string::npos) break;
            out.append(trimmed, pos, hit - pos);
            out += to;
            pos = hit + from.size();
        }
        out.append(trimmed, pos);
        return out;
    };
    std::vector<std::string> candidates{
        replace_all("kelvane", "orvel-launcher"),
        replace_all("/pilots/", "/productions/"),
        replace_all("/pilots/kelvane", "/productions/orvel-launcher"),
    };
    std::ranges::stable_sort(candidates, {}, &std::string::size);
    std::string previous;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0 && candidates[i] == previous) continue;
        previous = candidates[i];
        if (util::path_exists(candidates[i])) return candidates[i];
    }
    return std::nullopt;
}

void copy_cache_sizes_if_missing(const fs::path& storage, const std::vector<fs::path>& legacy) {
    if (is_plain_file(storage / "cache-sizes.json")) return;
    for (const auto& dir : legacy) {
        if (!is_plain_file(dir / "cache-sizes.json")) continue;
        if (auto bytes = util::read_file(dir / "cache-sizes.json", kMaxConfigBytes))
            (void)write_private_file(storage / "cache-sizes.json", *bytes);
        return;
    }
}

std::string canonical_project_path(std::string_view path) {
    std::string trimmed(path);
    while (trimmed.ends_with('/')) trimmed.pop_back();
    if (trimmed.empty()) return trimmed;
    char* resolved = ::realpath(trimmed.c_str(), nullptr);
    if (!resolved) return trimmed;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<AppRoots> app_roots(const LauncherConfig& config) {
    std::vector<AppRoots> roots;
    roots.reserve(config.apps.size());
    for (const auto& app : config.apps)
        roots.push_back(
            {canonical_project_path(app.subfolder), canonical_project_path(app.cursor_path())});
    return roots;
}

std::optional<std::size_t> find_app_in_roots(const std::vector<AppRoots>& roots,
                                             std::string_view target) {
    if (target.empty() || roots.empty()) return std::nullopt;
    for (std::size_t i = 0; i < roots.size(); ++i)
        if (roots[i].subfolder == target || roots[i].cursor == target) return i;

    auto nested = [](std::string_view outer, std::string_view inner) {
        return inner.size() > outer.size() && inner.starts_with(outer) &&
               inner[outer.size()] == '/';
    };
    std::optional<std::size_t> best;
    std::size_t best_score = 0;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        for (const std::string* root : {&roots[i].subfolder, &roots[i].cursor}) {
            if (root->empty()) continue;
            std::optional<std::size_t> score;
            if (*root == target || nested(*root, target))
                score = root->size();
            else if (nested(target, *root))
                score = target.size();
            if (score && (!best || *score > best_score)) {
                best = i;
                best_score = *score;
            }
        }
    }
    return best;
}

std::optional<AppEntry> find_app_by_project_path(const LauncherConfig& config,
                                                 std::string_view path) {
    auto target = canonical_project_path(path);
    if (target.empty() || config.apps.empty()) return std::nullopt;
    if (auto found = find_app_in_roots(app_roots(config), target)) return config.apps[*found];
    return std::nullopt;
}

void set_lost_app_recovery(LostAppRecovery recovery) {
    std::lock_guard lock(g_recovery_mutex);
    g_recovery = std::move(recovery);
}

void reset_storage_consolidated_for_tests() {
    // The process lock only: HOME may be about to change, and nothing here touches a file.
    std::lock_guard lock(CONFIG_WRITE_LOCK);
    STORAGE_CONSOLIDATED = false;
    forget_cached_config();
    g_loaded_from.reset();
    g_told_unreadable.reset();
}

std::expected<AppEntry, std::string> app_or_error(const LauncherConfig& config,
                                                  std::string_view id) {
    if (const auto* app = config.find_app(id)) return *app;
    return std::unexpected(std::string("App not found"));
}

std::expected<AppEntry, std::string> load_app(std::string_view id) {
    return app_or_error(load_config(), id);
}

std::expected<config::LauncherConfig, std::string> update_config(
    const std::function<void(config::LauncherConfig&)>& change) {
    auto guard = config::lock_config();
    auto config = TRY(config::load_config_for_change());
    change(config);
    TRY(config::save_config(config));
    return config;
}

}  // namespace config
