// Runs as they really behave: a server that listens elsewhere than the port it was given, and a
// server that outlives the program that started it (killed with SIGKILL) and must still be
// reachable by the next program's stop and start.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "config/store.h"
#include "logs/log_store.h"
#include "monitor/process_table.h"
#include "process/autostart.h"
#include "process/fixtures.h"
#include "process/manager.h"
#include "support/host.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "util/spawn.h"

namespace {

using process::ProcessManager;
using process::ProcessMode;
using process_tests::pid_alive;
using process_tests::wait_until;
using testing_support::free_port;

TEST(RunsShownPort, TheExpectedPortWhileTheTreeListensOnItOrOnNothing) {
    struct Case {
        std::optional<std::uint16_t> expected;
        std::vector<std::uint16_t> listening;
        std::optional<std::uint16_t> shown;
    };
    const std::vector<Case> cases = {
        {3000, {}, 3000},
        {3000, {3000}, 3000},
        {3000, {3000, 24678}, 3000},
        {3000, {5173}, 5173},
        {3000, {5173, 9229}, 5173},
        {std::nullopt, {}, std::nullopt},
        {std::nullopt, {8000}, 8000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(process::shown_port(c.expected, c.listening), c.shown)
            << c.expected.value_or(0) << " " << c.listening.size();
}

class RunsListening : public ::testing::Test {
  protected:
    void SetUp() override {
        project = home.path() / "project";
        std::filesystem::create_directories(project);
        expected = free_port();
        do actual = free_port();
        while (actual == expected);
        entry.id = "app-1";
        entry.name = "Web";
        entry.subfolder = project.string();
        entry.auto_port = false;
        entry.port = expected;
        manager->report_to(*recorder);
    }
    void TearDown() override { manager->stop(entry, ProcessMode::Dev, entry.dev_command); }

    // Starts `command` as the dev run, as a server that ignores the port it is given would run.
    void start(const std::string& command) {
        entry.dev_command = command;
        config::LauncherConfig config;
        config.apps = {entry};
        ASSERT_TRUE(config::save_config(config).has_value());
        auto started = manager->start(entry, ProcessMode::Dev, command, *recorder);
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    monitor::ProcessSnapshot dev_snapshot() {
        auto pass = manager->monitoring_state(config::load_config());
        return pass.snapshots.at(0);
    }

    std::vector<logs::LogLine> port_lines() {
        std::vector<logs::LogLine> out;
        for (auto& line : logs::get_logs(*logs, "app-1:dev"))
            if (line.text.starts_with("The server listens on port")) out.push_back(line);
        return out;
    }

    testing_support::TempHome home;
    std::filesystem::path project;
    std::uint16_t expected = 0;
    std::uint16_t actual = 0;
    config::AppEntry entry;
    std::shared_ptr<logs::LogStore> logs = std::make_shared<logs::LogStore>();
    std::shared_ptr<ProcessManager> manager = ProcessManager::create(logs);
    std::shared_ptr<process_tests::RecordingApp> recorder = process_tests::make_recorder();
};

TEST_F(RunsListening, ARunListeningElsewhereShowsThatPortAndSaysSoOnce) {
    start("exec python3 -m http.server " + std::to_string(actual) + " --bind 127.0.0.1");
    ASSERT_TRUE(wait_until([&] { return monitor::MonitorService::is_port_open(actual); }));

    for (int poll = 0; poll < 3; ++poll) {
        auto shown = dev_snapshot();
        EXPECT_EQ(shown.status, "running");
        EXPECT_EQ(shown.port, actual);
        EXPECT_TRUE(shown.stats.port_open);
    }
    // The page's single snapshot agrees, and says nothing again.
    auto single = manager->snapshot(entry, ProcessMode::Dev, expected, entry.dev_command, {});
    EXPECT_EQ(single.port, actual);

    auto lines = port_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "The server listens on port " + std::to_string(actual) +
                                 ", not on port " + std::to_string(expected));
    EXPECT_EQ(lines[0].stream, "system");
    std::size_t announced = 0;
    for (const auto& e : recorder->events("log-line"))
        if (e.payload["id"] == lines[0].id) ++announced;
    EXPECT_EQ(announced, 1u);
}

TEST_F(RunsListening, NothingChangesOnTheExpectedPortOrBeforeAnyPort) {
    const std::vector<std::string> commands = {
        "exec python3 -m http.server " + std::to_string(expected) + " --bind 127.0.0.1",
        "exec sleep 600",
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        start(command);
        if (command.find("http.server") != std::string::npos) {
            ASSERT_TRUE(
                wait_until([&] { return monitor::MonitorService::is_port_open(expected); }));
        }
        EXPECT_EQ(dev_snapshot().port, expected);
        EXPECT_TRUE(port_lines().empty());
        manager->stop(entry, ProcessMode::Dev, command);
    }
}

TEST_F(RunsListening, EveryStoredLineOfARunIsAnnouncedOnceWithItsId) {
    // A stranger on the app's port makes the start free it; the stop writes its own lines.
    util::SpawnOptions stranger;
    stranger.program = "python3";
    stranger.args = {"-c", "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                               std::to_string(expected) + "))\ns.listen()\ntime.sleep(600)\n"};
    auto squatter = util::spawn(stranger);
    ASSERT_TRUE(squatter.has_value()) << squatter.error();
    ASSERT_TRUE(wait_until([&] { return monitor::MonitorService::is_port_open(expected); }));
    start("echo up; exec sleep 600");
    // The supervisor's own lines are announced too: wait for the child's.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : recorder->events("log-line"))
            if (e.payload["text"] == "up") return true;
        return false;
    }));
    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    (void)squatter->wait();

    auto stored = logs::get_logs(*logs, "app-1:dev");
    ASSERT_TRUE(wait_until([&] {
        return recorder->events("log-line").size() >= logs::get_logs(*logs, "app-1:dev").size();
    }));
    std::vector<std::string> texts;
    for (const auto& line : stored) {
        texts.push_back(line.text);
        std::size_t announced = 0;
        for (const auto& e : recorder->events("log-line")) {
            if (e.payload["id"] != line.id) continue;
            ++announced;
            EXPECT_EQ(util::to_compact_json(e.payload),
                      util::to_compact_json(
                          logs::log_line_payload("app-1", "dev", line.stream, line.text, line.id)));
        }
        EXPECT_EQ(announced, 1u) << line.text;
    }
    ASSERT_GE(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("Freed port " + std::to_string(expected))) << texts[0];
    EXPECT_EQ(texts[1], "Started Dev: echo up; exec sleep 600");
    EXPECT_EQ(recorder->events("log-line").size(), stored.size());
}

// A dev server on a port the launcher cannot know (it is in no command and no setting): only
// the run's mark ties it to its app. It records each copy's pid.
constexpr const char* kHiddenServer = R"PY(import os, socket, sys
port = int(open("port.txt").read())
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
with open("pids.txt", "a") as f:
    f.write(f"{os.getpid()}\n")
print("listening", flush=True)
while True:
    s.accept()[0].close()
)PY";

// An app of the project that runs `command` in dev mode, saved as the only app.
config::AppEntry only_app(const std::filesystem::path& project, std::string name,
                          std::string command) {
    config::AppEntry entry;
    entry.id = "app-1";
    entry.name = std::move(name);
    entry.subfolder = project.string();
    entry.auto_port = false;
    entry.dev_command = std::move(command);
    config::LauncherConfig config;
    config.apps = {entry};
    EXPECT_TRUE(config::save_config(config).has_value());
    return entry;
}

std::vector<std::uint32_t> live_copies(const std::filesystem::path& project) {
    std::vector<std::uint32_t> out;
    std::ifstream in(project / "pids.txt");
    for (std::uint32_t pid = 0; in >> pid;)
        if (pid_alive(pid)) out.push_back(pid);
    return out;
}

TEST(RunsLeftBehind, AKilledHostsServerIsStoppedAndNotCopiedByTheNextProgram) {
    testing_support::TempHome home;
    auto project = home.path() / "project";
    std::filesystem::create_directories(project);
    std::ofstream(project / "server.py") << kHiddenServer;
    auto port = free_port();
    std::ofstream(project / "port.txt") << port;
    auto entry = only_app(project, "Hidden", "exec python3 server.py");

    auto run_in_a_host_then_kill_it = [&] {
        testing_support::HostProcess host(home.path());
        ASSERT_TRUE(
            host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}})["ok"].get<bool>());
        ASSERT_TRUE(host.wait_event("process-started").has_value());
        ASSERT_TRUE(wait_until([&] { return live_copies(project).size() == 1; }));
        // The host's end is a SIGKILL: it has no chance to stop anything.
    };

    run_in_a_host_then_kill_it();
    auto left = live_copies(project);
    ASSERT_EQ(left.size(), 1u) << "the server outlives the host";
    {
        testing_support::HostProcess host(home.path());
        auto stopped = host.call("process_stop", {{"appId", "app-1"}, {"mode", "dev"}});
        ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped.dump();
        EXPECT_TRUE(wait_until([&] { return !pid_alive(left[0]); }))
            << "the next host's stop ends the server it did not start";
        EXPECT_FALSE(monitor::MonitorService::is_port_open(port));
        EXPECT_EQ(host.finish(), 0);
    }

    // Left running at the kill, so the next program starts it again: once.
    run_in_a_host_then_kill_it();
    left = live_copies(project);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(config::load_config().apps.at(0).session_running_dev);
    auto recorder = process_tests::make_recorder();
    auto manager = ProcessManager::create(std::make_shared<logs::LogStore>());
    process::autostart_apps(*recorder, manager);
    ASSERT_TRUE(wait_until([&] { return !recorder->events("process-started").empty(); }));
    ASSERT_TRUE(wait_until([&] {
        auto copies = live_copies(project);
        return copies.size() == 1 && copies[0] != left[0];
    })) << "the autostart replaces the copy left behind instead of adding one";
    EXPECT_FALSE(pid_alive(left[0]));
    EXPECT_TRUE(recorder->events("process-start-failed").empty());
    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    EXPECT_TRUE(wait_until([&] { return live_copies(project).empty(); }));
}

// A dev script that hands processes off as real ones do: a child that calls setsid in place (it
// stays below the shell), a daemon that forks away with `setsid -f`, and a tmux server; beside
// them the run's own: a child, and a grandchild whose parent ended (adopted, still in the
// run's session). Each writes its pid; "ready" comes once all have.
constexpr const char* kHandingOff = R"SH(setsid sleep 3600 &
echo $! > kept-child.pid
setsid -f sh -c 'echo $$ > daemon.pid; exec sleep 3600' < /dev/null > /dev/null 2>&1
tmux -S "$PWD/tmux.sock" -f /dev/null new-session -d 'sleep 3600'
tmux -S "$PWD/tmux.sock" display-message -p '#{pid}' > tmux.pid
sleep 3600 &
echo $! > member.pid
( sleep 3600 & echo $! > orphan.pid )
while [ ! -s daemon.pid ]; do sleep 0.05; done
echo ready > ready
wait
)SH";

class RunsHandingOff : public ::testing::Test {
  protected:
    void SetUp() override {
        project = home.path() / "p";
        std::filesystem::create_directories(project);
        std::ofstream(project / "dev.sh") << kHandingOff;
        entry = only_app(project, "Hands off", "exec bash dev.sh");
    }

    // The user's processes outlive the test too: they are ended here.
    void TearDown() override {
        util::SpawnOptions kill_server;
        kill_server.program = "tmux";
        kill_server.args = {"-S", (project / "tmux.sock").string(), "kill-server"};
        if (auto tmux = util::spawn(kill_server)) (void)tmux->wait();
        for (const char* name : {"kept-child", "daemon", "tmux", "member", "orphan"})
            if (auto pid = pid_of(name); pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    std::uint32_t pid_of(const std::string& name) const {
        std::uint32_t pid = 0;
        std::ifstream(project / (name + ".pid")) >> pid;
        return pid;
    }

    bool ready() const { return std::filesystem::exists(project / "ready"); }

    void stop_a_tracked_run();

    // The run's own are gone and every process it handed off runs on.
    void expect_only_the_run_ended(std::uint32_t leader) const {
        for (auto pid : {leader, pid_of("member"), pid_of("orphan")})
            EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
        for (const char* name : {"kept-child", "daemon", "tmux"})
            EXPECT_TRUE(pid_alive(pid_of(name))) << name << " " << pid_of(name);
    }

    testing_support::TempHome home;
    std::filesystem::path project;
    config::AppEntry entry;
};

TEST_F(RunsHandingOff, ATrackedStopEndsTheRunsTreeAndSessionOnly) {
    stop_a_tracked_run();
}

// As the program runs: what leaves the run comes back to it, also what is not the run's.
TEST_F(RunsHandingOff, ATrackedStopOfTheOrphansAdopterEndsTheRunsTreeAndSessionOnly) {
    ASSERT_TRUE(util::adopt_orphans());
    stop_a_tracked_run();
}

void RunsHandingOff::stop_a_tracked_run() {
    auto logs = std::make_shared<logs::LogStore>();
    auto manager = ProcessManager::create(logs);
    auto recorder = process_tests::make_recorder();
    auto started = manager->start(entry, ProcessMode::Dev, entry.dev_command, *recorder);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(wait_until([&] { return ready(); }));
    auto leader = started->pid.value_or(0);
    for (const char* name : {"kept-child", "daemon", "tmux", "member", "orphan"})
        ASSERT_TRUE(pid_alive(pid_of(name))) << name;
    auto kept = monitor::read_process(pid_of("kept-child"));
    ASSERT_TRUE(kept && kept->parent == leader && kept->session != leader)
        << "the fixture's setsid child must stay below the shell in a session of its own";
    auto orphan = monitor::read_process(pid_of("orphan"));
    ASSERT_TRUE(orphan && orphan->session == leader && orphan->parent != leader);

    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    expect_only_the_run_ended(leader);
}

TEST_F(RunsHandingOff, ARunLeftByAKilledHostEndsInItsSessionOnly) {
    std::uint32_t leader = 0;
    {
        testing_support::HostProcess host(home.path());
        auto answer = host.call("process_start", {{"appId", "app-1"}, {"mode", "dev"}});
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
        ASSERT_TRUE(wait_until([&] { return ready(); }));
        // The run's session is named after its leader, the shell the host started.
        auto member = monitor::read_process(pid_of("member"));
        ASSERT_TRUE(member.has_value());
        leader = member->session;
        ASSERT_TRUE(
            wait_until([] { return config::load_config().apps.at(0).session_running_dev; }));
        // The host's end is a SIGKILL: it has no chance to stop anything.
    }
    ASSERT_TRUE(pid_alive(leader)) << "the run outlives the host";
    testing_support::HostProcess host(home.path());
    auto stopped = host.call("process_stop", {{"appId", "app-1"}, {"mode", "dev"}});
    ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped.dump();
    expect_only_the_run_ended(leader);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
