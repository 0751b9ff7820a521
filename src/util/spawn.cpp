#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "util/descriptor_limit.h"
#include "util/fs.h"
#include "util/own_environment.h"
#include "util/workers.h"

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The pids of the children this program started and has not reaped yet. Its owner reaps each one
// by its pid; the sweep of adopted processes leaves every pid listed here alone. The lock is held
// across each spawn until its pid is listed, so a child that ends at once is never taken for an
// adopted one before its owner has begun to wait.
struct Owned {
    std::mutex mutex;
    std::multiset<pid_t> pids;  // a pid reaped but not yet released may be handed out again
};

Owned& owned() {
    static Owned instance;
    return instance;
}

std::atomic<bool> g_adopting{false};

// The children of this process's main thread: where the kernel puts an orphan it hands a
// subreaper (the first live thread of it), and where the main thread's own spawns are listed.
std::vector<pid_t> main_thread_children() {
    std::vector<pid_t> out;
    char path[64];
    auto self = ::getpid();
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", self, self);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find_first_of(" \n");
        auto word = rest.substr(0, end);
        pid_t pid = 0;
        auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        if (ec == std::errc() && stop == word.data() + word.size() && pid > 0) out.push_back(pid);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

// Children dropped unreaped are collected here by one thread of its own, which ends (and is
// joined) when the program does; whatever is still running then is left to init. Once the
// program adopts orphans, the same thread sweeps up the adopted ones that have ended.
class Reaper {
  public:
    void add(pid_t pid) {
        std::lock_guard lock(mutex_);
        pending_.push_back(pid);
        start();
    }

    // Sweeps every kSweepEvery from now on.
    void keep_sweeping() {
        std::lock_guard lock(mutex_);
        start();
    }

  private:
    static constexpr auto kPendingEvery = std::chrono::milliseconds(50);
    static constexpr int kSweepEvery = 10;  // turns of kPendingEvery

    void start() {
        if (thread_.joinable()) return;
        try {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        } catch (...) {
            // No thread to spare: the next drop tries again.
        }
    }

    void run(const std::stop_token& stop) {
        int turn = 0;
        do {
            {
                std::lock_guard lock(mutex_);
                std::erase_if(pending_, [](pid_t pid) {
                    int status = 0;
                    auto done = ::waitpid(pid, &status, WNOHANG);
                    bool gone = done == pid || (done < 0 && errno == ECHILD);
                    if (gone) release_owned(pid);
                    return gone;
                });
            }
            if (g_adopting.load() && ++turn % kSweepEvery == 0) (void)reap_adopted();
        } while (util::sleep_for(stop, kPendingEvery));
    }

    std::mutex mutex_;
    std::vector<pid_t> pending_;
    std::jthread thread_;  // last: joined before the list it reads goes
};

Reaper& reaper() {
    static Reaper instance;
    return instance;
}

void wait_detached(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        release_owned(pid);
        return;
    }
    reaper().add(pid);
}

ExitStatus decode_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status))
        out.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        out.signal = WTERMSIG(status);
    return out;
}

// The spawn attributes and file actions, released on every path out.
struct SpawnPlan {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    bool attr_ready = false;
    bool actions_ready = false;
    ~SpawnPlan() {
        if (attr_ready) posix_spawnattr_destroy(&attr);
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    }
};

std::vector<std::string> build_environment(const SpawnOptions& options) {
    std::set<std::string, std::less<>> overridden;
    for (const auto& [name, value] : options.env) overridden.insert(name);
    std::vector<std::string> entries;
    for (auto text : inherited_environment()) {
        auto eq = text.find('=');
        if (eq != std::string_view::npos && overridden.contains(text.substr(0, eq))) continue;
        entries.emplace_back(text);
    }
    for (const auto& [name, value] : options.env) entries.push_back(name + "=" + value);
    return entries;
}

// Where posix_spawnp would find `name`: the first executable regular file of that name along
// this process's PATH, an entry relative to the folder the child starts in taken from there.
std::optional<std::string> find_program(const std::string& name,
                                        const std::optional<std::filesystem::path>& cwd) {
    const char* search = std::getenv("PATH");
    std::string_view dirs = search ? search : "/bin:/usr/bin";
    for (;;) {
        auto colon = dirs.find(':');
        std::filesystem::path dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        if (dir.is_relative() && cwd) dir = *cwd / dir;
        auto candidate = (dir / name).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

constexpr const char* kLimitShell = "/bin/sh";

// The child's command line when it must get back the descriptor limit the launcher was started
// with. posix_spawn cannot set a limit, and changing this process's own around the spawn would
// fail other threads' opens meanwhile; so a shell sets the limit in the child and then becomes
// the program (the same process: pid, session, descriptors and signal state stay). Nothing runs
// in the child with the raised limit but the shell itself. Answers the errno of a failed lookup.
std::expected<std::vector<std::string>, int> with_started_limit(
    std::vector<std::string> argv, const std::optional<std::filesystem::path>& cwd) {
    auto limit = started_descriptor_limit();
    if (!limit || ::access(kLimitShell, X_OK) != 0) return argv;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        auto found = find_program(program, cwd);
        if (!found) return std::unexpected(ENOENT);
        program = std::move(*found);
    }
    std::vector<std::string> out{kLimitShell,
                                 "-c",
                                 "ulimit -Sn \"$1\" 2>/dev/null; shift; exec \"$@\"",
                                 "sh",
                                 std::to_string(*limit),
                                 std::move(program)};
    out.insert(out.end(), std::make_move_iterator(argv.begin() + 1),
               std::make_move_iterator(argv.end()));
    return out;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        out = std::move(other.out);
        err = std::move(other.err);
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::move(other.status_);
    }
    return *this;
}

Child::~Child() {
    abandon();
}

void Child::abandon() {
    out.reset();
    err.reset();
    if (owns_process()) wait_detached(pid_);
    pid_ = -1;
    reaped_ = false;
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        int code = errno;
        reaped_ = true;  // nothing left to wait for: never try again with a pid that may be reused
        release_owned(pid_);
        return std::unexpected(os_error_text(code));
    }
    reaped_ = true;
    release_owned(pid_);
    status_ = decode_status(status);
    return *status_;
}

bool Child::has_exited() const {
    if (!owns_process()) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid != 0;
}

UniqueFd Child::exit_descriptor() const {
    // The pid cannot name another process while it is ours and unreaped.
    if (!owns_process()) return UniqueFd();
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

bool Child::kill(int signal) const {
    if (!owns_process()) return false;
    return ::kill(pid_, signal) == 0;
}

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
    SpawnPlan plan;
    if (int rc = posix_spawnattr_init(&plan.attr); rc != 0)
        return std::unexpected(os_error_text(rc));
    plan.attr_ready = true;
    if (int rc = posix_spawn_file_actions_init(&plan.actions); rc != 0)
        return std::unexpected(os_error_text(rc));
    plan.actions_ready = true;

    // Dispositions we ignore (SIGPIPE above all) would otherwise survive exec.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigdefault(&plan.attr, &all);
    posix_spawnattr_setsigmask(&plan.attr, &none);
    posix_spawnattr_setflags(&plan.attr, flags);

    UniqueFd out_read, out_write, err_read, err_write;
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> int {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        return 0;
    };
    if (options.out == Stdio::Pipe) {
        if (int rc = make_pipe(out_read, out_write); rc != 0)
            return std::unexpected(os_error_text(rc));
    }
    if (options.err == Stdio::Pipe) {
        if (int rc = make_pipe(err_read, err_write); rc != 0)
            return std::unexpected(os_error_text(rc));
    }

    auto connect = [&](Stdio how, int target, const UniqueFd& write_end, int null_flags) {
        switch (how) {
            case Stdio::Inherit:
                return 0;
            case Stdio::Null:
                return posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null",
                                                        null_flags, 0);
            case Stdio::Pipe:
                return posix_spawn_file_actions_adddup2(&plan.actions, write_end.get(), target);
        }
        return 0;
    };
    UniqueFd no_pipe;
    if (int rc = connect(options.in, 0, no_pipe, O_RDONLY); rc != 0)
        return std::unexpected(os_error_text(rc));
    if (int rc = connect(options.out, 1, out_write, O_WRONLY); rc != 0)
        return std::unexpected(os_error_text(rc));
    if (int rc = connect(options.err, 2, err_write, O_WRONLY); rc != 0)
        return std::unexpected(os_error_text(rc));
    // Descriptors of other libraries may lack close-on-exec; none of them is the child's business.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3); rc != 0)
        return std::unexpected(os_error_text(rc));
    if (options.cwd) {
        if (auto absolute = require_absolute_folder(options.cwd->native()); !absolute)
            return std::unexpected(absolute.error());
        if (int rc = posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
            rc != 0)
            return std::unexpected(os_error_text(rc));
    }

    std::vector<std::string> plain_argv;
    plain_argv.reserve(options.args.size() + 1);
    plain_argv.push_back(options.program);
    for (const auto& arg : options.args) plain_argv.push_back(arg);
    auto argv_text = with_started_limit(std::move(plain_argv), options.cwd);
    if (!argv_text) return std::unexpected(os_error_text(argv_text.error()));
    std::vector<char*> argv;
    for (auto& arg : *argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env_text = build_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    {
        auto spawning = hold_spawns();
        rc = argv_text->front().find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], &plan.actions, &plan.attr, argv.data(), envp.data())
                 : posix_spawn(&pid, argv[0], &plan.actions, &plan.attr, argv.data(), envp.data());
        if (rc == 0) record_owned(pid);
    }
    if (rc != 0) return std::unexpected(os_error_text(rc));

    Child child;
    child.pid_ = pid;
    child.out = std::move(out_read);
    child.err = std::move(err_read);
    return child;
}

std::unique_lock<std::mutex> hold_spawns() {
    return std::unique_lock(owned().mutex);
}

void record_owned(pid_t pid) {
    owned().pids.insert(pid);
}

void release_owned(pid_t pid) {
    std::lock_guard lock(owned().mutex);
    auto& pids = owned().pids;
    if (auto it = pids.find(pid); it != pids.end()) pids.erase(it);
}

bool adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    g_adopting.store(true);
    reaper().keep_sweeping();
    return true;
}

bool adopts_orphans() {
    return g_adopting.load();
}

std::size_t reap_adopted() {
    if (!g_adopting.load()) return 0;
    std::size_t reaped = 0;
    auto own_session = ::getsid(0);
    // Held throughout: a child spawned meanwhile is listed before it can be seen here.
    auto spawning = hold_spawns();
    for (auto pid : main_thread_children()) {
        if (owned().pids.contains(pid)) continue;
        // The toolkit's own children (the web engine's processes) stay in our session and are
        // waited for by the toolkit; every run of ours, and all that leaves one, is in another.
        auto session = ::getsid(pid);
        if (session < 0 || session == own_session) continue;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
    }
    return reaped;
}

void reap_in_background(Child child) {
    child.out.reset();
    child.err.reset();
    // The destructor hands an unreaped child to a waiting thread.
}

}  // namespace util
