// File helpers: whole-file reads, writes that can never leave a torn file, and the error text the
// rest of the program shows for a failed file operation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace util {

// "{description} (os error {code})": the form in which file errors reach the page and the logs.
[[nodiscard]] std::string os_error_text(int code);
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

// The whole file, or the error text; a file of over `max_bytes` is refused.
[[nodiscard]] std::expected<std::string, std::string> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{1} << 30);

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`: a reader (or a crash) sees either the old content or the new, never a mix.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view bytes);
// The same with the new file's permission bits fixed from its creation on (never wider, not even
// for a moment): for files that hold a secret.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view bytes,
                                                                 unsigned mode);

// The user's home directory: $HOME when set and not empty, else the user database.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// True when something exists at the path, symbolic links followed.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace util
