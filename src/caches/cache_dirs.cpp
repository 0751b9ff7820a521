/*
 * Works out which folders of a project hold caches, build output or dependencies, measures them
 * and deletes them on request. The run and build commands, with a few project files, are turned
 * into facts; the facts choose the relative folders, and the list is built so that no entry lies
 * inside another. Such a list then goes either to one parallel walk that sums file sizes for each
 * folder, or to the clearing. The walk needs its roots pushed before it runs and its totals read
 * afterwards. Clearing compares each folder with the project's resolved root first and stops at
 * the first error.
 */
#include "caches/cache_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "project/project.h"
#include "util/fs.h"

namespace caches {
namespace {

// True for a strict descendant, never for the same path. The slash test keeps siblings with a
// common prefix apart: "node_modules/.vite" has '/' at index 12 and is inside "node_modules",
// while ".next-old" has '-' at index 5 and is not inside ".next".
bool inside(std::string_view folder, std::string_view outer) {
    return folder.size() > outer.size() && folder.starts_with(outer) && folder[outer.size()] == '/';
}

// ---- Lists ---------------------------------------------------------------------------------

using project::DevServerKind;

// The views point at string literals in the static table, so they stay valid for the whole run of
// the program.
struct KindFolders {
    DevServerKind kind;
    std::vector<std::string_view> dev;
    std::vector<std::string_view> prod;
};

// One row per dev-server kind: its dev cache folders and, for projects that are not Next.js
// projects, its build output folders.
const std::vector<KindFolders>& kind_table() {
    using K = DevServerKind;
    static const std::vector<KindFolders> table = {
        {K::Next, {".next"}, {"dist", "build", "out"}},
        {K::Vite, {"node_modules/.vite"}, {"dist"}},
        {K::Astro, {"node_modules/.astro", ".astro"}, {"dist"}},
        {K::Nuxt, {".nuxt"}, {".output"}},
        {K::ReactScripts, {"node_modules/.cache"}, {"build"}},
        {K::Webpack, {"node_modules/.cache"}, {"dist", "build", "out"}},
        {K::Serve, {}, {"dist"}},
        {K::Uvicorn, {}, {"dist", "build", "out"}},
        {K::Django, {}, {"dist", "build", "out"}},
        {K::Tauri, {}, {"dist", "build", "out"}},
        {K::Angular, {}, {"dist"}},
        {K::Flask, {}, {"dist", "build", "out"}},
        {K::PythonHttpServer, {}, {"dist", "build", "out"}},
        {K::Generic, {}, {"dist", "build", "out"}},
    };
    return table;
}

const KindFolders& row_for(DevServerKind kind) {
    const auto& table = kind_table();
    auto it =
        std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.kind == kind; });
    // A kind without a row gets the last one, so the Generic row must stay at the end of the
    // table.
    return it != table.end() ? *it : table.back();
}

bool variable_name(std::string_view name) {
    // An empty name is refused, so a word such as "=x" does not count as an assignment.
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The command after its leading variable assignments: the run command of a kind that takes its
// port from the environment is "PORT=3000 npm run start", whose script still names the kind.
std::string_view without_assignments(std::string_view command) {
    // Each round drops one assignment. "PORT=3000 npm run start" loses its first nine characters;
    // the next word, "npm", has no '=', so " npm run start" is answered with its leading blank.
    for (;;) {
        const auto start = command.find_first_not_of(" \t");
        if (start == std::string_view::npos) return command;
        const auto end = command.find_first_of(" \t", start);
        const std::string_view word = command.substr(start, end - start);
        const auto eq = word.find('=');
        // A quote, dollar, backtick or backslash ends the stripping, because the split at blanks
        // could cut such a value in two: in A="x y" the first word would be A="x. An assignment
        // with nothing after it also stays, as no command follows it.
        if (end == std::string_view::npos || eq == std::string_view::npos ||
            !variable_name(word.substr(0, eq)) || word.find_first_of("'\"$`\\") != word.npos)
            return command;
        command.remove_prefix(end);
    }
}

// ---- Measuring -----------------------------------------------------------------------------

// A parallel walk over open directory descriptors. Each task is one directory; a worker lists it,
// adds its regular files and either hands subdirectories to idle workers (while the shared queue
// is short) or descends into them itself, so only a bounded number of descriptors is ever open.
class SizeWalk {
  public:
    // The totals get their final size here, since atomics cannot be moved by a growing vector. The
    // index of a root is the index of its total.
    explicit SizeWalk(std::size_t roots) : totals_(roots) {
        for (auto& t : totals_) t.store(0, std::memory_order_relaxed);
    }

    void add_bytes(std::size_t root, std::uint64_t bytes) {
        totals_[root].fetch_add(bytes, std::memory_order_relaxed);
    }

    // The walk owns the descriptor from here on and closes it when the directory is listed, so
    // `run` must follow.
    void push_root(int fd, std::size_t root) {
        std::lock_guard lock(mutex_);
        queue_.push_back({fd, root});
    }

    // Helpers are started only when there is a directory to hand over, so a small folder is
    // measured on the calling thread alone.
    void run() {
        unsigned hw = std::thread::hardware_concurrency();
        // An unknown processor count (0) is taken as 4. The calling thread is one of the workers,
        // hence the minus one: 16 processors give 7 helpers, and a single one gives none, so the
        // caller walks everything itself.
        max_helpers_ = std::clamp<unsigned>(hw == 0 ? 4 : hw, 1, 8) - 1;
        work();
        std::vector<std::thread> threads;
        {
            // `work` returns here once the walk is over, so no directory is being listed and no
            // helper can be added any more. The joins come after the lock is released, because the
            // helpers need it to wake up and leave.
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    // Meant for after `run`: the joins there make the helpers' relaxed additions visible to this
    // thread.
    [[nodiscard]] std::vector<std::uint64_t> totals() const {
        std::vector<std::uint64_t> out;
        for (const auto& t : totals_) out.push_back(t.load(std::memory_order_relaxed));
        return out;
    }

  private:
    struct Task {
        int fd;
        std::size_t root;
    };

    // The walk is over when every worker waits and the queue is empty: nobody can add work then.
    void work() {
        // The lock is held throughout except while a directory is walked, so a look at the queue
        // and the step to idle are one action for the other workers.
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                Task task = queue_.front();
                queue_.pop_front();
                // Must be released here: the walk calls `offer`, which takes the same mutex, and
                // the other workers would otherwise wait through the disk reads.
                lock.unlock();
                walk_dir(task.fd, task.root);
                lock.lock();
                continue;
            }
            if (done_) return;
            ++idle_;
            // With three workers, the first two to run dry wait and the third sees 3 >= 3 and ends
            // the walk. A worker still listing a directory is not counted idle, so the walk cannot
            // end while it may yet offer more.
            if (idle_ >= workers_) {
                done_ = true;
                wake_.notify_all();
                return;
            }
            wake_.wait(lock, [&] { return !queue_.empty() || done_; });
            --idle_;
        }
    }

    void walk_dir(int fd, std::size_t root) {
        // On success the stream owns the descriptor and closedir closes it; on failure it is still
        // ours to close.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::uint64_t bytes = 0;
        while (dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            // Following "." or ".." would list the same directory again or climb out of the root.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = entry->d_type;
            if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
            // Some file systems do not report a type, so an unknown entry is settled by its mode
            // below. A regular file needs the call for its size; a known directory goes straight
            // to the open.
            if (type != DT_DIR) {
                struct stat st {};
                // Links are not followed, so a link's target adds nothing. An entry that vanished
                // since the listing is skipped.
                if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode)) {
                    // This is the file's length, not the blocks it takes on disk, and a file with
                    // several hard links counts once for each name met.
                    bytes += static_cast<std::uint64_t>(st.st_size);
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) continue;
            }
            int child = ::openat(::dirfd(dir), name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            // A directory that cannot be opened counts as empty instead of failing the whole
            // measurement.
            if (child < 0) continue;
            // The child's descriptor changes hands either way: to the queue, or to the recursive
            // call, which closes it.
            if (!offer(child, root)) walk_dir(child, root);
        }
        ::closedir(dir);
        // One addition for each directory, not for each file, keeps the workers from contending
        // for the shared total.
        add_bytes(root, bytes);
    }

    // Hands a directory to a waiting worker, or to a new one while fewer than the maximum run;
    // else the caller descends into it itself.
    bool offer(int fd, std::size_t root) {
        std::lock_guard lock(mutex_);
        // True when every waiting worker already has a queued directory meant for it. With two
        // idle and one queued, the new one is simply queued; with none idle and an empty queue, a
        // new helper is needed or the caller keeps the directory.
        if (idle_ <= queue_.size()) {
            if (threads_.size() >= max_helpers_) return false;
            // The helper is counted, started and given its directory under one lock. It blocks at
            // the start of `work` until the lock is released, so the walk cannot be declared over
            // in between.
            ++workers_;
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                --workers_;
                // The system refused a thread: the limit drops to the helpers already running, so
                // no further start is tried, and the caller descends itself.
                max_helpers_ = threads_.size();
                return false;
            }
        }
        queue_.push_back({fd, root});
        wake_.notify_one();
        return true;
    }

    // Guards the queue, the counters, the thread list and `done_`. The totals are atomic and are
    // added to without it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::size_t idle_ = 0;
    // Starts at 1 for the thread that calls `run`.
    std::size_t workers_ = 1;
    std::size_t max_helpers_ = 0;
    std::vector<std::thread> threads_;
    bool done_ = false;
    std::vector<std::atomic<std::uint64_t>> totals_;
};

// ---- Deleting ------------------------------------------------------------------------------

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The swap leaves the old descriptor in `other`, whose destructor closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// With these flags the open fails if the name is a link or no directory, even when it was a
// directory at an earlier check. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Removes `name` inside `parent` with everything below it. Every step is relative to an open
// directory and opens nothing through a symbolic link: a link anywhere below is unlinked as a
// link, so the removal cannot reach outside the folder it started in. Answers 0 or an errno.
int remove_tree_at(int parent, const char* name) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Files, links and other non-directories go by a plain unlink, which acts on the name itself
    // and not on what a link points to.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
    int fd = ::openat(parent, name, kDirFlags);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Kept before the close, which may change errno.
        int err = errno;
        ::close(fd);
        return err;
    }
    // Entries are removed while the listing runs; listing again until a pass removes nothing
    // catches any entry the first pass skipped.
    for (bool removed = true; removed;) {
        removed = false;
        while (dirent* entry = ::readdir(dir)) {
            const char* child = entry->d_name;
            if (child[0] == '.' && (child[1] == 0 || (child[1] == '.' && child[2] == 0))) continue;
            // The first failure ends the whole removal, so a tree can be left partly emptied.
            if (int err = remove_tree_at(::dirfd(dir), child); err != 0) {
                ::closedir(dir);
                return err;
            }
            removed = true;
        }
        // A folder of three files takes two passes: one removes them, the next finds nothing and
        // ends the loop. An empty folder takes one.
        if (removed) ::rewinddir(dir);
    }
    ::closedir(dir);
    // Fails if another program has put a new entry in the folder since the last pass.
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Removes the relative folder below the canonical root, descending component by component.
int remove_below_root(const std::string& root, std::string_view rel) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    std::vector<std::string> parts;
    // Splits at slashes and drops empty parts: "node_modules/.vite" gives "node_modules" and
    // ".vite", and "a//b" gives "a" and "b".
    for (std::size_t start = 0; start <= rel.size();) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (end > start) parts.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    // Without a component the target would be the project root itself.
    if (parts.empty()) return EINVAL;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // ".." would climb out of the folder just opened, which the no-link flags do not prevent.
        if (parts[i] == "." || parts[i] == "..") return EINVAL;
        Fd next(::openat(dir.get(), parts[i].c_str(), kDirFlags));
        if (next.get() < 0) return errno;
        // `next` now holds the parent's descriptor and closes it at the end of this round, so the
        // descent keeps one directory open at a time.
        dir = std::move(next);
    }
    if (parts.back() == "." || parts.back() == "..") return EINVAL;
    return remove_tree_at(dir.get(), parts.back().c_str());
}

[[nodiscard]] std::expected<std::string, int> canonical(const std::string& path) {
    // With a null buffer realpath allocates the result, which must be freed here. It resolves all
    // links and fails when the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool within(std::string_view path, std::string_view root) {
    // The root folder needs its own case: `inside` would look for a slash at index 1, and "/home"
    // has 'h' there.
    if (root == "/") return true;
    return path == root || inside(path, root);
}

std::string joined_display(const std::string& folder, std::string_view rel) {
    return (std::filesystem::path(folder) / std::string(rel)).string();
}

}  // namespace

// Keeps the list free of duplicates and of nested folders, so that nothing is counted twice or
// removed after its parent. Adding "node_modules" to {"node_modules/.vite", ".turbo"} gives
// {".turbo", "node_modules"}. `folder` must not view an entry of `list` itself, since the erase
// may move or destroy it.
void push_cache_dir(FolderList& list, std::string_view folder) {
    std::erase_if(list, [&](const std::string& entry) { return inside(entry, folder); });
    for (const auto& entry : list) {
        if (entry == folder || inside(folder, entry)) return;
    }
    list.emplace_back(folder);
}

// Decides from the given facts alone, without touching the disk. Vite in dev mode gives
// "node_modules/.vite", ".turbo" and ".cache"; a mode other than "dev" or "prod" gives an empty
// list.
FolderList cache_dirs_for(std::string_view mode, const CacheDirFacts& facts) {
    FolderList list;
    const auto& row = row_for(facts.kind);
    if (mode == "dev") {
        for (auto f : row.dev) push_cache_dir(list, f);
        push_cache_dir(list, ".turbo");
        push_cache_dir(list, ".cache");
    } else if (mode == "prod") {
        // The project's nature outranks the kind of its run command: a Next.js project started by
        // some generic server still gets ".next" and not the table's build folders.
        if (facts.next_project) {
            if (facts.static_export) push_cache_dir(list, "out");
            push_cache_dir(list, ".next");
        } else {
            for (auto f : row.prod) push_cache_dir(list, f);
        }
        if (facts.opennext_build) push_cache_dir(list, ".open-next");
        push_cache_dir(list, ".turbo");
    }
    return list;
}

// Answers one size for each path, in the same order. A path that is missing, cannot be opened or
// is itself a symbolic link yields 0. All directories share one walk, so helpers move on to
// whichever root still has work.
std::vector<std::uint64_t> dir_sizes_bytes(const std::vector<std::filesystem::path>& paths) {
    SizeWalk walk(paths.size());
    bool any_dir = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::lstat(paths[i].c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            walk.add_bytes(i, static_cast<std::uint64_t>(st.st_size));
        } else if (S_ISDIR(st.st_mode)) {
            int fd = ::open(paths[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            walk.push_root(fd, i);
            any_dir = true;
        }
    }
    if (any_dir) walk.run();
    return walk.totals();
}

std::uint64_t dir_size_bytes(const std::filesystem::path& path) {
    return dir_sizes_bytes({path})[0];
}

FolderList cache_dirs_for_mode(const std::string& project_folder, std::string_view mode,
                               const std::string& run_command, const std::string& build_command) {
    if (mode != "dev" && mode != "prod") return {};
    std::filesystem::path folder(project_folder);
    // Leading assignments are stripped from the run command but not from the build command, which
    // is looked up as it stands.
    auto run_body = project::resolve_npm_script_body(folder, without_assignments(run_command));
    auto build_body = project::resolve_npm_script_body(folder, build_command);
    CacheDirFacts facts;
    facts.kind = project::detect_dev_server_kind(run_body);
    // These facts matter to the production list alone, so dev mode skips the file checks.
    if (mode == "prod") {
        facts.next_project =
            project::script_mentions_next(run_body) || project::script_mentions_next(build_body);
        for (const char* name :
             {"next.config.js", "next.config.mjs", "next.config.ts", "next.config.cjs"}) {
            // The configuration files are looked for when neither script names Next.js, and the
            // search ends at the first one found.
            if (facts.next_project) break;
            facts.next_project = util::path_exists(folder / name);
        }
        facts.static_export = facts.next_project && project::nextjs_has_static_export(folder);
        facts.opennext_build = project::script_mentions_opennext(build_body);
    }
    return cache_dirs_for(mode, facts);
}

FolderList clearable_cache_dirs_for_mode(const std::string& project_folder, std::string_view mode,
                                         const std::string& run_command,
                                         const std::string& build_command) {
    FolderList list;
    for (const auto& f : cache_dirs_for_mode(project_folder, mode, run_command, build_command))
        push_cache_dir(list, f);
    // Pushed last, so "node_modules" absorbs any cache below it: the dev list of a Vite project
    // becomes ".turbo", ".cache", "node_modules", ".venv", "venv". An unknown mode leaves just
    // these three dependency folders.
    for (const char* f : {"node_modules", ".venv", "venv"}) push_cache_dir(list, f);
    return list;
}

namespace {

// Expects folders that do not nest, as a file under two of them would be added twice.
std::uint64_t sum_of(const std::string& project_folder, const FolderList& folders) {
    std::vector<std::filesystem::path> paths;
    for (const auto& f : folders) paths.push_back(std::filesystem::path(project_folder) / f);
    std::uint64_t total = 0;
    for (auto bytes : dir_sizes_bytes(paths)) total += bytes;
    return total;
}

}  // namespace

std::uint64_t project_cache_size_for_mode(const std::string& project_folder, std::string_view mode,
                                          const std::string& run_command,
                                          const std::string& build_command) {
    return sum_of(project_folder,
                  clearable_cache_dirs_for_mode(project_folder, mode, run_command, build_command));
}

// Joins both modes' folders without overlap. The dependency folders go in first, so a later
// "node_modules/.vite" is dropped on arrival, and ".turbo", which both modes name, is kept once.
FolderList total_cache_dirs(const std::string& project_folder, const std::string& dev_command,
                            const std::string& build_command, const std::string& start_command) {
    FolderList list;
    for (const char* f : {"node_modules", ".venv", "venv"}) push_cache_dir(list, f);
    for (const auto& f : cache_dirs_for_mode(project_folder, "dev", dev_command, build_command))
        push_cache_dir(list, f);
    for (const auto& f : cache_dirs_for_mode(project_folder, "prod", start_command, build_command))
        push_cache_dir(list, f);
    return list;
}

std::uint64_t project_total_cache_size(const std::string& project_folder,
                                       const std::string& dev_command,
                                       const std::string& build_command,
                                       const std::string& start_command) {
    return sum_of(project_folder,
                  total_cache_dirs(project_folder, dev_command, build_command, start_command));
}

std::expected<FolderList, std::string> clear_cache_dirs_from(
    const std::string& project_folder, const FolderList& clearable,
    const std::optional<std::vector<std::string>>& selection, const CacheClearProgress& progress) {
    if (auto absolute = util::require_absolute_folder(project_folder); !absolute)
        return std::unexpected(absolute.error());
    auto root = canonical(project_folder);
    if (!root) return std::unexpected("Invalid project path: " + util::os_error_text(root.error()));

    FolderList targets;
    // An empty selection means the same as none: everything clearable is cleared.
    if (selection && !selection->empty()) {
        for (const auto& chosen : *selection) {
            // A selection can narrow the list but not widen it. Names must match an entry exactly,
            // and others are dropped without an error, so a selection of unknown names removes
            // nothing and still succeeds.
            if (std::find(clearable.begin(), clearable.end(), chosen) != clearable.end())
                targets.push_back(chosen);
        }
    } else {
        targets = clearable;
    }
    // Missing folders are dropped before the count is taken, so the progress total covers just
    // those that were there.
    std::erase_if(targets, [&](const std::string& rel) {
        return !util::path_exists(std::filesystem::path(project_folder) / rel);
    });

    FolderList removed;
    const std::size_t total = targets.size();
    for (std::size_t i = 0; i < total; ++i) {
        const auto& rel = targets[i];
        auto display = joined_display(project_folder, rel);
        // Reported before the removal starts and counted from 1, so the first of three folders
        // shows as 1 of 3.
        if (progress) progress(display, i + 1, total);
        auto resolved = canonical(display);
        if (!resolved)
            return std::unexpected(fmt::format("Cannot resolve {}: {}", display,
                                               util::os_error_text(resolved.error())));
        // The resolved path shows where the folder really lies, so one reached through a link to
        // somewhere outside the project is refused.
        if (!within(*resolved, *root))
            return std::unexpected(
                fmt::format("Refusing to delete path outside project: {}", display));
        // The removal gets the relative name, not the resolved path, and walks down from the root
        // again without following links. On an error the folders already removed stay removed, and
        // the answer carries the message without their names.
        if (int err = remove_below_root(*root, rel); err != 0)
            return std::unexpected(
                fmt::format("Failed to remove {}: {}", display, util::os_error_text(err)));
        removed.push_back(rel);
    }
    return removed;
}

std::expected<FolderList, std::string> clear_project_cache_dirs(
    const std::string& project_folder, std::string_view mode, const std::string& run_command,
    const std::string& build_command, const std::optional<std::vector<std::string>>& selection,
    const CacheClearProgress& progress) {
    // The clearable list is worked out afresh from the commands on each call, so a selection made
    // earlier is held against the project as it is now.
    return clear_cache_dirs_from(
        project_folder,
        clearable_cache_dirs_for_mode(project_folder, mode, run_command, build_command), selection,
        progress);
}

// Answers nothing when the project folder is not absolute or the entry does not exist, which keeps
// a missing folder apart from an empty one of 0 bytes.
std::optional<CacheDirEntry> cache_dir_entry_for(const std::string& project_folder,
                                                 const std::string& rel_path) {
    if (!util::require_absolute_folder(project_folder)) return std::nullopt;
    auto joined = std::filesystem::path(project_folder) / rel_path;
    if (!util::path_exists(joined)) return std::nullopt;
    return CacheDirEntry{rel_path, joined.string(), dir_size_bytes(joined)};
}

std::vector<CacheDirEntry> cache_dir_entries_for(const std::string& project_folder,
                                                 const FolderList& folders) {
    std::vector<CacheDirEntry> entries;
    if (!util::require_absolute_folder(project_folder)) return entries;
    std::vector<std::filesystem::path> paths;
    for (const auto& rel : folders) {
        auto joined = std::filesystem::path(project_folder) / rel;
        if (!util::path_exists(joined)) continue;
        // `entries` and `paths` grow together, so equal indexes mean the same folder. The size
        // stays 0 until all the folders have been measured in one walk below.
        entries.push_back({rel, joined.string(), 0});
        paths.push_back(joined);
    }
    auto sizes = dir_sizes_bytes(paths);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].bytes = sizes[i];
    return entries;
}

}  // namespace caches
