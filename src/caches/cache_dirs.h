// The folders of a project that can be deleted and rebuilt (a dev server's cache, a build's output,
// installed packages, a virtual environment): which they are per mode, how big they are, and their
// deletion, which never leaves the project and never follows a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/dev_server_rules.h"
#include "util/codec.h"

namespace caches {

// Relative folder paths, "/"-separated; a list built by `push_cache_dir` holds no duplicate and no
// folder together with a folder inside it.
using FolderList = std::vector<std::string>;

void push_cache_dir(FolderList& list, std::string_view folder);

// What decides a mode's folders, gathered from the project's files; `cache_dirs_for` reads only
// this, so the table can be checked without a project on disk.
struct CacheDirFacts {
    project::DevServerKind kind = project::DevServerKind::Generic;  // of the run body
    bool next_project = false;    // prod: a Next.js project (scripts or next.config.*)
    bool static_export = false;   // prod Next.js: the configuration asks for a static export
    bool opennext_build = false;  // the build body runs OpenNext
};
[[nodiscard]] FolderList cache_dirs_for(std::string_view mode, const CacheDirFacts& facts);

[[nodiscard]] FolderList cache_dirs_for_mode(const std::string& project_folder,
                                             std::string_view mode, const std::string& run_command,
                                             const std::string& build_command);
[[nodiscard]] FolderList clearable_cache_dirs_for_mode(const std::string& project_folder,
                                                       std::string_view mode,
                                                       const std::string& run_command,
                                                       const std::string& build_command);

// Apparent size of every regular file below the path; links count 0 and are never followed;
// whatever cannot be read counts 0.
[[nodiscard]] std::uint64_t dir_size_bytes(const std::filesystem::path& path);
// The same for several paths in one parallel walk; answers one size per path, in order.
[[nodiscard]] std::vector<std::uint64_t> dir_sizes_bytes(
    const std::vector<std::filesystem::path>& paths);

[[nodiscard]] std::uint64_t project_cache_size_for_mode(const std::string& project_folder,
                                                        std::string_view mode,
                                                        const std::string& run_command,
                                                        const std::string& build_command);
[[nodiscard]] FolderList total_cache_dirs(const std::string& project_folder,
                                          const std::string& dev_command,
                                          const std::string& build_command,
                                          const std::string& start_command);
[[nodiscard]] std::uint64_t project_total_cache_size(const std::string& project_folder,
                                                     const std::string& dev_command,
                                                     const std::string& build_command,
                                                     const std::string& start_command);

// Called with the display path of a folder about to be removed, its position from 1, the total.
using CacheClearProgress =
    std::function<void(const std::string& path, std::size_t index, std::size_t total)>;

// Removes the selected (or, without a selection, all) existing clearable folders of the mode and
// answers the relative folders removed; stops at the first failure with its text.
[[nodiscard]] std::expected<FolderList, std::string> clear_project_cache_dirs(
    const std::string& project_folder, std::string_view mode, const std::string& run_command,
    const std::string& build_command, const std::optional<std::vector<std::string>>& selection,
    const CacheClearProgress& progress);

// The removal step alone, against an explicit clearable list.
[[nodiscard]] std::expected<FolderList, std::string> clear_cache_dirs_from(
    const std::string& project_folder, const FolderList& clearable,
    const std::optional<std::vector<std::string>>& selection, const CacheClearProgress& progress);

// One existing folder of a list, as the page sees it.
struct CacheDirEntry {
    std::string rel_path;
    std::string path;
    std::uint64_t bytes = 0;
};

// None when the joined path does not exist (links followed); else the entry, measured now.
[[nodiscard]] std::optional<CacheDirEntry> cache_dir_entry_for(const std::string& project_folder,
                                                               const std::string& rel_path);
// The existing folders of a list, in list order, measured in one walk.
[[nodiscard]] std::vector<CacheDirEntry> cache_dir_entries_for(const std::string& project_folder,
                                                               const FolderList& folders);

}  // namespace caches

template <>
struct util::RecordInfo<caches::CacheDirEntry> {
    static constexpr std::string_view name = "CacheDirEntry";
    static constexpr auto fields() {
        return std::tuple{field("relPath", &caches::CacheDirEntry::rel_path, kRequired),
                          field("path", &caches::CacheDirEntry::path, kRequired),
                          field("bytes", &caches::CacheDirEntry::bytes, kRequired)};
    }
};
