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

// The whole file, or the error text; a file of over `max_bytes` is refused, and so is anything
// that is not a regular file (a FIFO or a device never blocks the call).
[[nodiscard]] std::expected<std::string, std::string> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{1} << 30);

// Why a read failed: the operating system's error number, or 0 when the file was there but the
// reader refused it (not a regular file, over the size bound); `text` as read_file answers it.
struct ReadFailure {
    int code = 0;
    std::string text;
};
[[nodiscard]] std::expected<std::string, ReadFailure> read_file_or_failure(
    const std::filesystem::path& path, std::size_t max_bytes = std::size_t{1} << 30);

// Writes `bytes` to a temporary file beside the file `path` names (through symbolic links),
// flushes it to disk and renames it over that file: a reader (or a crash) sees either the old
// content or the new, never a mix. With `mode` the file gets exactly that mode; without it, the
// mode of the file replaced.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path, std::string_view bytes,
    std::optional<unsigned> mode = std::nullopt);

// The file a chain of symbolic links at `path` ends in (the path itself when it is no link).
[[nodiscard]] std::filesystem::path resolve_link_target(const std::filesystem::path& path);

// Removes the temp files `write_file_atomic` left in `dir` when a writer died before its
// rename; those of a process still running are left alone.
void remove_stale_temp_files(const std::filesystem::path& dir);

// Creates the folder when missing and makes it accessible to its owner only.
[[nodiscard]] std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Project folders name where the program deletes, runs and scans; a relative one would
// silently mean "below whatever folder the program happens to run in". The error names it.
[[nodiscard]] std::expected<void, std::string> require_absolute_folder(std::string_view folder);

// The user's home directory: $HOME when set and not empty, else the user database.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// True when something exists at the path, symbolic links followed.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace util
