/*
 * Wraps POSIX file calls so that their failures come back as error text. A write resolves symbolic
 * links first, fills a temp file in the target's own folder and renames it into place. The temp
 * name carries the process id, which the cleanup reads back to tell leftovers from files still in
 * use. Open descriptors sit in a small owner that closes them on early returns too.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace util {
namespace {

// strerror_r's GNU and POSIX forms differ; this wrapper takes either.
std::string describe_errno(int code) {
    char buffer[256];
    auto pick = [&](auto result) -> std::string {
        // The GNU form returns a char* that may point to a fixed string and leave the buffer
        // unused, so that pointer is what counts; the POSIX form returns a number and fills the
        // buffer.
        if constexpr (std::is_same_v<decltype(result), char*>)
            return result;
        else
            return result == 0 ? buffer : "Unknown error";
    };
    return pick(strerror_r(code, buffer, sizeof buffer));
}

// Sole owner of a descriptor, closed at the end of the scope. Copying is barred because two owners
// would close the same number twice. A negative value, as from a failed open, is held and not
// closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", describe_errno(code), code);
}

std::string os_error_text(const std::error_code& ec) {
    return os_error_text(ec.value());
}

std::expected<std::string, ReadFailure> read_file_or_failure(const std::filesystem::path& path,
                                                             std::size_t max_bytes) {
    auto failed = [](int code) { return std::unexpected(ReadFailure{code, os_error_text(code)}); };
    auto refused = [](std::string text) {
        return std::unexpected(ReadFailure{0, std::move(text)});
    };
    // Non-blocking, so that a FIFO or a device at the path cannot hold the open (or the read) for
    // ever; only regular files are read at all.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    // Opening a folder read-only succeeds, so it is caught here; the text is that of EISDIR while
    // the failure's code stays 0.
    if (S_ISDIR(st.st_mode)) return refused(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) > max_bytes)
        return refused(os_error_text(EFBIG));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // The size check before the loop is only a shortcut: a file may grow while it is read, and
        // some report size 0 yet have content. Exactly max_bytes still passes.
        if (out.size() > max_bytes) return refused(os_error_text(EFBIG));
    }
    return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes) {
    auto bytes = read_file_or_failure(path, max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error().text));
    return std::move(*bytes);
}

std::filesystem::path resolve_link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // The kernel's own bound on a chain of links; a loop ends here and the write then fails.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        // Links under /proc can report size 0, hence the spare room: they still get a 256-byte
        // buffer. readlink adds no terminator, so the string is cut to the returned length
        // afterwards.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return current;
        target.resize(static_cast<std::size_t>(n));
        std::filesystem::path next(target);
        // A relative target counts from the folder that holds the link: /a/link pointing to ../b
        // becomes /a/../b.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

static bool is_own_temp_name(std::string_view name, long* pid) {
    // ".{file}.tmp-{pid}-{counter}"
    if (!name.starts_with('.')) return false;
    auto mark = name.rfind(".tmp-");
    // The file part needs at least one character: ".a.tmp-12-0" has the mark at 2 and passes,
    // "..tmp-12-0" has it at 1 and is refused.
    if (mark == std::string_view::npos || mark < 2) return false;
    auto rest = name.substr(mark + 5);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    auto digits = [](std::string_view text) {
        return text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return false;
    *pid = std::stol(std::string(rest.substr(0, dash)));
    return true;
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
    std::error_code ec;
    // A missing or unreadable folder sets ec, so the body never runs; an error while advancing
    // ends the loop in the same quiet way.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        long pid = 0;
        if (!is_own_temp_name(it->path().filename().string(), &pid)) continue;
        // A writer that still runs may be about to rename its temp file into place.
        if (pid == ::getpid() || (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0)) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is left in place.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(it->path().c_str());
    }
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::optional<unsigned> mode) {
    static std::atomic<unsigned> counter{0};
    // Through a symbolic link to the file it names: replacing the link itself would silently
    // cut off whatever keeps the real file (a dotfile manager, for one).
    auto target = resolve_link_target(path);
    auto dir = target.parent_path();
    auto temp = (dir.empty() ? std::filesystem::path(".") : dir) /
                fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter++);
    // O_EXCL refuses a name that already exists instead of overwriting that file, and 0600 keeps
    // the new one private until its final mode is set below.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int code) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(code));
    };
    // An asked-for mode is exact; otherwise the mode of the file being replaced is kept, and a
    // new file is 0644.
    struct stat old {};
    if (mode) {
        ::fchmod(fd.get(), static_cast<mode_t>(*mode));
    } else if (::stat(target.c_str(), &old) == 0) {
        ::fchmod(fd.get(), old.st_mode & 07777);
    } else {
        ::fchmod(fd.get(), 0644);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename; otherwise a crash could leave the final name on a
    // file with missing data.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Ownership is released first, so the destructor does not close the descriptor a second time,
    // even when close reports an error.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename itself is durable only once the folder is flushed too.
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    struct stat st {};
    // The setuid, setgid and sticky bits are compared too, so 02700 counts as different from 0700.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid())
        ::chmod(dir.c_str(), 0700);
    return {};
}

std::expected<void, std::string> require_absolute_folder(std::string_view folder) {
    if (folder.starts_with('/')) return {};
    return std::unexpected(fmt::format("Project folder is not an absolute path: {}", folder));
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, and 16384 bytes then serve. The strings in pw point
    // into this buffer, so the path is copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    // A dangling symbolic link yields false, since stat looks at the target.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace util
