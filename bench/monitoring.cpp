// Times `get_monitoring_state` as the popover calls it, against `ps -e -o pid,ppid,pcpu,rss` run
// as a child in the same rounds: 30 apps of which 10 run (small listening servers started by the
// supervisor), with 500 extra sleeping processes on the machine; then 10, 30 and 100 apps with
// the same 10 running, for the cost of each stopped app.
//
//   bench-monitoring [extra-processes] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

pid_t spawn(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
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

}  // namespace

int main(int argc, char** argv) {
    int extra = argc > 1 ? std::atoi(argv[1]) : 500;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 31;
    char pattern[] = "/tmp/orvel-bench-monitoring-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path home(pattern);
    ::setenv("HOME", pattern, 1);
    fs::create_directories(home / ".orvel-launcher");

    std::vector<pid_t> sleepers;
    for (int i = 0; i < extra; ++i)
        if (auto pid = spawn({"sleep", "3600"}, true); pid > 0) sleepers.push_back(pid);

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
    {
        std::printf("processes on the machine: %d extra sleepers started\n", extra);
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

    for (int i = 0; i < 10; ++i)
        manager.stop(apps[i], process::ProcessMode::Dev,
                     process::resolve_command(apps[i], process::ProcessMode::Dev));
    for (auto pid : sleepers) ::kill(pid, SIGKILL);
    for (auto pid : sleepers) ::waitpid(pid, &status, 0);
    handle.state()->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
