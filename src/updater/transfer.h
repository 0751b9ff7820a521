// HTTPS transfers for the updater: the feed into memory, the archive into a file, with the
// progress the page shows. Certificates are always verified; which authorities are trusted is
// the system's store unless `TransferOptions::ca_file` names another (the tests' own CA).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace updater {

struct TransferOptions {
    // Extra trust for tests: a PEM bundle used instead of the system store. Never set from
    // anything the page sends.
    std::optional<std::filesystem::path> ca_file;
    long connect_timeout_seconds = 20;
    // A transfer slower than this many bytes a second for `stall_seconds` counts as stalled. A
    // server that trickles a few bytes now and then must not hold a download open for ever.
    long low_speed_bytes_per_second = 1024;
    long stall_seconds = 60;
    // The whole feed request, headers and body.
    long feed_timeout_seconds = 55;
    // The whole archive download: a bound for a transfer just fast enough never to stall.
    long download_timeout_seconds = 60 * 60;
};

struct DownloadProgress {
    // Called once when the answer's headers are in: its content length, when the server gave one.
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    // Called per chunk written to the file.
    std::function<void(std::size_t chunk_length)> chunk;
};

// GET over https; anything but a 200 answer, a body over `max_bytes`, or a time-out fails.
[[nodiscard]] std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                                 const TransferOptions& options,
                                                                 std::size_t max_bytes);

// GET over https into `file` (created or truncated). A body shorter than its announced length,
// over `max_bytes`, stalling, or taking longer than the download's bound fails.
[[nodiscard]] std::expected<void, std::string> download_to_file(const std::string& url,
                                                                const std::filesystem::path& file,
                                                                const TransferOptions& options,
                                                                std::uint64_t max_bytes,
                                                                const DownloadProgress& progress);

}  // namespace updater
