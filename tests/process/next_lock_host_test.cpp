// A Next.js lock left in a project (stale, or shipped in a repository) names a port that the
// user's own service, started in another folder, listens on: the real host's Start, Stop and
// clearing of the dev cache leave that service running and say which process holds the port.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "process/fixtures.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/host.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/spawn.h"

namespace {

using testing_support::eventually;
using testing_support::HostProcess;
using testing_support::TempHome;
using util::Json;
namespace fs = std::filesystem;

// How many of the mode's stored lines say that the port was left to its holder.
std::size_t left_port_lines(HostProcess& host, std::uint16_t port) {
    auto logs = host.call("get_logs", {{"appId", "a1"}, {"mode", "dev"}});
    const std::string needle =
        "Left port " + std::to_string(port) + " of the Next.js dev lock alone: it is held by ";
    std::size_t count = 0;
    for (const auto& line : logs["value"])
        if (line.value("text", "").starts_with(needle)) ++count;
    return count;
}

TEST(NextLockPort, AServiceOfAnotherFolderOnTheLocksPortOutlivesStartStopAndCacheClear) {
    TempHome home;
    auto project = home.path() / "site";
    auto elsewhere = home.path() / "db";
    fs::create_directories(project);
    fs::create_directories(elsewhere);
    std::ofstream(project / "package.json") << R"({"scripts": {"dev": "next dev"}})";
    // A stand-in for the framework's binary that serves until it is stopped, so that the run is
    // still tracked at the stop whatever the machine's load.
    fs::create_directories(project / "node_modules" / ".bin");
    std::ofstream(project / "node_modules" / ".bin" / "next") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(project / "node_modules" / ".bin" / "next", fs::perms::owner_all);

    // The user's service: working in another folder, its command line naming no project path.
    auto lock_port = testing_support::free_port();
    util::SpawnOptions options;
    options.program = "python3";
    options.args = {"-c",
                    "import socket, sys, time\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                    "s.listen(8)\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(600)\n",
                    std::to_string(lock_port)};
    options.cwd = elsewhere;
    options.out = util::Stdio::Pipe;
    auto service = util::spawn(options);
    ASSERT_TRUE(service.has_value()) << service.error();
    char ready[16];
    ASSERT_GT(::read(service->out.get(), ready, sizeof ready), 0);
    const auto service_pid = static_cast<std::uint32_t>(service->pid());
    struct EndsWithTheTest {
        util::Child& child;
        ~EndsWithTheTest() { (void)child.kill(SIGKILL); }
    } ends{*service};

    // A lock naming a server that is gone, and the service's port.
    util::SpawnOptions gone_options;
    gone_options.program = "true";
    auto gone = util::spawn(gone_options);
    ASSERT_TRUE(gone.has_value());
    auto dead_pid = gone->pid();
    (void)gone->wait();
    // Written again before each step: a clean-up deletes a lock whose server is gone.
    auto write_lock = [&] {
        fs::create_directories(project / ".next" / "dev");
        std::ofstream(project / ".next" / "dev" / "lock")
            << R"({"pid": )" << dead_pid << R"(, "port": )" << lock_port << "}";
    };

    Json app = {{"id", "a1"},
                {"name", "Site"},
                {"subfolder", project.string()},
                {"devCommand", "npm run dev"},
                {"buildCommand", ""},
                {"startCommand", ""},
                {"port", testing_support::free_port()},
                {"autoPort", false}};
    Json config = {{"apps", Json::array({app})},
                   {"cursor",
                    {{"cliPath", "agent"},
                     {"autoBuildOnStop", false},
                     {"autoFixOnBuildFail", false},
                     {"httpPort", testing_support::free_port()}}}};
    testing_support::write_text(home.storage() / "config.json", util::to_pretty_json(config));
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    const Json args = {{"appId", "a1"}, {"mode", "dev"}};

    write_lock();
    auto started = host.call("process_start", args);
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The start's worker looks at the lock again just before it spawns: the lock is written anew
    // only once the run is up, or the start itself would meet the next step's lock.
    ASSERT_TRUE(host.wait_event("process-started").has_value());
    ASSERT_EQ(left_port_lines(host, lock_port), 1u);
    EXPECT_TRUE(process_tests::pid_alive(service_pid));
    EXPECT_TRUE(testing_support::port_accepts(lock_port));

    write_lock();
    auto stopped = host.call("process_stop", args);
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_TRUE(process_tests::pid_alive(service_pid));
    EXPECT_TRUE(testing_support::port_accepts(lock_port));

    write_lock();
    auto cleared = host.call("clear_project_cache", args);
    ASSERT_EQ(cleared["ok"], true) << cleared.dump();
    ASSERT_TRUE(host.wait_event("cache-clear-finished").has_value());
    EXPECT_TRUE(process_tests::pid_alive(service_pid));
    EXPECT_TRUE(testing_support::port_accepts(lock_port));

    // One line for each of them: the start, the stop, and the stop before the clearing.
    auto logs = host.call("get_logs", args);
    EXPECT_EQ(left_port_lines(host, lock_port), 3u) << logs.dump();
    EXPECT_NE(logs.dump().find("python3 (PID " + std::to_string(service_pid) + ")"),
              std::string::npos)
        << logs.dump();
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
