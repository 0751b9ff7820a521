#include "util/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace util {
namespace {

// strerror_r's GNU and POSIX forms differ; this wrapper takes either.
std::string describe_errno(int code) {
    char buffer[256];
    auto pick = [&](auto result) -> std::string {
        if constexpr (std::is_same_v<decltype(result), char*>) return result;
        else return result == 0 ? buffer : "Unknown error";
    };
    return pick(strerror_r(code, buffer, sizeof buffer));
}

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

std::string os_error_text(int code) { return fmt::format("{} (os error {})", describe_errno(code), code); }

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) > max_bytes)
        return std::unexpected(os_error_text(EFBIG));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(os_error_text(EFBIG));
    }
    return out;
}

namespace {

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              std::optional<unsigned> mode) {
    static std::atomic<unsigned> counter{0};
    auto dir = path.parent_path();
    auto temp = (dir.empty() ? std::filesystem::path(".") : dir) /
                fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                 mode ? static_cast<mode_t>(*mode & 0700) : 0644));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int code) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(code));
    };
    if (mode) {
        if (::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return fail(errno);
    } else {
        // Keep the mode of the file being replaced (the temp file's umask-based mode is the
        // default).
        struct stat old{};
        if (::stat(path.c_str(), &old) == 0) ::fchmod(fd.get(), old.st_mode & 07777);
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
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    // The rename itself is durable only once the folder is flushed too.
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes) {
    return write_atomic(path, bytes, std::nullopt);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode) {
    return write_atomic(path, bytes, mode);
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace util
