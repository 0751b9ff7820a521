// Times `get_monitoring_state` as the popover calls it, against `ps -e -o pid,ppid,pcpu,rss` run
// as a child in the same rounds: 30 apps of which 10 run (small listening servers started by the
// supervisor), with 500 extra sleeping processes on the machine; then 10, 30 and 100 apps with
// the same 10 running, for the cost of each stopped app.
//
// Then `process_stop` of an app whose command is a shell with 50 children (a tree of 51), against
// the kernel's own ways to end a tree of the same shape: `killpg()` of its process group, and a
// write to `cgroup.kill` of a cgroup holding it (cgroup v2; the row says why when it cannot be
// made). Each clock runs until every member of the tree has ended, as seen on pid descriptors
// opened before it starts. With `--only stop` the machine holds 5,000 extra idle processes unless
// told otherwise; optionally with busy loops on every core to load the machine.
//
// Then the lookup of a port's holder for a process the launcher did not start, as the snapshots
// make it on every poll: the first lookup after the holder appeared, and the repeats while it
// stays, against `lsof -nP -iTCP:port -sTCP:LISTEN -t`.
//
//   bench-monitoring [extra-processes] [rounds] [--only poll|stop|holder] [--load busy-loops]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "backend/app_state.h"
#include "bench_app.h"
#include "commands/table.h"
#include "config/store.h"
#include "monitor/service.h"
#include "process/manager.h"
#include "seam/app_handle.h"

extern char** environ;

namespace {

using bench::load_average;
using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Everything the benchmark leaves running ends with it, also when it fails half-way.
std::vector<pid_t> g_background;

void end_background() {
    for (auto pid : g_background) ::kill(pid, SIGKILL);
    int status = 0;
    for (auto pid : g_background) ::waitpid(pid, &status, 0);
    g_background.clear();
}

// With `own_session`, the child leads a session and process group of its own, as the launcher
// starts its runs.
pid_t spawn(std::vector<std::string> args, bool quiet, bool own_session = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

double run_ps() {
    auto start = Clock::now();
    pid_t pid = spawn({"ps", "-e", "-o", "pid,ppid,pcpu,rss"}, true);
    if (pid < 0) {
        std::perror("ps");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A port nobody holds now: the kernel picks it for a socket of ours that closes at once.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("free port");
        std::exit(1);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

config::AppEntry make_app(const fs::path& home, int i, std::uint16_t port, bool server) {
    config::AppEntry app;
    app.id = "app-" + std::to_string(i);
    app.name = "App " + std::to_string(i);
    auto folder = home / "projects" / app.id;
    fs::create_directories(folder);
    app.subfolder = folder.string();
    app.port = port;
    app.auto_port = false;
    if (server) {
        std::ofstream(folder / "server.py")
            << "import socket, sys, time\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', int(sys.argv[2])))\n"
               "s.listen(8)\n"
               "time.sleep(3600)\n";
        app.dev_command = "python3 server.py --port " + std::to_string(port);
        app.start_command = app.dev_command;
    } else {
        // The usual shape of a stopped app: package scripts behind `npm run`.
        std::ofstream(folder / "package.json")
            << R"({"name":")" << app.id
            << R"(","scripts":{"dev":"vite","build":"vite build","start":"vite preview"}})";
        app.dev_command = "npm run dev";
        app.build_command = "npm run build";
        app.start_command = "npm run start";
    }
    return app;
}

bool port_open(std::uint16_t port) {
    return monitor::MonitorService::is_port_open(port);
}

struct Figures {
    double ours = 0;
    double ps = 0;
};

Figures measure(bench::BenchApp& handle, int rounds, std::size_t expect_running) {
    const auto& table = commands::command_table();
    auto call = [&] {
        auto answer = table.handle("get_monitoring_state", util::Json::object(), handle);
        if (!answer) {
            std::fprintf(stderr, "get_monitoring_state failed: %s\n", answer.error().c_str());
            std::exit(1);
        }
        return *answer;
    };
    // The configuration settles and the pass's tables warm up.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto first = call();
    auto running = first["summary"]["runningCount"].get<std::size_t>();
    if (running != expect_running) {
        std::fprintf(stderr, "expected %zu running apps, the pass saw %zu\n", expect_running,
                     running);
        std::exit(1);
    }
    for (int i = 0; i < 3; ++i) (void)call();
    std::vector<double> ours, ps;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        (void)call();
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ps.push_back(run_ps());
    }
    return {median(ours), median(ps)};
}

// The pids of the tree below `root`, read now.
std::vector<std::uint32_t> tree_of(std::uint32_t root) {
    monitor::ProcessTable table;
    table.refresh();
    return monitor::process_tree_pids(table, root);
}

void wait_for_tree(std::uint32_t root, std::size_t size) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (tree_of(root).size() < size) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the tree below %u never reached %zu processes\n", root, size);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr const char* kTreeScript = "for i in $(seq 50); do sleep 3600 & done; wait";

// Descriptors of the processes, opened before a kill, that turn readable as each one ends.
std::vector<int> open_pidfds(const std::vector<std::uint32_t>& pids) {
    std::vector<int> fds;
    for (auto pid : pids) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) {
            std::perror("pidfd_open");
            std::exit(1);
        }
        fds.push_back(fd);
    }
    return fds;
}

// Waits until every process behind the descriptors has ended, and closes them; answers when.
Clock::time_point wait_all_ended(std::vector<int> fds) {
    std::vector<pollfd> left;
    for (int fd : fds) left.push_back({fd, POLLIN, 0});
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!left.empty()) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "%zu members of a killed tree never ended\n", left.size());
            std::exit(1);
        }
        if (::poll(left.data(), left.size(), 1000) < 0 && errno != EINTR) std::exit(1);
        std::erase_if(left, [](const pollfd& p) { return p.revents != 0; });
    }
    auto ended = Clock::now();
    for (int fd : fds) ::close(fd);
    return ended;
}

struct Timed {
    double ended_ms = 0;     // until the last member of the tree has ended
    double answered_ms = 0;  // until `kill` returned
};

// Times `kill` of the tree below `root`, whose members are read first: a thread already waiting
// on their descriptors stops the clock when the last has ended, the same way for every way to
// kill it.
Timed time_kill(std::uint32_t root, const std::function<void()>& kill) {
    auto fds = open_pidfds(tree_of(root));
    Clock::time_point ended;
    std::thread waiter([&] { ended = wait_all_ended(std::move(fds)); });
    // The waiter is in its poll before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = Clock::now();
    kill();
    double answered = ms_since(start);
    waiter.join();
    return {std::chrono::duration<double, std::milli>(ended - start).count(), answered};
}

// A shell running the tree script as the leader of a session and process group of its own, as
// the launcher starts its runs; with `cgroup`, moved into that cgroup before it forks anything.
pid_t spawn_tree(const std::string& cgroup = {}) {
    std::string script =
        cgroup.empty() ? kTreeScript : std::string("kill -STOP $$; ") + kTreeScript;
    pid_t pid = spawn({"bash", "-c", script}, true, true);
    if (pid < 0) std::exit(1);
    if (!cgroup.empty()) {
        int status = 0;
        if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) std::exit(1);
        std::ofstream(cgroup + "/cgroup.procs") << pid << std::flush;
        ::kill(pid, SIGCONT);
    }
    wait_for_tree(static_cast<std::uint32_t>(pid), 51);
    return pid;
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
    pid_t probe = spawn({"sleep", "60"}, true);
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

double time_shell_kill(pid_t shell, const std::function<void()>& kill) {
    auto timed = time_kill(static_cast<std::uint32_t>(shell), kill);
    ::waitpid(shell, nullptr, 0);
    return timed.ended_ms;
}

// process_stop of an app whose run is a shell with 50 children, against killpg() and cgroup.kill
// of a tree of the same shape, round by round.
void bench_stop(bench::BenchApp& handle, const fs::path& home, int rounds) {
    config::AppEntry app;
    app.id = "tree";
    app.name = "Tree";
    app.subfolder = (home / "projects" / "tree").string();
    fs::create_directories(app.subfolder);
    app.auto_port = false;
    app.dev_command = kTreeScript;
    config::LauncherConfig config;
    config.apps = {app};
    if (!config::save_config(config)) std::exit(1);
    auto& manager = *handle.state()->process_manager;
    const auto& table = commands::command_table();
    util::Json args = {{"appId", "tree"}, {"mode", "dev"}};
    auto cgroup = make_cgroup();
    std::vector<double> ours, whole, group, cgroup_kill;
    for (int i = 0; i < rounds; ++i) {
        if (!table.handle("process_start", args, handle)) std::exit(1);
        std::optional<std::uint32_t> pid;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!(pid = manager.status("tree", process::ProcessMode::Dev).pid)) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "tree start failed\n");
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        wait_for_tree(*pid, 51);
        // The command goes on after the kill (the app's ports checked, its running flag saved):
        // the clock of the kill stops when the last member has ended, as the peers' do, and the
        // whole command is timed beside it.
        auto timed = time_kill(*pid, [&] {
            if (!table.handle("process_stop", args, handle)) std::exit(1);
        });
        ours.push_back(timed.ended_ms);
        whole.push_back(timed.answered_ms);

        pid_t shell = spawn_tree();
        group.push_back(time_shell_kill(shell, [&] { ::killpg(shell, SIGKILL); }));
        if (cgroup) {
            shell = spawn_tree(*cgroup);
            cgroup_kill.push_back(
                time_shell_kill(shell, [&] { std::ofstream(*cgroup + "/cgroup.kill") << "1"; }));
        }
    }
    bench::print_rounds("process_stop of a tree of 51, until every member has ended (goal <= 1.3)",
                        "process_stop", ours, "killpg()", group);
    if (cgroup) {
        bench::print_rounds("process_stop of a tree of 51, against cgroup.kill", "process_stop",
                            ours, "cgroup.kill", cgroup_kill);
        ::rmdir(cgroup->c_str());
    } else {
        std::printf("process_stop against cgroup.kill: skipped, %s\n", cgroup.error().c_str());
    }
    bench::print_rounds("  the whole process_stop command, until it answers", "process_stop", whole,
                        "killpg()", group);
}

// A listener of a port that the launcher did not start.
pid_t start_holder(std::uint16_t port) {
    pid_t pid = spawn({"python3", "-c",
                       "import socket, sys, time\n"
                       "s = socket.socket()\n"
                       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', " +
                           std::to_string(port) +
                           "))\n"
                           "s.listen(8)\n"
                           "time.sleep(3600)\n"},
                      true);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!port_open(port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
}

double run_lsof(std::uint16_t port) {
    auto start = Clock::now();
    pid_t pid = spawn({"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms_since(start);
}

// The holder of a port the launcher did not start: its first lookup, and the repeats of every
// poll while it stays, against lsof in the same rounds. `older` holders were started before the
// extra processes: their first lookup looks through all of those first.
void bench_holder(bench::BenchApp& handle, int rounds,
                  const std::vector<std::pair<pid_t, std::uint16_t>>& older) {
    auto& monitor = handle.state()->process_manager->monitor();
    std::vector<double> first, repeat, pass_repeat, lsof;
    for (int i = 0; i < rounds; ++i) {
        auto port = free_port();
        pid_t holder = start_holder(port);
        auto start = Clock::now();
        auto found = monitor::MonitorService::listening_pids_on_port(port);
        first.push_back(ms_since(start));
        if (!found || found->size() != 1 || (*found)[0] != static_cast<std::uint32_t>(holder)) {
            std::fprintf(stderr, "the lookup did not find the holder %d\n", holder);
            std::exit(1);
        }
        std::vector<double> repeats, pass_repeats;
        for (int k = 0; k < 9; ++k) {
            start = Clock::now();
            (void)monitor::MonitorService::listening_pids_on_port(port);
            repeats.push_back(ms_since(start));
            auto pass = monitor.begin_pass();
            start = Clock::now();
            auto listeners = pass.listeners({port}, {});
            pass_repeats.push_back(ms_since(start));
            if (listeners[port] != std::vector<std::uint32_t>{static_cast<std::uint32_t>(holder)})
                std::exit(1);
        }
        repeat.push_back(median(repeats));
        pass_repeat.push_back(median(pass_repeats));
        lsof.push_back(run_lsof(port));
        ::kill(holder, SIGKILL);
        int status = 0;
        ::waitpid(holder, &status, 0);
    }
    bench::print_rounds("holder, first lookup (goal <= 0.1)", "listening_pids_on_port", first,
                        "lsof", lsof);
    std::vector<double> old_first, old_lsof, complete;
    for (const auto& [holder, port] : older) {
        auto start = Clock::now();
        auto inodes = monitor::socket_inodes_on_port(port, monitor::SocketQuery::Listening);
        if (!inodes || monitor::pids_holding_sockets(*inodes).size() != 1) std::exit(1);
        complete.push_back(ms_since(start));
        start = Clock::now();
        auto found = monitor::MonitorService::listening_pids_on_port(port);
        old_first.push_back(ms_since(start));
        if (!found || *found != std::vector<std::uint32_t>{static_cast<std::uint32_t>(holder)})
            std::exit(1);
        old_lsof.push_back(run_lsof(port));
    }
    bench::print_rounds("holder older than the extra processes, first lookup",
                        "listening_pids_on_port", old_first, "lsof", old_lsof);
    bench::print_rounds("  the same, every holder (the look of a kill)", "complete look", complete,
                        "lsof", old_lsof);
    bench::print_rounds("holder, repeat lookup (goal <= 1 ms)", "listening_pids_on_port", repeat,
                        "lsof", lsof);
    bench::print_rounds("holder, repeat in a monitoring pass (goal <= 1 ms)", "pass.listeners",
                        pass_repeat, "lsof", lsof);
}

// Busy loops that keep every core loaded; the one-minute load average is given a minute to
// follow.
std::vector<pid_t> load_machine(int loops) {
    std::vector<pid_t> busy;
    for (int i = 0; i < loops; ++i)
        if (auto pid = spawn({"yes"}, true); pid > 0) {
            busy.push_back(pid);
            g_background.push_back(pid);
        }
    auto deadline = Clock::now() + std::chrono::seconds(75);
    while (load_average() < loops * 0.9 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return busy;
}

}  // namespace

int main(int argc, char** argv) {
    int extra = 500;
    int rounds = 31;
    int loops = 0;
    std::string only;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--load" && i + 1 < argc)
            loops = std::atoi(argv[++i]);
        else
            numbers.push_back(std::atoi(argv[i]));
    }
    // The stop is judged with 5,000 idle processes on the machine.
    if (only == "stop") extra = 5000;
    if (numbers.size() > 0) extra = numbers[0];
    if (numbers.size() > 1) rounds = numbers[1];
    auto wanted = [&](const char* section) { return only.empty() || only == section; };
    char pattern[] = "/tmp/orvel-bench-monitoring-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path home(pattern);
    ::setenv("HOME", pattern, 1);
    fs::create_directories(home / ".orvel-launcher");

    std::atexit(end_background);
    std::vector<std::pair<pid_t, std::uint16_t>> older;
    if (wanted("holder")) {
        for (int i = 0; i < 5; ++i) {
            auto port = free_port();
            auto pid = start_holder(port);
            g_background.push_back(pid);
            older.emplace_back(pid, port);
        }
    }
    for (int i = 0; i < extra; ++i)
        if (auto pid = spawn({"sleep", "3600"}, true); pid > 0) g_background.push_back(pid);

    std::vector<config::AppEntry> apps;
    for (int i = 0; i < 100; ++i) apps.push_back(make_app(home, i, free_port(), i < 10));
    auto write_config = [&](std::size_t count) {
        config::LauncherConfig config;
        config.apps.assign(apps.begin(), apps.begin() + static_cast<std::ptrdiff_t>(count));
        if (!config::save_config(config)) std::exit(1);
    };
    write_config(30);

    bench::BenchApp handle;
    auto& manager = *handle.state()->process_manager;
    for (int i = 0; i < 10; ++i) {
        auto started =
            manager.start(apps[i], process::ProcessMode::Dev,
                          process::resolve_command(apps[i], process::ProcessMode::Dev), handle);
        if (!started) std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    }
    for (int i = 0; i < 10; ++i) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!port_open(*apps[i].port) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    int status = 0;
    std::printf("processes on the machine: %d extra sleepers started\n", extra);
    if (wanted("poll")) {
        auto main_figures = measure(handle, rounds, 10);
        std::printf(
            "30 apps, 10 running: get_monitoring_state %.2f ms, ps %.2f ms, ratio %.3f "
            "(goal <= 0.25), load %.1f\n",
            main_figures.ours, main_figures.ps, main_figures.ours / main_figures.ps,
            load_average());
        double at[3] = {0, 0, 0};
        const std::size_t counts[3] = {10, 30, 100};
        for (int k = 0; k < 3; ++k) {
            write_config(counts[k]);
            auto figures = measure(handle, rounds, 10);
            at[k] = figures.ours;
            std::printf("%3zu apps: get_monitoring_state %.2f ms, ps %.2f ms, ratio %.3f\n",
                        counts[k], figures.ours, figures.ps, figures.ours / figures.ps);
        }
        double slope = (at[2] - at[0]) / 90.0;
        std::printf("slope: %.4f ms per stopped app (goal < 0.1), load %.1f\n", slope,
                    load_average());
    }
    if (wanted("holder")) bench_holder(handle, std::max(rounds / 3, 5), older);
    if (wanted("stop")) {
        auto busy = load_machine(loops);
        if (loops > 0) std::printf("%d busy loops running\n", loops);
        bench_stop(handle, home, std::max(rounds / 3, 5));
        for (auto pid : busy) ::kill(pid, SIGKILL);
        for (auto pid : busy) ::waitpid(pid, &status, 0);
        std::erase_if(g_background, [&](pid_t pid) {
            return std::find(busy.begin(), busy.end(), pid) != busy.end();
        });
    }
    write_config(30);

    for (int i = 0; i < 10; ++i)
        manager.stop(apps[i], process::ProcessMode::Dev,
                     process::resolve_command(apps[i], process::ProcessMode::Dev));
    end_background();
    handle.state()->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
