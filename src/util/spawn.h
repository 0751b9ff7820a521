// Child processes without fork: posix_spawn with every descriptor of ours closed in the child,
// default signal dispositions, an empty signal mask and (by default) a session of its own. A
// `Child` owns its process until it has been reaped, so its pid can never name a recycled process
// while we hold it; a child that is dropped unreaped is handed to a waiting thread, never left as a
// zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace util {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    std::string program;            // a path, or a name looked up in PATH
    std::vector<std::string> args;  // the arguments after argv[0]
    std::optional<std::filesystem::path> cwd;
    // Set on top of the launcher's own environment, replacing inherited values.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    bool new_session = true;
};

// How a reaped child ended.
struct ExitStatus {
    std::optional<int> code;    // 0..255 when it exited normally
    std::optional<int> signal;  // the signal that ended it otherwise
    [[nodiscard]] bool success() const { return code && *code == 0; }
};

class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes the pipes; an unreaped child is waited for by a detached thread.
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool owns_process() const { return pid_ > 0 && !reaped_; }

    // The parent ends of the pipes asked for; take them to hand them to readers.
    UniqueFd out;
    UniqueFd err;

    // Blocks until the child ends and reaps it. Asking again answers the same status.
    [[nodiscard]] std::expected<ExitStatus, std::string> wait();
    // Whether the child has ended, without reaping it (its pid stays reserved for us).
    [[nodiscard]] bool has_exited() const;
    // Signals the child itself; refused once it has been reaped.
    bool kill(int signal) const;
    // A descriptor that becomes readable once the child has ended, without reaping it; invalid
    // once it has been reaped or where the system offers none.
    [[nodiscard]] UniqueFd exit_descriptor() const;

  private:
    friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
    void abandon();

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
};

// Starts the child; the error is the operating system's "{description} (os error {code})".
[[nodiscard]] std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Waits for the child on a detached thread, closing its pipes; the outcome is dropped.
void reap_in_background(Child child);

// Children this program starts without `spawn` and reaps itself by their pid: hold the lock
// across the spawn and record the pid before it is released, then release the pid once it has
// been reaped, so that the sweep of adopted processes never takes such a child from its waiter.
// `spawn` and `Child` do all of this for their own children.
[[nodiscard]] std::unique_lock<std::mutex> hold_spawns();
void record_owned(pid_t pid);  // with hold_spawns held
void release_owned(pid_t pid);

// Makes the program the subreaper of every process below it, so that a process whose parent
// dies comes back to it instead of going to init: the stop of a run finds among its own children
// what left the run's process group. Every adopted process that ends is reaped by its pid, on
// the reaper thread about every half second and after each stop, never with a wait for any
// child, and never one that an owner waits for or one of our own session (the toolkit's). Call
// it once, at the start of the program. Answers false when the kernel refuses.
bool adopt_orphans();
[[nodiscard]] bool adopts_orphans();

// Reaps the adopted children that have ended, now; answers how many. Nothing before
// adopt_orphans.
std::size_t reap_adopted();

}  // namespace util
