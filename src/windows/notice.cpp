/*
 * Finds the icon file by trying base folders in turn: the resource folder, then "Resources" beside
 * the executable's folder, then the project folder. The first regular file ends the search, and
 * the result is empty when no base has one. A separate helper turns a path into text.
 */
#include "windows/notice.h"

#include <array>
#include <string_view>
#include <system_error>

#include "util/text.h"

namespace windows {
namespace {

// The order is the preference: an earlier name wins even when later ones exist too.
constexpr std::array<std::string_view, 6> kBundleCandidates = {
    "icons/128x128.png", "128x128.png", "icon.png",
    "icons/icon.png",    "icon.icns",   "icons/icon.icns"};
constexpr std::array<std::string_view, 3> kProjectCandidates = {
    "icons/128x128.png", "icons/icon.png", "icons/icon.icns"};

template <std::size_t N>
std::optional<std::filesystem::path> first_file(const std::filesystem::path& base,
                                                const std::array<std::string_view, N>& names) {
    for (auto name : names) {
        std::filesystem::path candidate = base / name;
        std::error_code ec;
        // With the error_code overload, a file that is missing or cannot be examined counts as not
        // found instead of throwing.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// A path's parent, or none at the root or for a bare name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    // The parent_path of "/" is "/" itself, so without this check the root would pass as its own
    // parent.
    if (!path.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

}  // namespace

std::optional<std::filesystem::path> resolve_orvel_icon_path(const IconBases& bases) {
    if (bases.resource_dir) {
        if (auto found = first_file(*bases.resource_dir, kBundleCandidates)) return found;
    }
    if (bases.executable) {
        if (auto folder = parent_of(*bases.executable)) {
            // For /opt/x/bin/app the folder is /opt/x/bin and the place searched is
            // /opt/x/Resources.
            if (auto grandparent = parent_of(*folder)) {
                if (auto found = first_file(*grandparent / "Resources", kBundleCandidates))
                    return found;
            }
        }
    }
    return first_file(bases.project_dir, kProjectCandidates);
}

std::string icon_path_text(const std::filesystem::path& path) {
    // A native path is plain bytes and need not be UTF-8; bad bytes come out as U+FFFD, so such a
    // text may no longer name the file.
    return util::utf8_lossy(path.native());
}

}  // namespace windows
