// Fixtures for the supervisor's tests: a recording application handle, real loopback listeners,
// a scratch folder, and polling with a deadline (never a timed assertion).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/app_state.h"
#include "monitor/process_table.h"
#include "seam/app_handle.h"
#include "support/eventually.h"
#include "util/json.h"

namespace process_tests {

// Holds its own copies of the name and payload, so a test can read an event long after the emit
// call that delivered it has returned.
struct RecordedEvent {
    std::string name;
    util::Json payload;
};

// Records every event and notification.
class RecordingApp final : public seam::AppHandle {
  public:
    // May be called from the supervisor's worker threads. With keep_log_lines off, a "log-line"
    // only raises the counter and its payload is dropped, so a test that floods the log does not
    // hold every line in memory. Other events are stored whatever the flag says.
    void emit(std::string_view event, const util::Json& payload) override {
        if (event == "log-line" && !keep_log_lines) {
            std::lock_guard lock(mutex_);
            ++log_line_count_;
            return;
        }
        std::lock_guard lock(mutex_);
        if (event == "log-line") ++log_line_count_;
        events_.push_back({std::string(event), payload});
    }
    void emit_serialized(std::string_view event, std::string payload_json,
                         std::string_view group) override {
        // Uncounted forwarding would be wrong for dropped lines, so they are counted here, before
        // any work is spent on their JSON text.
        if (event == "log-line" && !keep_log_lines) {
            std::lock_guard lock(mutex_);
            ++log_line_count_;
            return;
        }
        // Called without holding mutex_: the mutex is not recursive, so a base class that comes
        // back through emit would otherwise deadlock.
        seam::AppHandle::emit_serialized(event, std::move(payload_json), group);
    }
    // Runs the work at once on the calling thread, before returning. A caller must not hold a lock
    // that the work takes itself.
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view body) override {
        std::lock_guard lock(mutex_);
        notices_.emplace_back(body);
    }
    // The action's label and callback are dropped; only the body is recorded, through notify,
    // which takes the lock.
    void notify_with_action(std::string body, std::string, std::function<void()>) override {
        notify(body);
    }
    bool popover_focused_and_visible() override { return popover_in_front; }
    std::shared_ptr<backend::AppState> state() override { return state_; }

    // Returns copies in the order of arrival, taken under the lock, so a test can iterate over
    // them while workers keep recording. An empty name selects every event.
    std::vector<RecordedEvent> events(std::string_view name = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_) {
            if (name.empty() || e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Counts lines that were dropped as well as those kept, unlike events("log-line"), which
    // returns only the kept ones.
    std::size_t log_line_count() const {
        std::lock_guard lock(mutex_);
        return log_line_count_;
    }

    // The two switches are atomic because they are read outside mutex_, possibly on a worker
    // thread while the test flips them.
    std::atomic<bool> popover_in_front{false};
    std::atomic<bool> keep_log_lines{true};
    // Null until a test sets it. The mutex does not cover it, so it has to be set before other
    // threads can call state().
    std::shared_ptr<backend::AppState> state_;

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> notices_;
    std::size_t log_line_count_ = 0;
};

// Shared, because the supervisor's workers keep a share of the handle they report to.
inline std::shared_ptr<RecordingApp> make_recorder() {
    return std::make_shared<RecordingApp>();
}

// The process tests' name for support/eventually.h.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing_support::eventually(done, limit);
}

// The live processes of a session, read now.
inline std::vector<std::uint32_t> session_members(std::uint32_t session) {
    monitor::ProcessTable table;
    table.refresh();
    std::vector<std::uint32_t> out;
    for (const auto& [pid, info] : table.processes())
        if (info.session == session) out.push_back(pid);
    return out;
}

// A killed child that its parent has not reaped yet still has a /proc entry, so existence alone
// would report it as running. Pid 0, which a test holds when it could not read a pid, counts as
// not alive.
inline bool pid_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // Exists and is not a zombie.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char buf[512] = {0};
    auto n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string text(buf, n);
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is what ends it. In "42 (sh) S 1" that is index 6, and the state letter "S" is at 6 + 2 = 8.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Whether the pid exists at all, zombies included.
inline bool pid_exists(std::uint32_t pid) {
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but belongs to someone else. The pid must not be 0, which kill takes as the caller's own
    // process group.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A listening TCP socket of this process on a loopback or wildcard address.
class Listener {
  public:
    // Does not throw: if bind or listen fails, ok() is false and port() stays 0. An address with a
    // colon, such as "::1", is taken as IPv6.
    Listener(const char* address, std::uint16_t port = 0) {
        bool v6 = std::string_view(address).find(':') != std::string_view::npos;
        // Close-on-exec keeps programs started by a test from inheriting the socket, which would
        // hold the port open after close().
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // IPV6_V6ONLY keeps a listener on "::" off the IPv4 side, so an IPv4 listener can use the
        // same port number beside it.
        if (v6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &addr.sin6_addr);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &addr.sin_addr);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
        // Nothing accepts, yet clients can connect: the kernel completes connections into the
        // backlog.
        ok_ = ok_ && ::listen(fd_, 16) == 0;
        if (ok_) {
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
            // Asked of the kernel because port 0 makes it choose one; the real number is known
            // only after the bind.
            port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        }
    }
    ~Listener() { close(); }
    // Can be called early to free the port. Setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that has since been given to something else.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A port nobody listens on right now (taken from the kernel's ephemeral range, then released).
inline std::uint16_t free_port() {
    // The number is read before the probe's destructor closes the socket. It is not reserved
    // afterwards, so bind it soon; a failed probe gives 0.
    Listener probe("127.0.0.1");
    return probe.port();
}

// Owns a fresh folder under the system's temp directory and deletes it with its contents. It
// cannot be copied, since the first copy to go would delete the folder under the other.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvel-proc-XXXXXX").string();
        // mkdtemp replaces the X's inside the string it is given, so path_ can be taken from
        // pattern only after this call.
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload is used so that a failed removal does not throw out of the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace process_tests
