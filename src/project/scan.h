// Finding projects under a folder, and making a project by cloning a git repository.
//
// The scan walks the whole tree below the folder (hidden and generated folders left out, every
// real folder listed once however links lead to it) and describes each manifest it finds as a
// `ProjectCandidate`. The clone runs git directly, never through a shell, and cannot wait for a
// password: it has no terminal and no standard input.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "project/project.h"
#include "util/json.h"

namespace project {

enum class ProjectManifestKind { PackageJson, PyprojectToml, RequirementsTxt };

// "package.json", "pyproject.toml", "requirements.txt".
[[nodiscard]] std::string_view manifest_file_name(ProjectManifestKind kind);

struct ProjectCandidate {
    std::string id;
    std::string name;
    std::string relative_path;
    std::string absolute_path;
    std::string manifest;
    ProjectScripts scripts;
    std::optional<std::string> icon;
    bool operator==(const ProjectCandidate&) const = default;
};

[[nodiscard]] util::Json to_json(const ProjectCandidate& candidate);
[[nodiscard]] util::Json to_json(const std::vector<ProjectCandidate>& candidates);

// The scan behind `scan_projects` and behind `scan_folder_projects` and lost-app recovery: the
// same walk, the same answer. A stop asked for (the program quitting) ends the walk early and
// answers "Scan stopped".
[[nodiscard]] std::expected<std::vector<ProjectCandidate>, std::string> scan_project_candidates(
    std::string_view folder, const std::stop_token& stop = {});
[[nodiscard]] std::expected<std::vector<ProjectCandidate>, std::string> scan_all_project_candidates(
    std::string_view folder, const std::stop_token& stop = {});

[[nodiscard]] std::expected<std::filesystem::path, std::string> canonical_scan_root(
    std::string_view folder);

using ManifestList = std::vector<std::pair<std::filesystem::path, ProjectManifestKind>>;

// Every manifest below the root, one per (folder, kind), sorted by path component by component.
[[nodiscard]] ManifestList find_all_project_manifests(const std::filesystem::path& root,
                                                      const std::stop_token& stop = {});

void collect_project_manifest_paths(const std::filesystem::path& folder, ManifestList& out,
                                    std::unordered_set<std::string>& visited,
                                    const std::stop_token& stop = {});

[[nodiscard]] std::optional<ProjectCandidate> build_project_candidate(
    const std::filesystem::path& root, const std::filesystem::path& manifest,
    ProjectManifestKind kind);

// "/"-separated text of `path` below `root`, "." for the root itself, the whole path when it does
// not lie below the root.
[[nodiscard]] std::string relative_path_from_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);
// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_to_utf8_string(const std::filesystem::path& path);

// A folder name for a repository URL: 'org/repo.git' gives "repo"; "new-app" when nothing is left.
[[nodiscard]] std::string repo_name_from_url(std::string_view url);

// How long a clone may take: git aborts a transfer slower than the low-speed limit for the
// low-speed time; past the overall bound the clone's session is killed.
struct CloneLimits {
    unsigned low_speed_bytes_per_second = 1000;
    std::chrono::seconds low_speed_time{60};
    std::chrono::seconds overall{30 * 60};
};

// `git clone -- {url} {target}`, waited for. Refuses an existing target before git runs.
[[nodiscard]] std::expected<void, std::string> clone_git_repository(std::string_view url,
                                                                    std::string_view target,
                                                                    const CloneLimits& limits = {});

// Kills the sessions of the clones running now and refuses new ones: the program is quitting.
void stop_running_clones();
void allow_clones_again_for_tests();

}  // namespace project
