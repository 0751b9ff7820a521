// The stop of a run as the program makes it: the program adopts orphans (a subreaper), the run's
// groups are killed first and what left them is found among the program's own children, and
// every adopted process that ends is reaped without taking a tracked child's end from its owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/process_table.h"
#include "monitor/service.h"
#include "process/fixtures.h"
#include "support/eventually.h"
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

}  // namespace
