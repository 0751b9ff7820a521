// What the desktop notifier needs decided without a display: the icon file of the notices and
// whether a notice's outcome runs its action.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace windows {

struct IconBases {
    std::optional<std::filesystem::path> resource_dir;  // the installed data folder, if any
    std::optional<std::filesystem::path> executable;    // the running program's path
    std::filesystem::path project_dir;                  // the build-time folder holding icons/
};

// The first existing regular file of: the resource folder's candidates, then those of the folder
// "Resources" beside the executable's folder, then the project folder's; none when no file exists.
// Looked up afresh for every notice.
[[nodiscard]] std::optional<std::filesystem::path> resolve_orvel_icon_path(const IconBases& bases);
// The path as text for the notification server, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string icon_path_text(const std::filesystem::path& path);

// How a notice with an action button ended.
enum class NoticeOutcome { ActionPressed, Clicked, Closed, Replied, Gone, Error };
// Only the action button runs the action.
[[nodiscard]] constexpr bool runs_action(NoticeOutcome outcome) {
    return outcome == NoticeOutcome::ActionPressed;
}

}  // namespace windows
