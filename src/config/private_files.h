// How the configuration folder's files reach the disk: private to their owner (files 0600, the
// folder 0700), replaced atomically, and an unreadable file kept aside instead of overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// Writes the whole file atomically with mode 0600, after making its folder 0700. A symbolic
// link at the path is written through to its target. A file there that this user cannot read
// is never replaced: the write answers why it cannot be read.
[[nodiscard]] std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// The operating system's error text when a regular file is at `path` (links followed) but this
// user cannot read it (another owner's file, a failing disk); none when it reads, is missing, or
// is no regular file. Such a file may hold the user's newest data and cannot be kept aside by
// copying it, so it is never replaced or renamed over.
[[nodiscard]] std::optional<std::string> unreadable_file_error(const std::filesystem::path& path);

// How many copies of unreadable files are kept beside the file; older ones are removed.
inline constexpr std::size_t kMaxUnreadableCopies = 3;

// Copies the regular file at `path` (links followed) to "{name}.unreadable-{local time}" beside
// it, or moves anything else there (a FIFO, a folder), and answers that path; none when nothing
// was there or it could not be kept. Only the newest few copies stay.
[[nodiscard]] std::optional<std::filesystem::path> keep_unreadable_aside(
    const std::filesystem::path& path);

// Where the store's notices for the user go. Notices sent before a sink is installed wait and
// are delivered when it is.
void set_notice_sink(std::function<void(std::string)> sink);
void send_notice(std::string body);

}  // namespace config
