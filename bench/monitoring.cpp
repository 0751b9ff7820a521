// Times `get_monitoring_state` as the popover calls it, until its answer is the text sent to the
// page, against `ps -e -o pid,ppid,pcpu,rss` run as a child in the same rounds: 30 apps of which
// 10 run (small listening servers started by the supervisor), with 500 extra sleeping processes
// on the machine; then 10, 30 and 100 apps with the same 10 running, for the cost of each stopped
// app. Those three are taken in turn within each round, so that the slope of a round compares
// calls made under the same load; a stopped app's port is held bound (not listening) meanwhile,
// so that no other program on the machine can listen on it and make the app look running.
//
// Then the lookup of a port's holder for a process the launcher did not start, as the snapshots
// make it on every poll: the first lookup after the holder appeared, and the repeats while it
// stays, against `lsof -nP -iTCP:port -sTCP:LISTEN -t`. The first lookup of a holder older than
// the extra processes reads past the newest processes on a few threads; `--holder-threads 1`
// keeps it on one, for the figure of what the threads buy.
//
// (The stop of a process tree is bench-tree_stop.)
//
//   bench-monitoring [extra-processes] [rounds] [--only poll|holder] [--holder-threads N]
//
// Exits non-zero when a row misses its stated goal.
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
#include "spawn_peer.h"
#include "util/json.h"

extern char** environ;

namespace {

using bench::load_average;
using bench::median;
using bench::spawn_peer;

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

double run_ps() {
    auto start = Clock::now();
    pid_t pid = spawn_peer({"ps", "-e", "-o", "pid,ppid,pcpu,rss"}, true);
    if (pid < 0) {
        std::perror("ps");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A port bound and left open without listening: the app whose port it is stays stopped, and no
// other program can listen on it while the benchmark runs.
int hold_port(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("hold port");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port nobody holds now: the kernel picks it for a socket of ours that closes at once.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(hold_port(port));
    return port;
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

// The stated goals, each judged as its row is printed; any miss makes the exit status 1.
class Goals {
  public:
    // The figure must stay at or below the goal (below it, with `strictly`).
    void judge(const char* what, double figure, double goal, bool strictly = false) {
        bool met = strictly ? figure < goal : figure <= goal;
        std::printf("  %s: %.3f, goal %s %.3g: %s\n", what, figure, strictly ? "<" : "<=", goal,
                    met ? "met" : "MISSED");
        missed_ = missed_ || !met;
    }
    [[nodiscard]] bool missed() const { return missed_; }

  private:
    bool missed_ = false;
};

struct Figures {
    std::vector<double> ours;
    std::vector<double> ps;
};

// One call as the page makes it; the clock covers the answer's text, which is what reaches the
// page.
class Poll {
  public:
    explicit Poll(bench::BenchApp& handle) : handle_(handle) {}

    util::Json call() {
        auto answer =
            commands::command_table().handle("get_monitoring_state", util::Json::object(), handle_);
        if (!answer) {
            std::fprintf(stderr, "get_monitoring_state failed: %s\n", answer.error().c_str());
            std::exit(1);
        }
        return *answer;
    }

    double timed() {
        auto start = Clock::now();
        auto text = util::to_compact_json(call());
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (text.empty()) std::exit(1);
        return elapsed;
    }

    // The pass must see just the apps that run, among all the configuration holds.
    void expect(std::size_t running, std::size_t total) {
        auto summary = call()["summary"];
        auto seen = summary["runningCount"].get<std::size_t>();
        auto apps = summary["totalApps"].get<std::size_t>();
        if (seen != running || apps != total) {
            std::fprintf(stderr, "expected %zu running apps of %zu, the pass saw %zu of %zu\n",
                         running, total, seen, apps);
            std::exit(1);
        }
    }

  private:
    bench::BenchApp& handle_;
};

// The launcher trusts a decoded configuration only once its file has aged past one tick of the
// file system's clock; the page polls a configuration that has long been written.
void settle_config() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

Figures measure(bench::BenchApp& handle, int rounds, std::size_t expect_running,
                std::size_t total) {
    Poll poll(handle);
    // The configuration settles and the pass's tables warm up.
    settle_config();
    poll.expect(expect_running, total);
    for (int i = 0; i < 3; ++i) (void)poll.call();
    Figures out;
    for (int i = 0; i < rounds; ++i) {
        out.ours.push_back(poll.timed());
        out.ps.push_back(run_ps());
    }
    return out;
}

// 10, 30 and 100 apps in turn within each round (the order moving on by one each round), each
// call after one untimed call on its settled configuration, and ps once a round.
struct CountFigures {
    static constexpr std::size_t kCounts[3] = {10, 30, 100};
    // The stopped apps that 100 has beyond 10.
    static constexpr double kStopped = static_cast<double>(kCounts[2] - kCounts[0]);
    std::vector<double> ours[3];
    std::vector<double> ps;
    std::vector<double> slopes;  // ms per stopped app, from each round's 10 and 100
};

CountFigures measure_counts(bench::BenchApp& handle, int rounds, std::size_t running,
                            const std::function<void(std::size_t)>& write_config) {
    Poll poll(handle);
    CountFigures out;
    for (auto count : CountFigures::kCounts) {
        write_config(count);
        settle_config();
        poll.expect(running, count);
    }
    for (int r = 0; r < rounds; ++r) {
        double at[3] = {0, 0, 0};
        for (int j = 0; j < 3; ++j) {
            auto k = static_cast<std::size_t>((r + j) % 3);
            write_config(CountFigures::kCounts[k]);
            settle_config();
            (void)poll.call();
            at[k] = poll.timed();
        }
        for (int k = 0; k < 3; ++k) out.ours[k].push_back(at[k]);
        out.slopes.push_back((at[2] - at[0]) / CountFigures::kStopped);
        out.ps.push_back(run_ps());
    }
    return out;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A listener of a port that the launcher did not start.
pid_t start_holder(std::uint16_t port) {
    pid_t pid = spawn_peer({"python3", "-c",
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
    pid_t pid =
        spawn_peer({"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms_since(start);
}

// The holder of a port the launcher did not start: its first lookup, and the repeats of every
// poll while it stays, against lsof in the same rounds. `older` holders were started before the
// extra processes: their first lookup looks through all of those first.
void bench_holder(bench::BenchApp& handle, int rounds,
                  const std::vector<std::pair<pid_t, std::uint16_t>>& older, Goals& goals) {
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
    goals.judge("median against median", median(first) / median(lsof), 0.1);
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
    goals.judge("median, ms", median(repeat), 1.0);
    bench::print_rounds("holder, repeat in a monitoring pass (goal <= 1 ms)", "pass.listeners",
                        pass_repeat, "lsof", lsof);
    goals.judge("median, ms", median(pass_repeat), 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    int extra = 500;
    int rounds = 31;
    int holder_threads = 4;
    std::string only;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--holder-threads" && i + 1 < argc)
            holder_threads = std::max(1, std::atoi(argv[++i]));
        else
            numbers.push_back(std::atoi(argv[i]));
    }
    monitor::set_holder_look_threads(static_cast<std::size_t>(holder_threads));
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
        if (auto pid = spawn_peer({"sleep", "3600"}, true); pid > 0) g_background.push_back(pid);

    std::vector<config::AppEntry> apps;
    // Every app's port is held at once, so that no two are the same; the servers of the first 10
    // take theirs when they start.
    std::vector<int> held_ports;
    for (int i = 0; i < 100; ++i) {
        std::uint16_t port = 0;
        held_ports.push_back(hold_port(port));
        apps.push_back(make_app(home, i, port, i < 10));
    }
    for (int i = 0; i < 10; ++i) {
        ::close(held_ports[static_cast<std::size_t>(i)]);
        held_ports[static_cast<std::size_t>(i)] = -1;
    }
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

    Goals goals;
    std::printf(
        "processes on the machine: %d extra sleepers started; a holder's first look on at "
        "most %d threads\n",
        extra, holder_threads);
    if (wanted("poll")) {
        auto main_figures = measure(handle, rounds, 10, 30);
        bench::print_rounds("30 apps, 10 running (goal <= 0.25)", "get_monitoring_state",
                            main_figures.ours, "ps", main_figures.ps);
        goals.judge("median against median", median(main_figures.ours) / median(main_figures.ps),
                    0.25);
        auto counts = measure_counts(handle, rounds, 10, write_config);
        for (int k = 0; k < 3; ++k) {
            auto label = std::to_string(CountFigures::kCounts[k]) + " apps, 10 running, in turn";
            bench::print_rounds(label.c_str(), "get_monitoring_state", counts.ours[k], "ps",
                                counts.ps);
        }
        auto slope = bench::spread(counts.slopes);
        std::printf(
            "ms per stopped app, 100 apps against 10 in the same round: %.4f/%.4f/%.4f "
            "(min/median/max of %zu rounds); between the medians %.4f; load %.1f\n",
            slope.min, slope.median, slope.max, counts.slopes.size(),
            (median(counts.ours[2]) - median(counts.ours[0])) / CountFigures::kStopped,
            load_average());
        goals.judge("ms per stopped app, median of the rounds", slope.median, 0.1, true);
    }
    if (wanted("holder")) bench_holder(handle, std::max(rounds / 3, 5), older, goals);
    write_config(30);

    for (int i = 0; i < 10; ++i)
        manager.stop(apps[i], process::ProcessMode::Dev,
                     process::resolve_command(apps[i], process::ProcessMode::Dev));
    end_background();
    for (int fd : held_ports)
        if (fd >= 0) ::close(fd);
    handle.state()->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return goals.missed() ? 1 : 0;
}
