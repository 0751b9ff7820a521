// Unpacks a verified gzip tar archive into an empty staging folder, refusing every entry that
// could write outside it: absolute paths, "..", links that leave the folder, hard links, device
// files, and entries over the size limits. Writes are relative to the staging folder's
// descriptor and never follow a link, so an earlier entry cannot redirect a later one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace updater {

struct UnpackLimits {
    std::uint64_t max_entry_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
    std::size_t max_entries = 20000;
};

enum class EntryKind { File, Directory, Symlink };

struct UnpackedEntry {
    std::string path;  // relative, "/"-separated, no "." or ".." parts
    EntryKind kind;
};

[[nodiscard]] std::expected<std::vector<UnpackedEntry>, std::string> unpack_archive(
    const std::filesystem::path& archive, const std::filesystem::path& staging,
    const UnpackLimits& limits = {});

}  // namespace updater
