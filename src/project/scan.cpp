/*
 * Turns a folder into a sorted list of the projects below it, and clones git repositories. A scan
 * resolves the root, walks it for manifest files, removes repeats, sorts, and then builds one
 * candidate per manifest with its name, scripts and icon. A stop request is noticed between
 * folders and between candidates and ends the scan with an error. A clone runs git as a child in
 * its own session and polls until it ends, times out or is stopped. Running clones share a set of
 * sessions and a stop flag under one mutex, through which stop_running_clones reaches them from
 * another thread.
 */
#include "project/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "project/icons.h"
#include "project/project_files.h"
#include "project/pseudo_fs.h"
#include "util/fs.h"
#include "util/own_environment.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/try.h"

namespace project {
namespace fs = std::filesystem;

namespace {

// Compared as whole names, so "build" is skipped but "build-tools" is walked.
constexpr std::string_view kSkippedScanFolders[] = {
    "out", "dist", "venv", "build", "target", "coverage", "__pycache__", "node_modules"};

// Exact and case-sensitive; "Package.json" is no manifest. manifest_file_name is the inverse and
// has to stay in step.
std::optional<ProjectManifestKind> manifest_kind_of(std::string_view name) {
    if (name == "package.json") return ProjectManifestKind::PackageJson;
    if (name == "pyproject.toml") return ProjectManifestKind::PyprojectToml;
    if (name == "requirements.txt") return ProjectManifestKind::RequirementsTxt;
    return std::nullopt;
}

// None when the path cannot be resolved, for instance a dangling link or a folder that has since
// gone. realpath allocates the result, which is copied before it is freed.
std::optional<fs::path> real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in a folder, read in full before anything is done with them so that a deep walk
// keeps only one directory handle open at a time.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        // Following these two would lead the walk back into the same folder or up out of it.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// The leading dot covers .git, .venv and the like. The walk asks this about the names it finds,
// not about its root, so a scan started in a folder called "build" still works.
bool skipped_scan_folder(std::string_view name) {
    if (name.starts_with('.')) return true;
    return std::ranges::find(kSkippedScanFolders, name) != std::end(kSkippedScanFolders);
}

// Component order, each component compared as bytes.
bool path_components_less(const fs::path& a, const fs::path& b) {
    // Plain string order would put "/a-b/x" before "/a/b", because "-" sorts below "/". By
    // components "a" comes before "a-b", so a folder's contents stay together.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The path must be resolved already, so that its last component is a real name. "/srv/shop" gives
// "shop"; "/" has no file name and gives "app", as does a name that is not UTF-8.
std::string folder_name_or_app(const fs::path& canonical_folder) {
    auto name = canonical_folder.filename().native();
    if (!name.empty() && util::is_valid_utf8(name)) return name;
    return "app";
}

// The `name` of the `[project]` or `[tool.poetry]` table of a TOML text.
std::optional<std::string> toml_project_name(std::string_view text) {
    bool in_section = false;
    std::optional<std::string> found;
    files::for_each_line(text, [&](std::string_view raw) {
        // for_each_line cannot be left early, so once a name is found the remaining lines are
        // passed over. The first usable name in the file wins, whichever of the two tables it is
        // in.
        if (found) return;
        auto line = util::trim(raw);
        if (line.starts_with('[') && line.ends_with(']')) {
            in_section = line == "[project]" || line == "[tool.poetry]";
            return;
        }
        if (!in_section) return;
        auto eq = line.find('=');
        if (eq == line.npos || util::trim(line.substr(0, eq)) != "name") return;
        auto value = parse_quoted_toml_value(line.substr(eq + 1));
        // A value that is not a quoted string, or is blank once trimmed, does not end the search;
        // a later table may still give a name.
        if (!value) return;
        auto name = util::trim(*value);
        if (!name.empty()) found = std::string(name);
    });
    return found;
}

std::optional<std::string> python_candidate_name(const fs::path& toml) {
    if (!files::is_file(toml)) return std::nullopt;
    auto text = files::read_text(toml);
    if (!text) return std::nullopt;
    return toml_project_name(*text);
}

// One folder can hold a package.json and a pyproject.toml, so the kind is part of the id: "web"
// and "web#python". In the root these are "." and "python:root".
std::string candidate_id(ProjectManifestKind kind, const std::string& relative) {
    bool root = relative == ".";
    switch (kind) {
        case ProjectManifestKind::PackageJson:
            return relative;
        case ProjectManifestKind::PyprojectToml:
            return root ? "python:root" : relative + "#python";
        case ProjectManifestKind::RequirementsTxt:
            return root ? "python:requirements" : relative + "#requirements";
    }
    return relative;
}

// The launcher's environment with the settings that keep git and ssh from asking anything.
std::vector<std::string> non_interactive_git_environment() {
    const std::pair<std::string_view, std::string_view> overrides[] = {
        {"GIT_TERMINAL_PROMPT", "0"},
        // Empty disables every askpass helper; with no terminal prompt either, git fails at once
        // where it would ask for a user name or password.
        {"GIT_ASKPASS", ""},
        {"SSH_ASKPASS_REQUIRE", "never"},
        {"GCM_INTERACTIVE", "never"},
    };
    std::vector<std::string> env;
    // Inherited settings with the same names are left out before ours are added; with two entries
    // for one name, which of them git reads would not be certain.
    for (auto entry : util::inherited_environment()) {
        auto key = entry.substr(0, entry.find('='));
        bool replaced =
            std::ranges::any_of(overrides, [&](const auto& o) { return o.first == key; });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(fmt::format("{}={}", key, value));
    return env;
}

// The sessions of the clones now running, so that a quit can end them (git's helpers included).
std::mutex g_clones_mutex;
// Process ids of git children. Each child starts its own session, so its pid is also its session
// and process group id, and a signal to the negated pid reaches the group.
std::set<pid_t> g_clone_sessions;
// Stays set after a stop, so a clone asked for during shutdown is refused and not started.
bool g_clones_stopped = false;

enum class GitEnd { Finished, TimedOut, Stopped };

// Runs git with `args`, standard input from /dev/null, its standard output joined to our
// standard error (which keeps a host that speaks on standard output clean), in a session of its
// own so that no terminal can be opened for a prompt and the whole session can be ended at once.
// Transfers slower than the low-speed limit for its time abort inside git; past the overall
// bound the session is killed. Answers the wait status.
[[nodiscard]] std::expected<std::pair<int, GitEnd>, int> run_git(
    const std::vector<std::string>& args, const CloneLimits& limits) {
    // The pointers refer to the strings in `args`, which therefore have to live until the spawn.
    // The casts only satisfy the C signature.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("git"));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env_text = non_interactive_git_environment();
    env_text.push_back(
        fmt::format("GIT_HTTP_LOW_SPEED_LIMIT={}", limits.low_speed_bytes_per_second));
    env_text.push_back(fmt::format("GIT_HTTP_LOW_SPEED_TIME={}", limits.low_speed_time.count()));
    std::vector<char*> envp;
    // Pointers are taken after the last push_back: growing the vector moves the strings, and the
    // text of a short one moves with it.
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child performs these in the order they were added: the terminal is gone from standard
    // input, standard output becomes a copy of standard error, and the rest of the launcher's
    // descriptors are closed so that git holds none of them open.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored and blocked signals are inherited across exec. Resetting both gives git ordinary
    // signal handling whatever the launcher has set for itself.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without its flag an attribute set above is ignored. SETSID also makes the kills on the
    // negated pid work.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc;
    {
        // Flag test, spawn and insert happen under one lock. A stop therefore comes either before,
        // and the spawn is refused, or after, and finds the pid in the set; it cannot fall between
        // them.
        std::lock_guard lock(g_clones_mutex);
        // Listed as ours before anything can see it end: the sweep of adopted processes must
        // leave it to the wait below.
        auto spawning = util::hold_spawns();
        if (g_clones_stopped)
            rc = ECANCELED;
        else
            rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
        if (rc == 0) {
            g_clone_sessions.insert(pid);
            util::record_owned(pid);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);

    // The steady clock keeps the bound right when the system time is changed during a clone.
    auto deadline = std::chrono::steady_clock::now() + limits.overall;
    GitEnd end = GitEnd::Finished;
    for (;;) {
        // Seen ended but not yet reaped: the pid (and so the session id) cannot be reused
        // while a quit might still signal it.
        siginfo_t info{};
        // With WNOHANG the call also succeeds when the child is still running, and then leaves
        // si_pid at 0; hence the comparison with `pid`.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Killed but not reaped yet; the waitpid below collects it.
            end = GitEnd::TimedOut;
            break;
        }
        {
            std::lock_guard lock(g_clones_mutex);
            // stop_running_clones has sent the kill already, so noting the reason is enough here.
            if (g_clones_stopped) end = GitEnd::Stopped;
        }
        if (end == GitEnd::Stopped) break;
        // The sleep is outside the lock, so a stop need not wait for it. An ended clone is noticed
        // after about 50 milliseconds at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(g_clones_mutex);
        // A quit's kill may be what ended git before the loop saw the flag.
        if (end == GitEnd::Finished && g_clones_stopped) end = GitEnd::Stopped;
        // Has to come before the waitpid: once the child is reaped its pid may go to another
        // process, and a stop that still found it in the set would kill that one.
        g_clone_sessions.erase(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        // Given back on both ways out, so that the pid does not stay recorded as ours after the
        // wait.
        util::release_owned(pid);
        return std::unexpected(code);
    }
    util::release_owned(pid);
    return std::pair{status, end};
}

}  // namespace

std::string_view manifest_file_name(ProjectManifestKind kind) {
    switch (kind) {
        case ProjectManifestKind::PackageJson:
            return "package.json";
        case ProjectManifestKind::PyprojectToml:
            return "pyproject.toml";
        case ProjectManifestKind::RequirementsTxt:
            return "requirements.txt";
    }
    return "";
}

// Without an icon the key is still written, as null, so every candidate has the same set of keys.
util::Json to_json(const ProjectCandidate& c) {
    util::Json out = util::Json::object();
    out["id"] = c.id;
    out["name"] = c.name;
    out["relativePath"] = c.relative_path;
    out["absolutePath"] = c.absolute_path;
    out["manifest"] = c.manifest;
    out["scripts"] = to_json(c.scripts);
    out["icon"] = c.icon ? util::Json(*c.icon) : util::Json(nullptr);
    return out;
}

util::Json to_json(const std::vector<ProjectCandidate>& candidates) {
    util::Json out = util::Json::array();
    for (const auto& c : candidates) out.push_back(to_json(c));
    return out;
}

// Removes Windows' extended-length prefixes. The longer one must be tested first, since it begins
// with the shorter: "\\?\UNC\host\share" becomes "\\host\share" after 8 characters are cut, and
// "\\?\C:\work" becomes "C:\work" after 4. Bytes that are not UTF-8 are replaced, so the result is
// for display and may not open the folder.
std::string path_to_utf8_string(const fs::path& path) {
    std::string text = util::utf8_lossy(path.native());
    if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
    if (text.starts_with(R"(\\?\)")) return text.substr(4);
    return text;
}

// Walks both paths in step and joins what is left of `path` with "/": root "/srv" and path
// "/srv/web/api" give "web/api", and equal paths give ".".
std::string relative_path_from_root(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        // Not below the root, as when a link in the tree points elsewhere; the full path is
        // returned.
        if (p == path.end() || *p != *r) return path_to_utf8_string(path);
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += util::utf8_lossy(p->native());
    }
    return out.empty() ? "." : out;
}

// Gives the resolved root on which relative paths are based, or a message for the user. The folder
// must exist and be given as an absolute path.
std::expected<fs::path, std::string> canonical_scan_root(std::string_view folder) {
    fs::path path{std::string(folder)};
    if (!files::is_dir(path)) return std::unexpected(fmt::format("Not a folder: {}", folder));
    if (auto absolute = util::require_absolute_folder(folder); !absolute)
        return std::unexpected(absolute.error());
    // Called directly and not through real_path, which drops the reason; errno is needed for the
    // message.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::unexpected(
            fmt::format("Failed to read folder: {}", util::os_error_text(errno)));
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Appends to `out` the manifests of `folder` and of the folders below it. `visited` must be shared
// by the whole walk and start empty. A folder that cannot be resolved or listed is passed over
// without an error.
void collect_project_manifest_paths(const fs::path& folder, ManifestList& out,
                                    std::unordered_set<std::string>& visited,
                                    const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    // Keyed by the resolved path, so a link back to a parent ends the recursion and a folder
    // reachable in two ways is walked once.
    auto canonical = real_path(folder);
    if (!canonical || !visited.insert(canonical->native()).second) return;
    // Checked on the resolved folder, so a link into /proc is caught like /proc itself.
    if (is_pseudo_file_system(*canonical)) return;
    auto names = list_names(folder);
    if (!names) return;

    // Held back until the folder is read to its end, because whether requirements.txt counts
    // depends on what lies beside it.
    ManifestList local;
    for (const auto& name : *names) {
        auto entry = folder / name;
        // Links are followed here. What is no folder is matched by name alone, so a dangling link
        // can be listed; the scan checks for a real file later.
        if (files::is_dir(entry)) {
            // A name that is not UTF-8 cannot be one of the skipped names.
            if (!util::is_valid_utf8(name) || !skipped_scan_folder(name))
                collect_project_manifest_paths(entry, out, visited, stop);
        } else if (auto kind = manifest_kind_of(name)) {
            local.emplace_back(entry, *kind);
        }
    }

    bool has_pyproject = std::ranges::any_of(
        local, [](const auto& m) { return m.second == ProjectManifestKind::PyprojectToml; });
    // Beside a pyproject.toml the requirements file would report the same project twice. Alone it
    // needs an entry file, since such a list also occurs in folders that are no application.
    bool keep_requirements = !has_pyproject && has_python_entrypoint(folder);
    for (auto& manifest : local) {
        if (manifest.second == ProjectManifestKind::RequirementsTxt && !keep_requirements) continue;
        out.push_back(std::move(manifest));
    }
}

ManifestList find_all_project_manifests(const fs::path& root, const std::stop_token& stop) {
    ManifestList walked;
    std::unordered_set<std::string> visited;
    collect_project_manifest_paths(root, walked, visited, stop);

    ManifestList unique;
    // One entry for a real folder and kind, however the path to it was written. If the folder
    // cannot be resolved any more, its path as walked serves as the key.
    std::set<std::pair<std::string, ProjectManifestKind>> seen;
    for (auto& [path, kind] : walked) {
        auto parent = path.parent_path();
        if (parent.empty()) continue;
        auto key = real_path(parent).value_or(parent).native();
        if (seen.emplace(std::move(key), kind).second) unique.emplace_back(std::move(path), kind);
    }
    // readdir gives names in no set order and the walk lists subfolders before their parent's own
    // manifests; sorting settles the order of the answer.
    std::ranges::stable_sort(unique, [](const auto& a, const auto& b) {
        if (path_components_less(a.first, b.first)) return true;
        if (path_components_less(b.first, a.first)) return false;
        return manifest_file_name(a.second) < manifest_file_name(b.second);
    });
    return unique;
}

// None means this manifest gives no project: its folder or the root no longer resolves, or a
// package.json cannot be read as JSON. A Python manifest that cannot be read still gives a
// candidate, named after its folder.
std::optional<ProjectCandidate> build_project_candidate(const fs::path& root,
                                                        const fs::path& manifest,
                                                        ProjectManifestKind kind) {
    auto parent = manifest.parent_path();
    if (parent.empty()) return std::nullopt;
    auto canonical_root = real_path(root);
    auto folder = real_path(parent);
    if (!canonical_root || !folder) return std::nullopt;

    ProjectCandidate candidate;
    // Both sides are resolved first, or a link in either path would make the comparison by
    // components fail.
    candidate.relative_path = relative_path_from_root(*canonical_root, *folder);
    candidate.absolute_path = path_to_utf8_string(*folder);
    candidate.manifest = std::string(manifest_file_name(kind));
    candidate.id = candidate_id(kind, candidate.relative_path);

    // Inspection reads the real folder, not its display text: for a folder whose name is not
    // UTF-8 the two differ, and only the real path finds the project's files.
    if (kind == ProjectManifestKind::PackageJson) {
        auto json = files::read_json(manifest);
        if (!json) return std::nullopt;
        std::optional<std::string> name;
        // Valid JSON that is no object, or has no usable name, still counts as a project and takes
        // the folder's name.
        if (json->is_object()) {
            auto it = json->find("name");
            if (it != json->end() && it->is_string()) {
                auto trimmed = util::trim(it->get_ref<const std::string&>());
                if (!trimmed.empty()) name = std::string(trimmed);
            }
        }
        candidate.name = name.value_or(folder_name_or_app(*folder));
        candidate.scripts = detect_project_scripts(*folder);
    } else {
        // A requirements.txt holds no project name, so the pyproject.toml next to it is asked; if
        // there is none, the folder's name is used.
        auto toml =
            kind == ProjectManifestKind::PyprojectToml ? manifest : *folder / "pyproject.toml";
        candidate.name = python_candidate_name(toml).value_or(folder_name_or_app(*folder));
        candidate.scripts = detect_python_project_scripts(*folder);
    }
    candidate.icon = project::detect_project_icon(*folder);
    return candidate;
}

// A bad root is returned as the error at once. A manifest that cannot be turned into a candidate
// is left out, and the rest of the list stands.
std::expected<std::vector<ProjectCandidate>, std::string> scan_project_candidates(
    std::string_view folder, const std::stop_token& stop) {
    auto root = TRY(canonical_scan_root(folder));
    std::vector<ProjectCandidate> candidates;
    for (const auto& [manifest, kind] : find_all_project_manifests(root, stop)) {
        if (stop.stop_requested()) break;
        // The walk went by name, and the file may have gone since; a pipe or dangling link called
        // "package.json" is dropped here.
        if (!files::is_file(manifest)) continue;
        if (auto candidate = build_project_candidate(root, manifest, kind))
            candidates.push_back(std::move(*candidate));
    }
    // A walk cut short would answer a partial list as if it were all.
    if (stop.stop_requested()) return std::unexpected(std::string("Scan stopped"));
    return candidates;
}

std::expected<std::vector<ProjectCandidate>, std::string> scan_all_project_candidates(
    std::string_view folder, const std::stop_token& stop) {
    return scan_project_candidates(folder, stop);
}

// Slashes go first so that the ".git" behind them is found: "team/shop.git/" becomes
// "team/shop.git", then "team/shop", then "shop". When nothing is left the name is "new-app".
std::string repo_name_from_url(std::string_view url) {
    auto text = util::trim(url);
    while (text.ends_with('/')) text.remove_suffix(1);
    while (text.ends_with(".git")) text.remove_suffix(4);
    auto slash = text.rfind('/');
    if (slash != text.npos) text = text.substr(slash + 1);
    return text.empty() ? "new-app" : std::string(text);
}

// The arguments are checked before anything is created or started, so a refused call leaves the
// disk as it was. Blocks the calling thread until git has ended, been stopped or run out of time.
std::expected<void, std::string> clone_git_repository(std::string_view url, std::string_view target,
                                                      const CloneLimits& limits) {
    // A NUL would cut the text short at the system call and name another folder or repository.
    if (url.find('\0') != url.npos || target.find('\0') != target.npos)
        return std::unexpected(fmt::format("Failed to run git: {}", util::os_error_text(EINVAL)));
    if (auto absolute = util::require_absolute_folder(target); !absolute)
        return std::unexpected(absolute.error());
    fs::path target_path{std::string(target)};
    // Stricter than git, which accepts an existing empty folder.
    if (util::path_exists(target_path))
        return std::unexpected(fmt::format("Target folder already exists: {}", target));
    if (auto parent = target_path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(util::os_error_text(ec));
    }
    // "--" ends git's options: a URL that begins with "-" is still the repository.
    auto ran = run_git({"clone", "--", std::string(url), std::string(target)}, limits);
    // An error here means that git could not be started or waited for; a git that ran and failed
    // is told by its status below.
    if (!ran)
        return std::unexpected(
            fmt::format("Failed to run git: {}", util::os_error_text(ran.error())));
    auto [status, end] = *ran;
    // How it ended is looked at before the status: a killed git would otherwise be reported as a
    // failed clone, with advice about the URL.
    if (end == GitEnd::TimedOut)
        return std::unexpected(
            fmt::format("git clone did not finish within {} seconds", limits.overall.count()));
    if (end == GitEnd::Stopped) return std::unexpected(std::string("git clone was stopped"));
    // The exit code has meaning only after a normal exit, so a git ended by a signal is sorted out
    // first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(
            std::string("git clone failed — check the URL and network connection"));
    return {};
}

// The flag and the kills share one lock with run_git: later clones are refused, and the pids in
// the set are not reaped yet, so none can belong to another process. It does not wait for the
// children; each run_git call reaps its own.
void stop_running_clones() {
    std::lock_guard lock(g_clones_mutex);
    g_clones_stopped = true;
    for (pid_t session : g_clone_sessions) ::kill(-session, SIGKILL);
}

// Clears the flag alone; clones already killed are not brought back.
void allow_clones_again_for_tests() {
    std::lock_guard lock(g_clones_mutex);
    g_clones_stopped = false;
}

}  // namespace project
