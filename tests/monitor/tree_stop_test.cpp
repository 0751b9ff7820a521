// The stop of a run as the program makes it: the program adopts orphans (a subreaper), the run's
// groups are killed first and what left them is found among the program's own children, and
// every adopted process that ends is reaped without taking a tracked child's end from its owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caches/recording_app.h"
#include "commands/table.h"
#include "config/store.h"
#include "monitor/process_table.h"
#include "monitor/service.h"
#include "process/fixtures.h"
#include "process/manager.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "util/spawn.h"

namespace {

using monitor::MonitorService;
using process_tests::pid_alive;
using process_tests::session_members;
using testing_support::eventually;

// This process's children that have ended and wait to be reaped.
std::vector<std::uint32_t> zombie_children() {
    std::vector<std::uint32_t> out;
    auto children = monitor::read_children(static_cast<std::uint32_t>(::getpid()));
    for (auto pid : children.value_or(std::vector<std::uint32_t>{}))
        if (monitor::read_state(pid) == 'Z') out.push_back(pid);
    return out;
}

util::Child spawn_script(const std::string& script) {
    util::SpawnOptions options;
    options.program = "bash";
    options.args = {"-c", script};
    options.out = util::Stdio::Pipe;
    auto child = util::spawn(options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(*child);
}

// Reads the child's output up to "ready".
void wait_ready(util::Child& child) {
    std::string seen;
    char buffer[256];
    while (seen.find("ready") == std::string::npos) {
        ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
}

class TreeStopAsSubreaper : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(util::adopt_orphans()); }
};

TEST_F(TreeStopAsSubreaper, ForkingLoopsAndDoubleForksOfEveryGroupEndWithTheStop) {
    // With job control each job gets a group of its own: a forking loop in the leader's group and
    // one in a group of its own, a double fork whose orphan stays in the leader's group, and one
    // whose orphan is in a group of its own.
    constexpr const char* kScript = R"SH(
(while :; do sleep 300 & done) &
( sleep 300 & )
set -m
(while :; do sleep 300 & done) &
( sleep 300 & )
set +m
echo ready
wait
)SH";
    for (int round = 0; round < 3; ++round) {
        auto root = spawn_script(kScript);
        auto session = static_cast<std::uint32_t>(root.pid());
        wait_ready(root);
        ASSERT_TRUE(eventually([&] { return session_members(session).size() > 20; }));
        auto killed = MonitorService::kill_session_tree(session);
        EXPECT_FALSE(killed.empty());
        EXPECT_EQ(root.wait()->signal, SIGKILL);
        EXPECT_TRUE(eventually([&] { return session_members(session).empty(); }))
            << session_members(session).size() << " left in round " << round;
        for (auto pid : session_members(session)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // Every member that came back to us has been reaped.
        EXPECT_TRUE(eventually([] { return zombie_children().empty(); }))
            << zombie_children().size() << " zombies in round " << round;
    }
}

TEST_F(TreeStopAsSubreaper, AnAdoptedOrphanIsReapedAndATrackedChildsEndReachesItsOwner) {
    // A tracked child that has ended, its owner not yet waiting.
    util::SpawnOptions tracked_options;
    tracked_options.program = "sh";
    tracked_options.args = {"-c", "exit 7"};
    auto tracked = util::spawn(tracked_options);
    ASSERT_TRUE(tracked.has_value()) << tracked.error();
    ASSERT_TRUE(eventually([&] { return tracked->has_exited(); }));

    // An orphan: its parent has ended, so it comes back to us.
    auto parent = spawn_script("sleep 300 & echo $!");
    char buffer[32] = {};
    ASSERT_GT(::read(parent.out.get(), buffer, sizeof buffer - 1), 0);
    auto orphan = static_cast<std::uint32_t>(std::stoul(buffer));
    ASSERT_TRUE(parent.wait()->success());
    ASSERT_TRUE(eventually([&] {
        auto info = monitor::read_process(orphan);
        return info && info->parent == static_cast<std::uint32_t>(::getpid());
    }));
    ::kill(static_cast<pid_t>(orphan), SIGKILL);
    // Gone from the process table altogether: reaped, not a zombie of ours.
    EXPECT_TRUE(eventually([&] { return !monitor::read_state(orphan).has_value(); }));
    EXPECT_EQ(util::reap_adopted(), 0u);

    auto ended = tracked->wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->code, 7);
}

TEST_F(TreeStopAsSubreaper, ADaemonOfItsOwnSessionOutlivesTheStopAndIsReapedWhenItEnds) {
    auto root = spawn_script(
        "setsid sleep 300 & echo K=$!; setsid -f sh -c 'echo D=$$; exec sleep 300' </dev/null; "
        "sleep 300 & echo ready; wait");
    std::string seen;
    char buffer[256];
    while (seen.find("ready") == std::string::npos || seen.find("D=") == std::string::npos) {
        ssize_t n = ::read(root.out.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    auto number_after = [&](const std::string& name) {
        auto at = seen.find(name);
        return at == std::string::npos
                   ? 0u
                   : static_cast<std::uint32_t>(std::stoul(seen.substr(at + name.size())));
    };
    auto kept = number_after("K=");
    auto daemon = number_after("D=");
    ASSERT_TRUE(pid_alive(kept) && pid_alive(daemon)) << seen;
    auto session = static_cast<std::uint32_t>(root.pid());
    (void)MonitorService::kill_session_tree(session);
    EXPECT_EQ(root.wait()->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return session_members(session).empty(); }));
    EXPECT_TRUE(pid_alive(kept));
    EXPECT_TRUE(pid_alive(daemon));
    // Both are ours now; once they end, nothing of them stays behind.
    ::kill(static_cast<pid_t>(kept), SIGKILL);
    ::kill(static_cast<pid_t>(daemon), SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return !monitor::read_state(kept).has_value() && !monitor::read_state(daemon).has_value();
    }));
}

// The stop command as the page sends it, against a run the start command started: a shell
// leading its session with two children.
class StopCommand : public TreeStopAsSubreaper {
  protected:
    void SetUp() override {
        TreeStopAsSubreaper::SetUp();
        auto folder = home_.path() / "tree";
        std::filesystem::create_directories(folder);
        entry_.id = "tree";
        entry_.name = "Tree";
        entry_.subfolder = folder.string();
        entry_.auto_port = false;
        entry_.dev_command = "sleep 300 & sleep 300 & wait";
        config::LauncherConfig config;
        config.apps = {entry_};
        ASSERT_TRUE(config::save_config(config));
    }
    void TearDown() override {
        // Whatever the command did, the supervisor itself ends the run.
        app_.state()->process_manager->stop(entry_, process::ProcessMode::Dev, entry_.dev_command);
        if (leader_ != 0) {
            EXPECT_TRUE(eventually([&] { return session_members(leader_).empty(); }));
        }
    }

    commands::Answer call(std::string_view name) {
        return commands::command_table().handle(name, {{"appId", "tree"}, {"mode", "dev"}}, app_);
    }
    // Starts the run and answers its leader once all three are up and the start has saved the
    // running flag.
    std::uint32_t start() {
        EXPECT_TRUE(call("process_start"));
        auto& manager = *app_.state()->process_manager;
        EXPECT_TRUE(eventually([&] {
            leader_ = manager.status("tree", process::ProcessMode::Dev).pid.value_or(0);
            return leader_ != 0 && session_members(leader_).size() == 3;
        }));
        EXPECT_TRUE(eventually([] {
            auto apps = config::load_config().apps;
            return !apps.empty() && apps.front().session_running_dev;
        }));
        return leader_;
    }

    testing_support::TempHome home_;
    testing_support::RecordingApp app_;
    config::AppEntry entry_;
    std::uint32_t leader_ = 0;
};

TEST_F(StopCommand, TheRunIsKilledBeforeTheStopWaitsForTheConfiguration) {
    auto leader = start();
    ASSERT_NE(leader, 0u);
    // Another thread holds the configuration, as a save in progress does, until the run has ended
    // or a generous bound has passed.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&, until = release.get_future()] {
        auto guard = config::lock_config();
        held.set_value();
        until.wait();
    });
    held.get_future().wait();
    std::optional<commands::Answer> answer;
    std::thread stopper([&] { answer = call("process_stop"); });
    bool ended =
        eventually([&] { return session_members(leader).empty(); }, std::chrono::seconds(10));
    auto left = session_members(leader).size();
    release.set_value();
    holder.join();
    stopper.join();
    EXPECT_TRUE(ended) << left << " of the run left while the configuration was held";
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value()) << answer->error();
    // The rest of the stop came once the configuration was free.
    EXPECT_FALSE(config::load_config().apps.front().session_running_dev);
}

TEST_F(StopCommand, ARunWhoseAppLeftTheConfigurationStillEnds) {
    auto leader = start();
    ASSERT_NE(leader, 0u);
    ASSERT_TRUE(config::save_config(config::LauncherConfig{}));
    auto answer = call("process_stop");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(eventually([&] { return session_members(leader).empty(); }));
    // With nothing tracked, an app that is not there is still not found.
    EXPECT_EQ(call("process_stop").error(), "App not found");
}

}  // namespace
