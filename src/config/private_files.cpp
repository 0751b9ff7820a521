#include "config/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/spawn.h"

namespace config {

namespace fs = std::filesystem;

namespace {

std::mutex g_notice_mutex;
std::function<void(std::string)> g_notice_sink;
std::vector<std::string> g_pending_notices;

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

void prune_unreadable_copies(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> copies;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
    if (copies.size() <= kMaxUnreadableCopies) return;
    // The stamp sorts by time; a same-second suffix sorts after its plain name.
    std::ranges::sort(copies);
    for (std::size_t i = 0; i + kMaxUnreadableCopies < copies.size(); ++i)
        fs::remove(copies[i], ec);
}

}  // namespace

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
    if (auto refused = unreadable_file_error(path)) return std::unexpected(*refused);
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = util::ensure_private_dir(parent); !made) return made;
    }
    return util::write_file_atomic(path, bytes, 0600);
}

std::optional<std::string> unreadable_file_error(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing there (a link to nothing included) is nothing to lose; anything else may be.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        return util::os_error_text(errno);
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? std::nullopt : std::optional(util::os_error_text(errno));
    // Opening is not enough: a failing disk answers only the read (EIO).
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return std::nullopt;
        if (n < 0 && errno != EINTR) return util::os_error_text(errno);
    }
}

std::optional<fs::path> keep_unreadable_aside(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    auto dir = path.parent_path();
    std::string prefix = path.filename().string() + ".unreadable-";
    // Within one second the copies are numbered after those already there, so that the names
    // keep sorting in the order the copies were made.
    auto stamp = prefix + local_time_stamp();
    std::size_t same_second = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(stamp)) ++same_second;
    auto numbered = [&](std::size_t n) {
        return n == 0 ? dir / stamp : dir / fmt::format("{}-{:03}", stamp, n);
    };
    auto n = same_second;
    struct stat taken {};
    while (::lstat(numbered(n).c_str(), &taken) == 0 && n < same_second + 1000) ++n;
    fs::path aside = numbered(n);

    struct stat target_st {};
    // A link to nothing holds nothing to keep; the save then creates the file it names.
    if (::stat(path.c_str(), &target_st) != 0) return std::nullopt;
    if (S_ISREG(target_st.st_mode)) {
        // A copy: the file (or the link to it) stays where it is until the save replaces it.
        auto bytes = util::read_file(path);
        if (!bytes || !util::write_file_atomic(aside, *bytes, 0600)) return std::nullopt;
    } else if (::rename(path.c_str(), aside.c_str()) != 0) {
        // Not a file (a FIFO, a folder, a dangling link): moved out of the way as it is.
        return std::nullopt;
    }
    prune_unreadable_copies(dir, prefix);
    return aside;
}

void set_notice_sink(std::function<void(std::string)> sink) {
    std::vector<std::string> pending;
    {
        std::lock_guard lock(g_notice_mutex);
        g_notice_sink = std::move(sink);
        if (g_notice_sink) pending.swap(g_pending_notices);
    }
    for (auto& body : pending) send_notice(std::move(body));
}

void send_notice(std::string body) {
    std::function<void(std::string)> sink;
    {
        std::lock_guard lock(g_notice_mutex);
        if (!g_notice_sink) {
            g_pending_notices.push_back(std::move(body));
            return;
        }
        sink = g_notice_sink;
    }
    sink(std::move(body));
}

}  // namespace config
