// Project icon detection: finds the image a project folder uses as its own icon or logo. Four
// stages, cheapest first (well-known paths, package.json keys, HTML link tags, a bounded scored
// walk); the first that finds an image answers. Detection never fails: what cannot be read is
// passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// "file:" followed by the canonical path of the image, or none.
[[nodiscard]] std::optional<std::string> detect_project_icon(const std::filesystem::path& folder);

// An existing regular file (links followed) with an image extension, compared ASCII-lowercased.
[[nodiscard]] bool is_image_file(const std::filesystem::path& path);

// "file:" + the canonical path as text (the path unchanged when it cannot be resolved), with
// bytes that are not UTF-8 replaced.
[[nodiscard]] std::string file_icon_value(const std::filesystem::path& path);

// The file name without its last extension, ASCII-lowercased; none without a name or when the
// stem is not UTF-8.
[[nodiscard]] std::optional<std::string> file_stem_lower(const std::filesystem::path& path);

// Whether a lowercased stem looks like an icon's name (and has no disqualifying word).
[[nodiscard]] bool is_icon_like_stem(std::string_view stem);

// 0 for the folders icons usually live in, 1 for source and platform folders, 2 for the rest.
[[nodiscard]] int icon_folder_priority(std::string_view name);

struct IconCandidate {
    std::int32_t score = 0;
    std::filesystem::path path;
};

// The bounded walk of the last stage; `counter` and `candidates` are shared by the whole walk.
void walk_icon_candidates(const std::filesystem::path& folder, const std::filesystem::path& root,
                          unsigned depth, std::uint32_t& counter,
                          std::vector<IconCandidate>& candidates);

[[nodiscard]] std::int32_t score_icon_candidate(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

// The icon targets of an HTML text's link tags, in document order, as written (no resolving).
[[nodiscard]] std::vector<std::string> html_icon_link_targets(std::string_view html);

}  // namespace project
