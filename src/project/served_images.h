// Which local files the page may read through the local-file scheme: image files only, and only
// those the configuration's icons name or that icon detection or the open dialog handed out in
// this run. Anything else on the disk (keys, configuration, other people's files) stays unread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace project {

// Records a file this run handed to the page (a detected icon, a file chosen in the dialog).
void remember_served_image(const std::filesystem::path& path);

// Whether `path` may be served: an existing image file that one of `config_icons` ("file:"
// values or plain absolute paths) names, or that was remembered; links are resolved first.
[[nodiscard]] bool may_serve_image(std::string_view path,
                                   const std::vector<std::string>& config_icons);

}  // namespace project
