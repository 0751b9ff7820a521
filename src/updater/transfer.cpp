/*
 * Runs each updater request as one blocking libcurl transfer, with the body going either into a
 * string or into a file descriptor. Both public functions build their handle through
 * `make_request`, attach a sink and a write callback, then perform the transfer. A callback stops
 * it by returning a short count and leaves the reason in its sink, which is why the sink is read
 * before curl's own result code. Every failure comes back as a readable message in the `expected`
 * error.
 */
#include "updater/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "util/fs.h"
#include "util/spawn.h"

namespace updater {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// The static local runs the global start once, even with several threads calling, and remembers a
// failure: later requests fail too instead of trying again.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// What every updater request shares: https only (redirects too), verification on, time-outs.
[[nodiscard]] std::expected<Curl, std::string> make_request(const std::string& url,
                                                            const TransferOptions& options) {
    if (!curl_ready()) return std::unexpected("the transfer library could not start");
    // Only the literal lower-case prefix passes. This covers the first address; the protocol
    // options below hold curl to https for redirects as well.
    if (url.rfind("https://", 0) != 0) return std::unexpected("not an https address: " + url);
    Curl curl(curl_easy_init());
    if (!curl) return std::unexpected("the transfer library could not start");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    // These two options work as a pair: with the defaults, curl gives up once the speed has stayed
    // under 1024 bytes a second for 60 seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
    // Keeps curl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Answers of 400 and above become CURLE_HTTP_RETURNED_ERROR, so an error page does not arrive
    // as a feed or archive. `transfer_error` relies on this to report the status.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "orvel-launcher-updater");
    return curl;
}

// Picks the most specific text available: HTTP status, then time-out, then the request's error
// buffer. That buffer can be empty, in which case curl's general text for the code is used.
std::string transfer_error(CURL* h, CURLcode code, const char* detail) {
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return fmt::format("the update server answered HTTP {}", status);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) return "the update server did not answer in time";
    if (detail && *detail) return fmt::format("the update transfer failed: {}", detail);
    return fmt::format("the update transfer failed: {}", curl_easy_strerror(code));
}

struct TextSink {
    std::string body;
    std::size_t max_bytes;
    bool too_large = false;
};

std::size_t write_text(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    std::size_t n = size * count;
    // Checked before appending, so `body` never grows past the limit. Returning 0 for a non-empty
    // chunk makes curl abort the transfer.
    if (sink->body.size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// State for one download, living on the caller's stack during the transfer. It borrows the handle,
// descriptor and progress callbacks, and `progress` must not be null, though either callback in it
// may be empty.
struct FileSink {
    CURL* handle;
    int fd;
    std::uint64_t written = 0;
    std::uint64_t max_bytes;
    const DownloadProgress* progress;
    bool started = false;
    bool too_large = false;
    int write_errno = 0;
    std::optional<std::uint64_t> content_length = std::nullopt;

    // Reports the start at most once. It runs on the first body chunk, when the headers are
    // already in; curl gives -1 for an unknown length, which leaves `content_length` empty.
    void start() {
        if (started) return;
        started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) content_length = static_cast<std::uint64_t>(length);
        if (progress->started) progress->started(content_length);
    }
};

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    std::size_t n = size * count;
    sink->start();
    if (sink->written + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    std::size_t done = 0;
    // A write may take only part of the chunk or be interrupted, so the loop goes on from `done`
    // until all `n` bytes are in the file.
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            sink->write_errno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    // Counted only after the whole chunk is written, so this total can be compared with the
    // announced length.
    sink->written += n;
    if (sink->progress->chunk) sink->progress->chunk(n);
    return n;
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                   const TransferOptions& options,
                                                   std::size_t max_bytes) {
    auto curl = make_request(url, options);
    if (!curl) return std::unexpected(curl.error());
    CURL* h = curl->get();
    TextSink sink{.body = {}, .max_bytes = max_bytes};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, options.feed_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(h);
    // An oversized body also makes curl report a write error, so this test must come first to give
    // the real cause.
    if (sink.too_large) return std::unexpected("the release feed is too large");
    if (code != CURLE_OK) return std::unexpected(transfer_error(h, code, detail));
    return std::move(sink.body);
}

std::expected<void, std::string> download_to_file(const std::string& url,
                                                  const std::filesystem::path& file,
                                                  const TransferOptions& options,
                                                  std::uint64_t max_bytes,
                                                  const DownloadProgress& progress) {
    auto curl = make_request(url, options);
    if (!curl) return std::unexpected(curl.error());
    CURL* h = curl->get();
    // O_NOFOLLOW refuses a symlink as the last part of the path, and mode 0600 applies only when
    // the file is newly created.
    util::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return std::unexpected("cannot write the download: " + util::os_error_text(errno));
    FileSink sink{.handle = h, .fd = fd.get(), .max_bytes = max_bytes, .progress = &progress};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, options.download_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_file);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(h);
    if (sink.too_large) return std::unexpected("the update is larger than allowed");
    if (sink.write_errno)
        return std::unexpected("cannot write the download: " +
                               util::os_error_text(sink.write_errno));
    if (code != CURLE_OK) return std::unexpected(transfer_error(h, code, detail));
    sink.start();  // an empty body still reports its start
    // Without an announced length there is nothing to compare, and curl's success alone decides.
    if (sink.content_length && *sink.content_length != sink.written)
        return std::unexpected("the update's download is incomplete");
    // Makes the data reach the disk before success is reported; a delayed write error can surface
    // here.
    if (::fsync(fd.get()) != 0)
        return std::unexpected("cannot write the download: " + util::os_error_text(errno));
    return {};
}

}  // namespace updater
