// How project inspection reads a project folder: only regular files (links followed), never
// blocking on a pipe or device, never more than a few megabytes, and only UTF-8 text. A file that
// fails any of these counts as absent, which is what every inspection rule falls back on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace project::files {

// Project manifests are small; anything larger is not one we can use.
inline constexpr std::size_t kMaxProjectFileBytes = std::size_t{8} << 20;

[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path);

// The file parsed as JSON (duplicate keys: the last one counts), or none.
[[nodiscard]] std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// The byte length of the Unicode white-space character that starts at `at`, or 0.
[[nodiscard]] std::size_t space_length_at(std::string_view text, std::size_t at);

// Symbolic links followed; any error is a no.
[[nodiscard]] bool is_file(const std::filesystem::path& path);
[[nodiscard]] bool is_dir(const std::filesystem::path& path);

[[nodiscard]] inline bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// Lines split at line feeds, with a carriage return before the feed dropped.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
    while (true) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace project::files
