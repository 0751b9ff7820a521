/*
 * Brings back apps missing from the configuration by pairing their recorded cache sizes with
 * measured projects. A load calls recover_missing_apps, which reads the size file, collects the
 * lost ids, and stops early if the same inputs failed before. Otherwise it scans the roots, keeps
 * unregistered projects with all three scripts, measures them, and appends an entry for each pair
 * match_lost_apps accepts. Saving is left to the load that called it. Both globals rely on the
 * configuration lock being held by the caller.
 */
#include "apps/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "apps/registry.h"
#include "caches/cache_dirs.h"
#include "config/store.h"
#include "project/icons.h"
#include "project/project.h"
#include "project/scan.h"
#include "util/codec.h"
#include "util/fs.h"

namespace apps {

using config::canonical_project_path;
using config::lock_config;
using config::set_lost_app_recovery;
using config::storage_dir;

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kHintVersion = 3;
// Stands for "one size is unknown": such a pair loses to a pair of known sizes but can still be
// chosen when nothing closer is left.
constexpr std::uint64_t kMaxDistance = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kProjectRoots[] = {"Projects/productions", "Projects/pilots"};

// The fingerprint of the last run that left lost ids unmatched. Only read and written inside
// `load_config`, which holds the configuration write lock: that lock guards it.
std::optional<std::string> g_failed_run;

// The cache-sizes file as last decoded, with its text: the configuration is loaded at every
// refresh of the page, while the file changes only when sizes are measured again, and decoding
// it was most of a load with many apps. Guarded, like g_failed_run, by the configuration lock.
struct DecodedHint {
    std::string text;
    std::shared_ptr<const CacheSizesRecoveryHint> hint;  // null: the text does not decode
};
std::optional<DecodedHint> g_decoded_hint;

// Keyed by the whole text, so an edit of the file is noticed without looking at its time. A text
// that fails to decode is remembered as well, and not tried again. The shared pointer keeps a
// caller's hint alive when a later text replaces the remembered one.
std::shared_ptr<const CacheSizesRecoveryHint> decoded_hint(std::string_view text) {
    if (!g_decoded_hint || g_decoded_hint->text != text) {
        auto hint = util::decode_json_text<CacheSizesRecoveryHint>(text);
        g_decoded_hint = DecodedHint{
            std::string(text),
            hint ? std::make_shared<const CacheSizesRecoveryHint>(std::move(*hint)) : nullptr};
    }
    return g_decoded_hint->hint;
}

std::uint64_t distance(std::uint64_t b, std::uint64_t c) {
    // Zero means no size is known: 0 against 0 gives 0, 0 against 500 gives the maximum, and 500
    // against 300 gives 200.
    if (b == 0) return c == 0 ? 0 : kMaxDistance;
    if (c == 0) return kMaxDistance;
    return b > c ? b - c : c - b;
}

bool acceptable(std::uint64_t b, std::uint64_t c) {
    // The gap may be at most a third of the larger size: 900 with 600 passes (300 against 300),
    // 900 with 599 does not. An unknown size on either side rules nothing out.
    if (b == 0 || c == 0) return true;
    return (b > c ? b - c : c - b) <= std::max(b, c) / 3;
}

// What a run depends on besides the project files below the roots: the hint's text, the
// configured ids and folders, and each root's identity and modification time (a project added
// or removed directly under a root changes it).
std::string run_fingerprint(const std::string& hint_text, const std::vector<std::string>& known_ids,
                            const std::unordered_set<std::string>& known_folders,
                            const std::vector<fs::path>& roots) {
    // Sorted because the set has no fixed order, and so that reordering the apps does not look
    // like a new situation and cause a rescan.
    std::vector<std::string> folders(known_folders.begin(), known_folders.end());
    std::ranges::sort(folders);
    auto ids = known_ids;
    std::ranges::sort(ids);
    std::string out = hint_text;
    out += '\0';
    // The zero byte after each id keeps "ab", "c" distinct from "a", "bc".
    for (const auto& id : ids) out += id + '\0';
    out += '\0';
    for (const auto& folder : folders) out += folder + '\0';
    for (const auto& root : roots) {
        struct stat st {};
        // A missing root leaves a mark of its own, so creating it later changes the fingerprint
        // and allows a new run.
        if (::stat(root.c_str(), &st) == 0)
            out += fmt::format("{}:{}:{}.{}\n", st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                               st.st_mtim.tv_nsec);
        else
            out += "-\n";
    }
    return out;
}

template <class T>
std::vector<std::size_t> largest_first(const std::vector<T>& items) {
    // Sorts positions rather than items, so that the pairs can refer to the caller's lists. Sizes
    // 5, 9, 5 give 1, 0, 2.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(
        order, [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });
    return order;
}

}  // namespace

std::uint64_t cache_total_for_app(const CacheSizesRecoveryHint& hint, std::string_view app_id) {
    auto it = hint.per_app.find(fmt::format("{}:total", app_id));
    return it == hint.per_app.end() ? 0 : it->second;
}

// Greedy: each lost entry, largest first, takes the closest project still free, and no earlier
// choice is revised. On equal distance the larger project wins, as it is looked at first: a lost
// size of 600 takes 700 over 500.
std::vector<std::pair<std::size_t, std::size_t>> match_lost_apps(
    const std::vector<LostEntry>& lost, const std::vector<ScoredProject>& projects) {
    auto lost_order = largest_first(lost);
    auto project_order = largest_first(projects);
    std::vector<bool> claimed(projects.size(), false);
    std::unordered_set<std::string_view> claimed_folders;
    std::vector<std::pair<std::size_t, std::size_t>> accepted;
    for (auto l : lost_order) {
        std::optional<std::size_t> best;
        std::uint64_t best_distance = 0;
        for (auto p : project_order) {
            // The folder is checked as well as the position, because the same folder may be
            // offered twice and must not become two apps.
            if (claimed[p] || claimed_folders.contains(projects[p].folder)) continue;
            auto d = distance(lost[l].size, projects[p].size);
            if (!best || d < best_distance) {
                best = p;
                best_distance = d;
            }
        }
        // Only the closest project is tried. A lost size of 900 facing projects of 100 and 0 picks
        // 100, is refused, and stays unmatched; the project remains free for later entries.
        if (!best || !acceptable(lost[l].size, projects[*best].size)) continue;
        claimed[*best] = true;
        claimed_folders.insert(projects[*best].folder);
        accepted.emplace_back(l, *best);
    }
    return accepted;
}

AppEntry rebuilt_app(const std::string& id, const ScoredProject& project) {
    AppEntry app;
    // Keeping the old id lets the sizes recorded under it apply to the rebuilt app.
    app.id = id;
    app.name = project.name;
    app.subfolder = project.folder;
    app.icon = project.icon;
    if (!app.icon) app.icon = project::detect_project_icon(project.folder);
    if (!app.icon) app.icon = std::string(kDefaultAppIcon);
    app.auto_port = true;
    app.dev_command = project.dev_command;
    app.build_command = project.build_command;
    app.start_command = project.start_command;
    app.cursor_project_path = project.folder;
    return app;
}

bool recover_missing_apps(LauncherConfig& config) {
    auto hint_text = util::read_file(storage_dir() / "cache-sizes.json");
    if (!hint_text) return false;
    auto hint = decoded_hint(*hint_text);
    if (!hint || hint->version != kHintVersion || hint->app_ids.empty()) return false;

    std::vector<std::string> known_ids;
    for (const auto& app : config.apps) known_ids.push_back(app.id);
    // These views point into known_ids, which must not change from here on. Those in lost_seen
    // point into the hint, kept alive by the shared pointer.
    std::unordered_set<std::string_view> known(known_ids.begin(), known_ids.end());
    std::vector<LostEntry> lost;
    std::unordered_set<std::string_view> lost_seen;
    for (const auto& id : hint->app_ids) {
        // An id listed twice is one lost app, not two apps with one id.
        if (known.contains(id) || !lost_seen.insert(id).second) continue;
        lost.push_back({id, cache_total_for_app(*hint, id)});
    }
    if (lost.empty()) return false;

    auto home = util::home_dir();
    if (!home) return false;
    std::vector<fs::path> roots;
    for (auto root : kProjectRoots) roots.push_back(*home / root);

    std::unordered_set<std::string> known_folders;
    for (const auto& app : config.apps) known_folders.insert(canonical_project_path(app.subfolder));
    auto fingerprint = run_fingerprint(*hint_text, known_ids, known_folders, roots);
    // Checked before the scans, since scanning and measuring the projects is the costly part this
    // memo avoids.
    if (g_failed_run == fingerprint) return false;

    std::vector<project::ProjectCandidate> candidates;
    for (const auto& root : roots) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (auto found = project::scan_all_project_candidates(root.string()))
            std::ranges::move(*found, std::back_inserter(candidates));
    }

    std::vector<ScoredProject> scored;
    for (auto& candidate : candidates) {
        auto scripts = project::detect_project_scripts(candidate.absolute_path);
        if (scripts.dev.empty() || scripts.build.empty() || scripts.start.empty()) continue;
        // Compared in canonical form so that another spelling of a registered folder does not pass
        // as a new project. Measuring comes after this filter, so registered projects cost no size
        // scan.
        if (known_folders.contains(canonical_project_path(candidate.absolute_path))) continue;
        ScoredProject project{candidate.absolute_path,
                              candidate.name,
                              scripts.dev.front(),
                              scripts.build.front(),
                              scripts.start.front(),
                              candidate.icon,
                              0};
        project.size = caches::project_total_cache_size(
            project.folder, project.dev_command, project.build_command, project.start_command);
        scored.push_back(std::move(project));
    }

    auto accepted = match_lost_apps(lost, scored);
    for (const auto& [l, p] : accepted) config.apps.push_back(rebuilt_app(lost[l].id, scored[p]));
    if (accepted.size() < lost.size()) {
        // Remember the inputs as they will stand after this load has saved what it rebuilt.
        std::vector<std::string> ids_after;
        for (const auto& app : config.apps) ids_after.push_back(app.id);
        std::unordered_set<std::string> folders_after = known_folders;
        for (const auto& [l, p] : accepted)
            folders_after.insert(canonical_project_path(scored[p].folder));
        // If the rebuilt apps are not saved after all, the next load has fewer ids, the
        // fingerprint differs, and the run is repeated.
        g_failed_run = run_fingerprint(*hint_text, ids_after, folders_after, roots);
    } else {
        g_failed_run.reset();
    }
    return !accepted.empty();
}

void install_lost_app_recovery() {
    set_lost_app_recovery([](LauncherConfig& config) { return recover_missing_apps(config); });
}

// The decoded hint can stay: it is compared with the file's text at each use, whichever home
// directory that came from.
void reset_lost_app_recovery_memo_for_tests() {
    auto guard = lock_config();
    g_failed_run.reset();
}

}  // namespace apps
