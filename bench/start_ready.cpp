// Start-to-ready of a Node server without dependencies (`npm init`, a start script, the lock file
// npm writes, no node_modules): from the page's `process_start` to the first HTTP answer on the
// app's port, against the same command run by hand, `bash -lc 'PORT=<port> npm run start'` in the
// project folder, timed the same way in the same rounds (alternating). Each run is stopped and its
// port seen free before the next. The machine holds 5,000 extra idle processes meanwhile (the
// second argument changes the number), as a developer's desktop may.
//
//   bench-start_ready [rounds] [extra-processes]     (5 rounds at least; 7 by default)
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

#include "../tests/support/ports.h"
#include "bench_app.h"
#include "commands/table.h"
#include "config/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench-start_ready: %s\n", what.c_str());
    std::exit(1);
}

// Whether a GET of "/" on the port is answered with a status line now.
bool answers_http(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        char buffer[16] = {};
        if (::write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1))
            ok = ::read(fd, buffer, 5) == 5 && std::string_view(buffer, 5) == "HTTP/";
    }
    ::close(fd);
    return ok;
}

// Seconds from `begin` until the port answers HTTP (a minute at most).
double until_ready(Clock::time_point begin, std::uint16_t port) {
    auto deadline = begin + std::chrono::seconds(60);
    while (!answers_http(port)) {
        if (Clock::now() > deadline) fail("the server never answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

void until_free(std::uint16_t port) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (testing_support::port_accepts(port)) {
        if (Clock::now() > deadline) fail("the port stayed taken after a stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double ours(bench::BenchApp& handle, std::uint16_t port) {
    const auto& table = commands::command_table();
    const util::Json args = {{"appId", "bench"}, {"mode", "dev"}};
    auto begin = Clock::now();
    if (!table.handle("process_start", args, handle)) fail("process_start failed");
    double seconds = until_ready(begin, port);
    (void)table.handle("process_stop", args, handle);
    until_free(port);
    return seconds;
}

double by_hand(const fs::path& project, std::uint16_t port) {
    const std::string script = "PORT=" + std::to_string(port) + " npm run start";
    std::vector<std::string> args{"bash", "-lc", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    auto begin = Clock::now();
    if (posix_spawnp(&pid, "bash", &actions, &attr, argv.data(), environ) != 0)
        fail("cannot run bash");
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    double seconds = until_ready(begin, port);
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    until_free(port);
    return seconds;
}

void write_project(const fs::path& project) {
    fs::create_directories(project);
    std::ofstream(project / "package.json") << R"({
  "name": "hello-server",
  "version": "1.0.0",
  "main": "server.js",
  "scripts": {"start": "node server.js"},
  "license": "ISC"
})";
    std::ofstream(project / "package-lock.json") << R"({
  "name": "hello-server", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": {"": {"name": "hello-server", "version": "1.0.0", "license": "ISC"}}
})";
    std::ofstream(project / "server.js") << R"(const http = require("http");
http.createServer((req, res) => res.end("hello\n")).listen(Number(process.env.PORT));
)";
}

// Idle processes on the machine for the whole run, ended when it ends.
std::vector<pid_t> g_idle;

void end_idle() {
    for (auto pid : g_idle) ::kill(pid, SIGKILL);
    for (auto pid : g_idle) ::waitpid(pid, nullptr, 0);
    g_idle.clear();
}

void start_idle(int count) {
    std::vector<std::string> args{"sleep", "3600"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ) != 0)
            fail("cannot start the idle processes");
        g_idle.push_back(pid);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
    int extra = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5000;
    std::atexit(end_idle);
    start_idle(extra);
    char pattern[] = "/tmp/orvel-bench-start-ready-XXXXXX";
    if (!::mkdtemp(pattern)) fail("no temp folder");
    const fs::path home(pattern);
    const fs::path project = home / "hello-server";
    write_project(project);
    ::setenv("HOME", pattern, 1);

    const std::uint16_t port = testing_support::free_port();
    config::AppEntry app;
    app.id = "bench";
    app.name = "hello-server";
    app.subfolder = project.string();
    app.dev_command = "npm run start";
    app.start_command = "npm run start";
    app.auto_port = true;
    app.port = port;
    config::LauncherConfig config;
    config.apps = {app};
    config.port_registry.min = port;
    config.port_registry.max = port;
    if (!config::save_config(config)) fail("cannot write the configuration");

    std::vector<double> launcher, hand;
    {
        bench::BenchApp handle;
        // One start first, off the record: npm's and node's files come into the page cache.
        (void)ours(handle, port);
        (void)by_hand(project, port);
        for (int i = 0; i < rounds; ++i) {
            launcher.push_back(ours(handle, port));
            hand.push_back(by_hand(project, port));
        }
    }
    const bool installed = fs::exists(project / "node_modules");
    std::printf("processes on the machine: %d extra idle ones started\n", extra);
    bench::print_rounds_with_goal("start to first HTTP answer (goal <= 1.2)", 1.2, "process_start",
                                  launcher, "bash -lc 'PORT=<port> npm run start'", hand, "s");
    if (installed) std::printf("an install ran and made node_modules\n");
    std::error_code ec;
    fs::remove_all(home, ec);
    return bench::goal_status();
}
