// Times `process_stop` of an app whose command is a shell with 50 children (a tree of 51)
// against the kernel's own ways to end a tree of the same shape: `killpg()` of its process
// group, and a write to `cgroup.kill` of a cgroup holding it (cgroup v2; the row says why when
// it cannot be made). Each clock runs until every member of the tree has ended, as seen on pid
// descriptors opened before it starts. The rounds run with no extra processes and with 5,000
// idle ones, which live below a holder process of their own as a user's processes do (not below
// the launcher), optionally with busy loops on every core to load the machine. The benchmark
// adopts orphans as the program does.
//
//   bench-tree_stop [rounds] [--load busy-loops]
//
// Each peer's tree is started as the launcher starts the app's run (the same command line with
// its login shell and prelude, the folder, and pipes for its output), so that both sides end the
// same tree, and the rounds alternate which side goes first. A row beside the goal's times how
// soon the first member ends, which tells the kill's own latency from the tree's dying. Exits
// non-zero when the median of the rounds' ratios of process_stop to killpg() is above 1.3.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "commands/table.h"
#include "config/store.h"
#include "monitor/service.h"
#include "process/manager.h"
#include "spawn_peer.h"
#include "util/spawn.h"

extern char** environ;

namespace {

using bench::load_average;

// Every child of this benchmark writes nothing worth reading.
pid_t spawn(std::vector<std::string> args, bool own_session) {
    return bench::spawn_peer(std::move(args), true, own_session);
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.3;
constexpr const char* kTreeScript = "for i in $(seq 50); do sleep 3600 & done; wait";

// Everything the benchmark leaves running ends with it, also when it fails half-way.
std::vector<pid_t> g_background;

void end_background() {
    for (auto pid : g_background) ::killpg(pid, SIGKILL);
    int status = 0;
    for (auto pid : g_background) ::waitpid(pid, &status, 0);
    g_background.clear();
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// The pids of the tree below `root`, read now.
std::vector<std::uint32_t> tree_of(std::uint32_t root) {
    monitor::ProcessTable table;
    table.refresh();
    return monitor::process_tree_pids(table, root);
}

void wait_for_tree(std::uint32_t root, std::size_t size) {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (tree_of(root).size() < size) {
        if (Clock::now() > deadline) fail("a tree never reached its size");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// `count` idle processes below a holder of their own.
void start_extra(int count) {
    if (count <= 0) return;
    pid_t holder =
        spawn({"bash", "-c",
               "for ((i = 0; i < " + std::to_string(count) + "; i++)); do sleep 3600 & done; wait"},
              true);
    if (holder < 0) fail("cannot start the extra processes");
    g_background.push_back(holder);
    wait_for_tree(static_cast<std::uint32_t>(holder), static_cast<std::size_t>(count) + 1);
}

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Descriptors of the processes, opened before a kill, that turn readable as each one ends.
std::vector<int> open_pidfds(const std::vector<std::uint32_t>& pids) {
    std::vector<int> fds;
    for (auto pid : pids) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) fail("pidfd_open failed");
        fds.push_back(fd);
    }
    return fds;
}

struct Ends {
    Clock::time_point first;
    Clock::time_point last;
};

// Waits until every process behind the descriptors has ended, and closes them; answers when the
// first and the last had.
Ends wait_all_ended(std::vector<int> fds) {
    std::vector<pollfd> left;
    for (int fd : fds) left.push_back({fd, POLLIN, 0});
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::optional<Clock::time_point> first;
    while (!left.empty()) {
        if (Clock::now() > deadline) fail("members of a killed tree never ended");
        if (::poll(left.data(), left.size(), 1000) < 0 && errno != EINTR) std::exit(1);
        if (!first) first = Clock::now();
        std::erase_if(left, [](const pollfd& p) { return p.revents != 0; });
    }
    Ends ends{first.value_or(Clock::now()), Clock::now()};
    for (int fd : fds) ::close(fd);
    return ends;
}

struct Timed {
    double first_ms = 0;     // until the first member of the tree has ended: the kill's latency
    double ended_ms = 0;     // until the last member of the tree has ended
    double answered_ms = 0;  // until `kill` returned
};

// Times `kill` of the tree below `root`, whose members are read first: a thread already waiting
// on their descriptors stops the clock when the last has ended, the same way for every way to
// kill it.
Timed time_kill(std::uint32_t root, const std::function<void()>& kill) {
    auto fds = open_pidfds(tree_of(root));
    Ends ends;
    std::thread waiter([&] { ends = wait_all_ended(std::move(fds)); });
    // The waiter is in its poll before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = Clock::now();
    kill();
    auto answered = Clock::now();
    waiter.join();
    return {ms_between(start, ends.first), ms_between(start, ends.last),
            ms_between(start, answered)};
}

// A tree started as the launcher starts a run: the command line it gives the app's run, in its
// folder, leading a session and process group of its own, reading /dev/null and writing into
// pipes; the pipes' read ends are held, unread, until the tree has ended. With `cgroup`, moved
// into that cgroup before it forks anything.
struct Tree {
    pid_t pid = -1;
    util::UniqueFd out;
    util::UniqueFd err;
};

Tree spawn_tree(const process::ProcessManager& manager, const std::string& folder,
                const std::string& cgroup = {}) {
    std::string script =
        cgroup.empty() ? kTreeScript : std::string("kill -STOP $$; ") + kTreeScript;
    auto options =
        manager.command_for(process::RunKey::of("tree", process::ProcessMode::Dev), script, folder);
    std::vector<char*> argv{options.program.data()};
    for (auto& arg : options.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("no pipes");
    Tree tree{-1, util::UniqueFd(out[0]), util::UniqueFd(err[0])};
    util::UniqueFd out_write(out[1]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawnp(&tree.pid, argv[0], &actions, &attr, argv.data(), environ) != 0) tree.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (tree.pid < 0) fail("cannot start a tree");
    if (!cgroup.empty()) {
        int status = 0;
        if (::waitpid(tree.pid, &status, WUNTRACED) != tree.pid || !WIFSTOPPED(status))
            std::exit(1);
        std::ofstream(cgroup + "/cgroup.procs") << tree.pid << std::flush;
        ::kill(tree.pid, SIGCONT);
    }
    wait_for_tree(static_cast<std::uint32_t>(tree.pid), 51);
    return tree;
}

// A cgroup of our own below the one this process is in, where `cgroup.kill` ends everything
// inside; none, with the reason, when this machine has no writable cgroup v2 hierarchy.
std::expected<std::string, std::string> make_cgroup() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.starts_with("0::")) path = line.substr(3);
    if (path.empty()) return std::unexpected("this process is in no cgroup v2 hierarchy");
    std::string mount;
    for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (fs::exists(fs::path(candidate) / "cgroup.procs")) {
            mount = candidate;
            break;
        }
    if (mount.empty()) return std::unexpected("no cgroup v2 file system is mounted");
    auto dir = mount + path + "/orvel-bench-stop-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0)
        return std::unexpected("cannot make " + dir + ": " + std::strerror(errno));
    if (!fs::exists(dir + "/cgroup.kill")) {
        ::rmdir(dir.c_str());
        return std::unexpected("the kernel has no cgroup.kill (before Linux 5.14)");
    }
    // Moving a process in needs write access to the cgroups on its way; try it on a sleeper.
    pid_t probe = spawn({"sleep", "60"}, false);
    std::ofstream(dir + "/cgroup.procs") << probe << std::flush;
    std::ifstream procs(dir + "/cgroup.procs");
    pid_t inside = 0;
    bool moved = static_cast<bool>(procs >> inside) && inside == probe;
    ::kill(probe, SIGKILL);
    ::waitpid(probe, nullptr, 0);
    if (!moved) {
        ::rmdir(dir.c_str());
        return std::unexpected("cannot move a process into " + dir);
    }
    return dir;
}

Timed time_tree_kill(const Tree& tree, const std::function<void()>& kill) {
    auto timed = time_kill(static_cast<std::uint32_t>(tree.pid), kill);
    ::waitpid(tree.pid, nullptr, 0);
    return timed;
}

// process_stop against killpg() and cgroup.kill of a tree of the same shape, round by round;
// answers whether the goal held.
bool bench_stop(bench::BenchApp& handle, int extra, int rounds,
                const std::expected<std::string, std::string>& cgroup) {
    auto& manager = *handle.state()->process_manager;
    const auto& table = commands::command_table();
    util::Json args = {{"appId", "tree"}, {"mode", "dev"}};
    std::vector<double> ours, whole, direct, group, cgroup_kill, ours_first, group_first;
    auto start_run = [&] {
        if (!table.handle("process_start", args, handle)) fail("process_start failed");
        std::optional<std::uint32_t> pid;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!(pid = manager.status("tree", process::ProcessMode::Dev).pid)) {
            if (Clock::now() > deadline) fail("the tree's start failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        wait_for_tree(*pid, 51);
        return *pid;
    };
    auto app = config::load_config().apps.at(0);
    auto time_ours = [&] {
        auto pid = start_run();
        // The command goes on after the kill (the app's ports checked, its running flag saved):
        // the clock of the kill stops when the last member has ended, as the peers' do, and the
        // whole command is timed beside it.
        auto timed = time_kill(pid, [&] {
            if (!table.handle("process_stop", args, handle)) std::exit(1);
        });
        ours.push_back(timed.ended_ms);
        whole.push_back(timed.answered_ms);
        ours_first.push_back(timed.first_ms);
        // The supervisor's stop itself, without the command's reading of the configuration.
        pid = start_run();
        auto command = process::resolve_command(app, process::ProcessMode::Dev);
        direct.push_back(time_kill(pid, [&] {
                             manager.stop(app, process::ProcessMode::Dev, command);
                         }).ended_ms);
    };
    auto time_peers = [&] {
        auto tree = spawn_tree(manager, app.subfolder);
        auto killed = time_tree_kill(tree, [&] { ::killpg(tree.pid, SIGKILL); });
        group.push_back(killed.ended_ms);
        group_first.push_back(killed.first_ms);
        if (cgroup) {
            tree = spawn_tree(manager, app.subfolder, *cgroup);
            cgroup_kill.push_back(time_tree_kill(tree, [&] {
                                      std::ofstream(*cgroup + "/cgroup.kill") << "1";
                                  }).ended_ms);
        }
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            time_ours();
            time_peers();
        } else {
            time_peers();
            time_ours();
        }
    }
    auto label = [&](const char* what) {
        return "process_stop of a tree of 51, " + std::to_string(extra) + " extra processes, " +
               what;
    };
    bench::print_rounds(label("until every member has ended (goal <= 1.3)").c_str(), "process_stop",
                        ours, "killpg()", group);
    double ratio = bench::ratio_spread(ours, group).median;
    bool met = ratio <= kGoal;
    std::printf(
        "  median of the rounds' ratios: %.3f, goal <= %.1f %s (median against median %.3f)\n",
        ratio, kGoal, met ? "met" : "MISSED", bench::median(ours) / bench::median(group));
    if (cgroup)
        bench::print_rounds(label("against cgroup.kill").c_str(), "process_stop", ours,
                            "cgroup.kill", cgroup_kill);
    else
        std::printf("%s: skipped, %s\n", label("against cgroup.kill").c_str(),
                    cgroup.error().c_str());
    bench::print_rounds("  the supervisor's stop called directly, until every member has ended",
                        "ProcessManager::stop", direct, "killpg()", group);
    bench::print_rounds("  the whole process_stop command, until it answers", "process_stop", whole,
                        "killpg()", group);
    bench::print_rounds("  until the first member has ended (how soon the kill lands)",
                        "process_stop", ours_first, "killpg()", group_first);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    int loops = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--load" && i + 1 < argc)
            loops = std::atoi(argv[++i]);
        else
            rounds = std::max(5, std::atoi(argv[i]));
    }
    if (!util::adopt_orphans()) fail("the kernel refuses to make this process a subreaper");
    char pattern[] = "/tmp/orvel-bench-tree-stop-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path home(pattern);
    ::setenv("HOME", pattern, 1);
    fs::create_directories(home / ".orvel-launcher");
    std::atexit(end_background);

    config::AppEntry app;
    app.id = "tree";
    app.name = "Tree";
    app.subfolder = (home / "projects" / "tree").string();
    fs::create_directories(app.subfolder);
    app.auto_port = false;
    app.dev_command = kTreeScript;
    config::LauncherConfig config;
    config.apps = {app};
    if (!config::save_config(config)) return 1;

    for (int i = 0; i < loops; ++i)
        if (auto pid = spawn({"yes"}, true); pid > 0) g_background.push_back(pid);
    if (loops > 0) {
        // The one-minute load average is given a minute to follow.
        auto deadline = Clock::now() + std::chrono::seconds(75);
        while (load_average() < loops * 0.9 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("%d busy loops running\n", loops);
    }

    bool met = true;
    {
        bench::BenchApp handle;
        auto cgroup = make_cgroup();
        met = bench_stop(handle, 0, rounds, cgroup) && met;
        start_extra(5000);
        met = bench_stop(handle, 5000, rounds, cgroup) && met;
        if (cgroup) ::rmdir(cgroup->c_str());
        handle.state()->shutdown();
    }
    end_background();
    std::error_code ec;
    fs::remove_all(home, ec);
    return met ? 0 : 1;
}
