// The process-tree, port and kill service, against real processes and real loopback sockets.
#include "monitor/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "monitor/process_index.h"
#include "monitor/sockets.h"
#include "process/fixtures.h"
#include "util/spawn.h"

namespace {

using monitor::MonitorService;
using process_tests::free_port;
using process_tests::Listener;
using process_tests::pid_alive;
using process_tests::ScratchDir;
using process_tests::session_members;
using process_tests::wait_until;

// Reads "NAME=pid" lines from the child's output until every name has been seen.
std::map<std::string, std::uint32_t> read_pids(util::Child& child, std::size_t count) {
    // Names are counted once: a repeated name overwrites its entry and brings the loop no closer
    // to count. Lines that arrived together are all taken, so the map can also hold more than
    // count entries.
    std::map<std::string, std::uint32_t> pids;
    // Carries an unfinished line from one read to the next. If a pipe read ends at "G=12" and the
    // next brings "34\n", the entry becomes 1234, not 12. The carry is lost on return, so a second
    // call on the same child relies on the script printing nothing more until it is triggered.
    std::string pending;
    char buffer[256];
    while (pids.size() < count) {
        ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
        // End of file or a read error ends the loop with a short map. Callers check the size, so a
        // script that died early fails the test instead of blocking it.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto eq = line.find('=');
            if (eq != std::string::npos)
                pids[line.substr(0, eq)] =
                    static_cast<std::uint32_t>(std::stoul(line.substr(eq + 1)));
        }
    }
    return pids;
}

// With new_session the shell's pid doubles as its session id. The tests that pass root.pid() to
// session_members or kill_session_tree depend on that default.
util::Child spawn_bash(const std::string& script, bool new_session = true) {
    util::SpawnOptions options;
    options.program = "bash";
    options.args = {"-c", script};
    options.out = util::Stdio::Pipe;
    options.new_session = new_session;
    auto child = util::spawn(options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(*child);
}

// A listener in a child process, so that it can be killed without taking the test with it.
util::Child spawn_listener(const std::string& address, std::uint16_t port,
                           const char* kind = "SOCK_STREAM") {
    util::SpawnOptions options;
    options.program = "python3";
    // A colon appears in IPv6 literals such as "::1" but not in dotted IPv4 ones, so it is enough
    // to pick the address family.
    bool v6 = address.find(':') != std::string::npos;
    // The script prints only after bind and, for a stream socket, listen have succeeded. Datagram
    // sockets have no listen state, so that line is left out for them. The long sleep keeps the
    // process, and with it the socket, in place until a test kills it.
    options.args = {"-c", std::string("import socket,sys,time\n") + "s=socket.socket(socket." +
                              (v6 ? "AF_INET6" : "AF_INET") + ", socket." + kind + ")\n" +
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n" +
                              "s.bind(('" + address + "', " + std::to_string(port) + "))\n" +
                              (std::string(kind) == "SOCK_STREAM" ? "s.listen(8)\n" : "") +
                              "print('ready', flush=True)\ntime.sleep(600)\n"};
    options.out = util::Stdio::Pipe;
    auto child = util::spawn(options);
    if (!child) ADD_FAILURE() << child.error();
    // Blocks until the script reports, so that a caller can look the port up straight away without
    // polling for the bind.
    char buffer[16];
    (void)::read(child->out.get(), buffer, sizeof buffer);  // "ready"
    return std::move(*child);
}

TEST(MonitorProcessTree, ParentsComeBeforeChildrenAndKillGoesDeepestFirst) {
    // Builds a chain of three: the outer shell, the inner bash C and its sleep G. The two echo
    // lines come from different processes and may arrive in either order, which is why pids are
    // looked up by name. The wait commands keep both shells alive as parents.
    auto root = spawn_bash("bash -c 'sleep 300 & echo G=$!; wait' & echo C=$!; wait");
    auto pids = read_pids(root, 2);
    ASSERT_EQ(pids.size(), 2u);
    auto shell = static_cast<std::uint32_t>(root.pid());
    ASSERT_TRUE(wait_until([&] {
        monitor::ProcessTable table;
        table.refresh();
        return monitor::process_tree_pids(table, shell).size() == 3;
    }));
    monitor::ProcessTable table;
    table.refresh();
    EXPECT_EQ(monitor::process_tree_pids(table, shell),
              (std::vector<std::uint32_t>{shell, pids["C"], pids["G"]}));
    EXPECT_EQ(monitor::process_tree_pids(table, pids["G"]),
              (std::vector<std::uint32_t>{pids["G"]}));
    // A pid that is not in the table still yields a tree of itself alone. 4000000000 lies above
    // the highest pid Linux can hand out, so no real process can match it.
    EXPECT_EQ(monitor::process_tree_pids(table, 4000000000u),
              (std::vector<std::uint32_t>{4000000000u}));

    // The expected order is the exact reverse of the parents-first listing above: G, then C, then
    // the shell.
    auto killed = MonitorService::kill_process_tree(shell);
    EXPECT_EQ(killed, (std::vector<std::uint32_t>{pids["G"], pids["C"], shell}));
    auto ended = root.wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    // Only the root is a child of this test and can be waited for. G and C pass to another parent
    // that reaps them in its own time, so their end has to be polled.
    EXPECT_TRUE(wait_until([&] { return !pid_alive(pids["G"]) && !pid_alive(pids["C"]); }));
}

TEST(MonitorProcessTree, ProtectedProcessesAreNeverSignalled) {
    // To kill(), 0 means the caller's whole process group, and 1 is init. The other three are this
    // test, its group leader and its parent, so a signal that got through would take down the test
    // run itself. Some of them may be the same pid, which does no harm here.
    const std::vector<std::uint32_t> protected_pids = {
        0u, 1u, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getpgrp()),
        static_cast<std::uint32_t>(::getppid())};
    for (auto pid : protected_pids) {
        EXPECT_TRUE(monitor::is_protected_pid(pid)) << pid;
        EXPECT_TRUE(MonitorService::kill_process_tree(pid).empty()) << pid;
        EXPECT_TRUE(MonitorService::kill_session_tree(pid).empty()) << pid;
    }
    // Values that a signed pid would read as "every process" or a group.
    for (std::uint32_t pid : {0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
        // Read as signed 32-bit numbers, 0xFFFFFFFF is -1, which kill() takes as every process it
        // may signal, 0xFFFFFFFE is -2, which means group 2, and 0x80000000 is the lowest negative
        // value.
        EXPECT_TRUE(monitor::is_protected_pid(pid)) << pid;
        EXPECT_TRUE(MonitorService::kill_process_tree(pid).empty()) << pid;
    }
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getppid())));
}

TEST(MonitorProcessTree, SessionKillReachesOrphanedDescendants) {
    // The subshell exits at once, so its sleep is adopted by init yet stays in the session.
    auto root = spawn_bash("(sleep 300 & echo O=$!); echo R=$$; sleep 300");
    // The shell runs the subshell in the foreground and prints R only once it has returned. Having
    // both names therefore means the subshell has ended and the sleep has lost its original
    // parent.
    auto pids = read_pids(root, 2);
    ASSERT_EQ(pids.size(), 2u);
    auto orphan = pids["O"];
    ASSERT_TRUE(wait_until([&] {
        auto info = monitor::read_process(orphan);
        return info && info->parent != static_cast<std::uint32_t>(root.pid());
    }));
    // No chain of parent links leads from the shell to the orphan any more, so a walk down the
    // tree would miss it. Shared session membership is what still ties the two together.
    auto killed = MonitorService::kill_session_tree(static_cast<std::uint32_t>(root.pid()));
    EXPECT_NE(std::find(killed.begin(), killed.end(), orphan), killed.end());
    EXPECT_EQ(root.wait()->signal, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !pid_alive(orphan); }));
}

TEST(MonitorProcessTree, TreeThatKeepsForkingEndsWhole) {
    // Two shells that fork as fast as they can: children keep appearing between the read of the
    // table and the kills. Anything the kill missed would be adopted by init and stay in the
    // session.
    for (int round = 0; round < 5; ++round) {
        // One loop runs in a background subshell and one in the shell itself, so new children
        // appear at two levels of the tree. The outcome depends on timing, hence several rounds.
        auto root =
            spawn_bash("(while :; do sleep 300 & done) & while :; do sleep 300 & done", true);
        auto shell = static_cast<std::uint32_t>(root.pid());
        // Lets the forking get well under way first, so that the kill meets a tree that is already
        // large and still growing.
        ASSERT_TRUE(wait_until([&] { return session_members(shell).size() > 20; }));
        auto killed = MonitorService::kill_process_tree(shell);
        // The root has to come last even when later children had to be caught along the way:
        // deepest first holds for the whole list.
        EXPECT_EQ(killed.back(), shell);
        EXPECT_EQ(root.wait()->signal, SIGKILL);
        EXPECT_TRUE(wait_until([&] { return session_members(shell).empty(); }))
            << session_members(shell).size() << " left in round " << round;
        // Does nothing when the expectation above held. After a failure it clears the leftovers so
        // that they don't burden later rounds or outlive the test.
        for (auto pid : session_members(shell)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

TEST(MonitorProcessTable, EndedChildIsNotRunningBeforeItIsReaped) {
    util::SpawnOptions options;
    options.program = "true";
    auto child = util::spawn(options);
    ASSERT_TRUE(child.has_value());
    // has_exited must notice the end without reaping the child. If it reaped, the pid would be
    // gone and the zombie check below would have nothing to find.
    ASSERT_TRUE(wait_until([&] { return child->has_exited(); }));
    EXPECT_TRUE(process_tests::pid_exists(static_cast<std::uint32_t>(child->pid())));  // a zombie
    // A zombie keeps its pid until its parent waits for it, so a mere existence test would say yes
    // here. Running has to mean more than having an entry in the process table.
    EXPECT_FALSE(MonitorService::is_process_running(static_cast<std::uint32_t>(child->pid())));
    EXPECT_TRUE(MonitorService::is_process_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(MonitorService::is_process_running(0));
}

TEST(MonitorProcessTable, StatsSumTheTreeOncePerRoot) {
    MonitorService service;
    auto root = spawn_bash("sleep 300 & echo C=$!; wait");
    auto pids = read_pids(root, 1);
    auto shell = static_cast<std::uint32_t>(root.pid());
    // Between fork and exec the child is still a copy of bash. The name "sleep" shows that the
    // exec is done, and the non-zero memory that its figures can be compared.
    ASSERT_TRUE(wait_until([&] {
        auto info = monitor::read_process(pids["C"]);
        return info && info->name == "sleep" && info->memory_bytes > 0;
    }));
    // Four pids with the shell given twice make three entries. The child is asked for both by
    // itself and as part of the shell's tree, and the unknown pid still gets an entry, with
    // default values.
    auto stats = service.stats_for_pids({shell, shell, pids["C"], 4000000000u});
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_GT(stats[pids["C"]].memory_bytes, 0u);
    // The shell's figure is its own memory plus the child's, so it must be strictly larger than
    // the child's alone.
    EXPECT_GT(stats[shell].memory_bytes, stats[pids["C"]].memory_bytes);
    EXPECT_EQ(stats[4000000000u], monitor::ProcessStats{});
    EXPECT_FALSE(stats[shell].port_open);
    MonitorService::kill_process_tree(shell);
}

// The index keeps parent links from one pass to the next and reads only what changed: after
// forks, exits and a reparenting its trees must still be those of a table read afresh.
TEST(MonitorProcessIndex, TreesMatchAFreshTableAcrossForksExitsAndReparenting) {
    ScratchDir dir;
    auto go = (dir.path() / "go").string();
    // M is a subshell with G below it. The outer shell polls for the go file and starts N only
    // once that exists, so the test decides when the fork happens.
    auto root = spawn_bash(
        "( sleep 300 & echo G=$!; wait ) & echo M=$!; "
        "while [ ! -e '" +
        go +
        "' ]; do sleep 0.02; done; "
        "sleep 300 & echo N=$!; wait");
    auto pids = read_pids(root, 2);
    ASSERT_EQ(pids.size(), 2u);
    auto root_pid = static_cast<std::uint32_t>(root.pid());
    monitor::ProcessIndex index;
    index.scan(true);
    // Each call moves the index on by one scan before comparing. The index and the table are read
    // one after the other, and a process that starts or ends in between makes them differ for a
    // moment, so callers retry through wait_until.
    auto matches_fresh_table = [&] {
        index.scan();
        std::vector<std::uint32_t> tree;
        index.tree(root_pid, tree);
        monitor::ProcessTable table;
        table.refresh();
        return tree == monitor::process_tree_pids(table, root_pid);
    };
    // Looks at the index as the last scan left it and does not scan itself. In the combined
    // conditions below it therefore has to come after matches_fresh_table.
    auto in_tree = [&](std::uint32_t pid) {
        std::vector<std::uint32_t> tree;
        index.tree(root_pid, tree);
        return std::find(tree.begin(), tree.end(), pid) != tree.end();
    };
    ASSERT_TRUE(wait_until(matches_fresh_table));
    EXPECT_TRUE(in_tree(pids["G"]));

    // The middle process ends: its child goes to another parent, outside the tree.
    ::kill(static_cast<pid_t>(pids["M"]), SIGKILL);
    // Agreement with the table alone could be met before the kill has taken effect, so G's absence
    // is required as well. From here on a tree kill from the root no longer reaches G, which is
    // why the end of the test kills it by its own pid.
    EXPECT_TRUE(wait_until([&] { return matches_fresh_table() && !in_tree(pids["G"]); }));
    // A new child appears.
    std::ofstream(go) << "1";
    auto later = read_pids(root, 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return matches_fresh_table() && in_tree(later["N"]); }));

    ::kill(static_cast<pid_t>(pids["G"]), SIGKILL);
    (void)MonitorService::kill_process_tree(root_pid);
    (void)root.wait();
}

TEST(MonitorPorts, OpenPortIsSeenOnEveryLoopbackAndWildcardAddress) {
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
        Listener listener(address);
        ASSERT_TRUE(listener.ok()) << address;
        EXPECT_TRUE(MonitorService::is_port_open(listener.port())) << address;
        // The number is kept before closing, so that the second check asks about the same port
        // without consulting a closed listener.
        auto port = listener.port();
        listener.close();
        EXPECT_FALSE(MonitorService::is_port_open(port)) << address;
    }
    EXPECT_FALSE(MonitorService::is_port_open(0));
}

TEST(MonitorPorts, TestingAPortNeverTakesIt) {
    auto port = free_port();
    // Repeating the probe gives a socket left bound, or a connection left in TIME_WAIT, many
    // chances to build up. Either could make the plain bind below fail with "address in use".
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(MonitorService::is_port_open(port));
    // A server binding without address reuse right after still gets the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(MonitorPorts, ListenerOfAnotherProcessIsFoundAndKilled) {
    auto port = free_port();
    auto listener = spawn_listener("::1", port);
    auto pid = static_cast<std::uint32_t>(listener.pid());
    auto listed = MonitorService::listening_pids_on_port(port);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::uint32_t>{pid}));
    auto killed = MonitorService::kill_processes_on_port(port);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(*killed, (std::vector<std::uint32_t>{pid}));
    // There is no polling here: by the time the kill returns, the port must already be free. The
    // listener has not been reaped yet, so this must hold while it may still be a zombie.
    EXPECT_FALSE(MonitorService::is_port_open(port));
    EXPECT_EQ(listener.wait()->signal, SIGKILL);
}

// Python that listens on 127.0.0.1:port as `s`, with os, socket, sys and time imported.
std::string listener_script(std::uint16_t port) {
    // Prints nothing itself, so callers append their own output and behaviour. A child forked in
    // that later code inherits `s`, which makes both processes holders of the same listening
    // socket.
    return "import os, socket, sys, time\n"
           "s = socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind(('127.0.0.1', " +
           std::to_string(port) +
           "))\n"
           "s.listen(8)\n";
}

TEST(MonitorPorts, RepeatedLookupNoticesAChangedHolder) {
    // The listener hands its socket to a forked child and closes its own copy when the trigger
    // file appears: the same socket, another holder.
    ScratchDir dir;
    auto trigger = dir.path() / "move";
    auto port = free_port();
    util::SpawnOptions options;
    options.program = "python3";
    options.args = {"-c",
                    listener_script(port) +
                        "print('ready', flush=True)\n"
                        "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                        "child = os.fork()\n"
                        "if child == 0:\n"
                        "    time.sleep(600)\n"
                        "    os._exit(0)\n"
                        "s.close()\n"
                        "print('C=%d' % child, flush=True)\n"
                        "time.sleep(600)\n",
                    trigger.string()};
    options.out = util::Stdio::Pipe;
    auto first = util::spawn(options);
    ASSERT_TRUE(first.has_value()) << first.error();
    char ready[8];
    // "ready" and its newline are exactly six bytes. Asking for no more keeps this read from
    // swallowing part of the C= line that read_pids needs later.
    ASSERT_GT(::read(first->out.get(), ready, 6), 0);
    const std::vector<std::uint32_t> holder{static_cast<std::uint32_t>(first->pid())};
    // Repeated lookups give any remembered answer a chance to settle on the first holder before
    // the holder changes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(MonitorService::listening_pids_on_port(port), holder);

    std::ofstream(trigger).put('\n');
    // The script closes its own copy before it prints C, so once the line is read the child is
    // already the sole holder and the lookup can be checked without waiting.
    auto moved = read_pids(*first, 1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(MonitorService::listening_pids_on_port(port),
              (std::vector<std::uint32_t>{moved["C"]}));

    // A new listener on the same port once both are gone.
    MonitorService::kill_process_tree(moved["C"]);
    MonitorService::kill_process_tree(holder[0]);
    (void)first->wait();
    ASSERT_TRUE(wait_until([&] { return !MonitorService::is_port_open(port); }));
    auto second = spawn_listener("127.0.0.1", port);
    EXPECT_EQ(MonitorService::listening_pids_on_port(port),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(second.pid())}));
    MonitorService::kill_process_tree(static_cast<std::uint32_t>(second.pid()));
}

TEST(MonitorPorts, AHolderOlderThanManyProcessesIsFoundAsTheNewestWorkerAndItsParent) {
    // A server with two forked workers sharing its socket, then more processes than the look
    // takes alone: the look of the older part of the table, however it is split, answers as
    // one look from the newest process down would, the newest worker and the server above it.
    auto port = free_port();
    util::SpawnOptions options;
    options.program = "python3";
    options.args = {"-c", listener_script(port) +
                              "for name in ('A', 'B'):\n"
                              "    child = os.fork()\n"
                              "    if child == 0:\n"
                              "        time.sleep(600)\n"
                              "        os._exit(0)\n"
                              "    print('%s=%d' % (name, child), flush=True)\n"
                              "time.sleep(600)\n"};
    options.out = util::Stdio::Pipe;
    options.new_session = true;
    auto server = util::spawn(options);
    ASSERT_TRUE(server.has_value()) << server.error();
    auto workers = read_pids(*server, 2);
    ASSERT_EQ(workers.size(), 2u);
    // The shell prints N after its loop, by which time all 100 sleeps have been forked. Together
    // with the shell itself the session has 101 members, enough for the "more than 100" below.
    auto newer = spawn_bash("for i in $(seq 100); do sleep 600 & done; echo N=$$; wait");
    ASSERT_EQ(read_pids(newer, 1).size(), 1u);
    ASSERT_TRUE(wait_until(
        [&] { return session_members(static_cast<std::uint32_t>(newer.pid())).size() > 100; }));

    // "Newest" goes by pid: where pids wrapped around, the server may come first itself.
    const auto leader = static_cast<std::uint32_t>(server->pid());
    // With server 500 and workers 501 and 502, the newest is 502 and the answer is {500, 502};
    // worker 501 is left out. With server 4000 and workers 300 and 301 after a wrap, the server is
    // itself the newest and is the whole answer.
    const auto newest = std::max({leader, workers["A"], workers["B"]});
    auto expected = newest == leader ? std::vector<std::uint32_t>{leader}
                                     : std::vector<std::uint32_t>{leader, newest};
    EXPECT_EQ(MonitorService::listening_pids_on_port(port), expected);
    MonitorService::kill_process_tree(static_cast<std::uint32_t>(newer.pid()));
    MonitorService::kill_process_tree(static_cast<std::uint32_t>(server->pid()));
    (void)newer.wait();
    (void)server->wait();
}

TEST(MonitorPorts, ATreesKeptPortsGoWithItsLastCopyAndAHandedInSocketShowsOnTheFreshLook) {
    // The tree is one forked child sharing its parent's listening socket. The child closes its
    // copy while the parent, outside the tree, keeps the socket listening: the same members and
    // the same socket table, yet the port is no longer the tree's. Then the parent hands it back
    // over a unix socket, which the kept answer cannot see before its fresh look.
    ScratchDir dir;
    auto port = free_port();
    util::SpawnOptions options;
    options.program = "python3";
    // The socket pair is made before the fork so that both sides share it, and ahead of the
    // listener script's imports, hence the inline import. After closing its copy, the child blocks
    // in recv_fds until the parent sends the socket back.
    options.args = {"-c",
                    "a, b = __import__('socket').socketpair()\n" + listener_script(port) +
                        "def wait(name):\n"
                        "    while not os.path.exists(os.path.join(sys.argv[1], name)):\n"
                        "        time.sleep(0.01)\n"
                        "child = os.fork()\n"
                        "if child == 0:\n"
                        "    wait('close'); s.close(); print('closed=1', flush=True)\n"
                        "    kept = socket.recv_fds(b, 1, 1)\n"
                        "    print('got=1', flush=True)\n"
                        "    time.sleep(600)\n"
                        "    os._exit(0)\n"
                        "print('C=%d' % child, flush=True)\n"
                        "wait('hand'); socket.send_fds(a, [b'x'], [s.fileno()])\n"
                        "time.sleep(600)\n",
                    dir.path().string()};
    options.out = util::Stdio::Pipe;
    options.new_session = true;
    auto server = util::spawn(options);
    ASSERT_TRUE(server.has_value()) << server.error();
    // A missing name reads as 0 from the map, which the assertion below turns into a failure.
    const auto child = read_pids(*server, 1)["C"];
    ASSERT_NE(child, 0u);
    const std::vector<std::uint32_t> tree{child};
    // Reads the system's listening sockets anew at each call. A failed read is recorded as a test
    // failure and continues as an empty list.
    auto table = [] {
        auto sockets = monitor::listening_sockets();
        EXPECT_TRUE(sockets.has_value());
        return sockets.value_or(std::vector<monitor::ListeningSocket>{});
    };
    const std::vector<std::uint16_t> held{port}, none;
    monitor::TreePorts ports;
    // Times are handed to ports_within as arguments, so the test steps seconds ahead by adding to
    // this start and doesn't have to sleep.
    const auto start = monitor::TreePorts::Clock::now();
    EXPECT_EQ(ports.ports_within(child, tree, table(), start), held);
    EXPECT_EQ(ports.ports_within(child, tree, table(), start + std::chrono::seconds(2)), held);

    std::ofstream(dir.path() / "close").put('\n');
    ASSERT_EQ(read_pids(*server, 1).count("closed"), 1u);
    // Shows that the parent still keeps the port listening. The empty answer below must then come
    // from the child having lost its copy, not from the socket having disappeared.
    ASSERT_TRUE(std::ranges::any_of(table(), [&](const auto& s) { return s.port == port; }));
    EXPECT_EQ(ports.ports_within(child, tree, table(), start + std::chrono::seconds(4)), none);

    std::ofstream(dir.path() / "hand").put('\n');
    ASSERT_EQ(read_pids(*server, 1).count("got"), 1u);
    // Counted from the look at four seconds, the last one taken, and not from the start. This is
    // the point at which the kept empty answer has to be checked again.
    const auto fresh = start + std::chrono::seconds(4) + monitor::TreePorts::kFreshLook;
    EXPECT_EQ(ports.ports_within(child, tree, table(), fresh), held);

    MonitorService::kill_session_tree(static_cast<std::uint32_t>(server->pid()));
    (void)server->wait();
}

TEST(MonitorPorts, WithoutListenerLocalHoldersCountButRemoteClientsDoNot) {
    // A UDP socket bound to the port: no TCP listener, yet the port's holder.
    auto port = free_port();
    // Binding a datagram socket needs no listen, so the port has a local holder although no TCP
    // listener exists.
    auto udp = spawn_listener("127.0.0.1", port, "SOCK_DGRAM");
    auto listed = MonitorService::listening_pids_on_port(port);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(udp.pid())}));
    MonitorService::kill_process_tree(static_cast<std::uint32_t>(udp.pid()));

    // A client whose connection only points at the port is left alone.
    Listener server("127.0.0.1");
    auto client = spawn_bash("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) +
                             "; echo C=$$; sleep 300");
    // The shell prints C after its redirection has opened the connection, so the client is
    // connected before the server's listener is closed. The server's port is the remote end of
    // that connection; the client's own local port is a different one.
    auto client_pids = read_pids(client, 1);
    auto server_port = server.port();
    server.close();  // the listener goes; the client's connection stays
    auto holders = MonitorService::listening_pids_on_port(server_port);
    ASSERT_TRUE(holders.has_value());
    // Checks just the client's absence and leaves open whether others are listed.
    EXPECT_EQ(std::find(holders->begin(), holders->end(), client_pids["C"]), holders->end());
    MonitorService::kill_process_tree(static_cast<std::uint32_t>(client.pid()));
}

TEST(MonitorPorts, OurOwnListenerIsNeverKilled) {
    Listener ours("127.0.0.1");
    auto listed = MonitorService::listening_pids_on_port(ours.port());
    ASSERT_TRUE(listed.has_value());
    // Lookup and kill differ on purpose here: this process is reported as the holder, yet the kill
    // passes over it and returns an empty list as a success.
    EXPECT_EQ(*listed, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
    auto killed = MonitorService::kill_processes_on_port(ours.port());
    ASSERT_TRUE(killed.has_value());
    EXPECT_TRUE(killed->empty());
    EXPECT_TRUE(MonitorService::is_port_open(ours.port()));
    EXPECT_TRUE(MonitorService::listening_pids_on_port(0)->empty());
}

TEST(MonitorNextLock, ReadsOnlyNonNegativeIntegers) {
    struct Case {
        const char* text;
        std::optional<monitor::NextDevLock> expected;
    };
    // Large integers are accepted and cut to the field's width: 4294967297 is 2^32 + 1 and 65537
    // is 2^16 + 1, so both become 1. The forms 3000.0 and 3e3 are refused although their values
    // are whole, as are strings, negatives, a missing field, an array and text that ends early.
    const std::vector<Case> cases = {
        {R"({"pid": 123, "port": 3001, "other": true})", monitor::NextDevLock{123, 3001}},
        {R"({"pid": 4294967297, "port": 65537})", monitor::NextDevLock{1, 1}},
        {R"({"pid": "123", "port": 3001})", std::nullopt},
        {R"({"pid": 123})", std::nullopt},
        {R"({"pid": -1, "port": 3001})", std::nullopt},
        {R"({"pid": 123, "port": 3000.0})", std::nullopt},
        {R"({"pid": 123, "port": 3e3})", std::nullopt},
        {R"([123, 3001])", std::nullopt},
        {R"({"pid": 123, "port": 3001)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor::parse_next_dev_lock(c.text), c.expected) << c.text;
}

void write_lock(const std::filesystem::path& folder, std::uint32_t pid, std::uint16_t port) {
    // Creating folders that already exist is no error, and opening the file truncates it, so a
    // second call replaces the earlier lock. The stream is a temporary that closes at the end of
    // its statement, so the content is on file before any cleanup reads it.
    std::filesystem::create_directories(folder / ".next" / "dev");
    std::ofstream(folder / ".next" / "dev" / "lock")
        << R"({"pid": )" << pid << R"(, "port": )" << port << "}";
}

TEST(MonitorNextLock, StaleLockIsDeletedWithoutKillingOrWaiting) {
    ScratchDir dir;
    util::SpawnOptions options;
    options.program = "true";
    auto ended = util::spawn(options);
    // The pid is noted first and the child then reaped, so the lock names a process that no longer
    // exists, not a zombie.
    auto gone = static_cast<std::uint32_t>(ended->pid());
    (void)ended->wait();
    write_lock(dir.path(), gone, free_port());
    auto killed = MonitorService::cleanup_next_dev_lock(dir.path());
    ASSERT_TRUE(killed.has_value());
    EXPECT_TRUE(killed->empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".next" / "dev" / "lock"));
    EXPECT_TRUE(MonitorService::cleanup_next_dev_lock(dir.path())->empty());  // no lock at all
}

TEST(MonitorNextLock, PidIsKilledOnlyWhenItBelongsToTheProject) {
    ScratchDir project;
    ScratchDir elsewhere;
    // Nothing listens on this port in either half of the test, so the outcome rests on the process
    // the lock names.
    auto port = free_port();
    // A process working elsewhere, named by the lock: someone else's, left alone with the file.
    util::SpawnOptions stranger_options;
    stranger_options.program = "sleep";
    stranger_options.args = {"300"};
    stranger_options.cwd = elsewhere.path();
    auto stranger = util::spawn(stranger_options);
    write_lock(project.path(), static_cast<std::uint32_t>(stranger->pid()), port);
    auto killed = MonitorService::cleanup_next_dev_lock(project.path());
    ASSERT_TRUE(killed.has_value());
    EXPECT_TRUE(killed->empty());
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(stranger->pid())));
    // The file stays because the process it names is alive and was not killed. A stale lock, by
    // contrast, is removed.
    EXPECT_TRUE(std::filesystem::exists(project.path() / ".next" / "dev" / "lock"));
    (void)stranger->kill(SIGKILL);

    // The project's own server: killed, and the lock goes with it.
    util::SpawnOptions own_options = stranger_options;
    // The program and arguments are the same as the stranger's. The working directory alone
    // differs, so it is what decides that this process belongs to the project.
    own_options.cwd = project.path();
    auto own = util::spawn(own_options);
    auto own_pid = static_cast<std::uint32_t>(own->pid());
    write_lock(project.path(), own_pid, port);
    killed = MonitorService::cleanup_next_dev_lock(project.path());
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(*killed, (std::vector<std::uint32_t>{own_pid}));
    EXPECT_EQ(own->wait()->signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(project.path() / ".next" / "dev" / "lock"));
}

}  // namespace
