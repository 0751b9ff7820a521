// Which process a snapshot measures and what it reports, for tracked, transient and foreign
// processes; and the summary built from one monitoring pass.
#include "monitor/snapshots.h"
#include "monitor/process_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "backend/app_state.h"
#include "caches/recording_app.h"
#include "commands/monitoring.h"
#include "process/manager.h"
#include "project/project.h"
#include "support/files.h"
#include "support/ports.h"
#include "util/spawn.h"

namespace {

namespace fs = std::filesystem;
using process::ProcessMode;
using testing_support::free_port;

// A real process for the duration of a test, killed and reaped at the end.
struct Proc {
    util::Child child;
    // The first element of argv is the program and the rest are its arguments, so argv must not be
    // empty. A failed spawn throws, which ends the test before it can check anything against a
    // missing process.
    explicit Proc(std::vector<std::string> argv, std::optional<fs::path> cwd = std::nullopt) {
        util::SpawnOptions options;
        // The working folder matters to the lock tests: it is what places a process inside or
        // outside the app's project.
        options.cwd = std::move(cwd);
        options.program = argv.front();
        options.args.assign(argv.begin() + 1, argv.end());
        auto spawned = util::spawn(options);
        if (!spawned) throw std::runtime_error(spawned.error());
        child = std::move(*spawned);
    }
    // The wait reaps the killed child, which would otherwise stay a zombie with its pid still
    // taken. Both results are dropped because the process may have ended by itself.
    ~Proc() {
        (void)child.kill(SIGKILL);
        (void)child.wait();
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
};

std::unique_ptr<Proc> listener_on(std::uint16_t port) {
    auto proc = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                                     std::to_string(port) + "))\ns.listen()\ntime.sleep(60)\n"});
    // Tries up to 100 times with 50 ms between, about 5 seconds, since Python needs time to start
    // and bind. The process is returned even if the port never opened, and the caller's checks
    // then fail.
    for (int i = 0; i < 100 && !monitor::MonitorService::is_port_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return proc;
}

struct Rig {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string,
    // which then holds the real path.
    std::string dir = [] {
        std::string pattern = (fs::temp_directory_path() / "orvel-snap-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    // Each rig has its own manager, so error marks and registered pids do not carry over from one
    // rig to another.
    std::shared_ptr<process::ProcessManager> manager =
        process::ProcessManager::create(std::make_shared<logs::LogStore>());
    config::AppEntry app;
    // Stays empty, so the figures in a snapshot cannot come from a sample handed in by the test.
    std::map<std::uint32_t, monitor::ProcessStats> no_stats;

    // No port is set and "sleep 1" names none, so a test that wants one must set it. The tests
    // here never start these commands; they serve to resolve ports and modes.
    Rig() {
        app.id = "a";
        app.name = "web";
        app.subfolder = dir;
        app.dev_command = "sleep 1";
        app.start_command = "sleep 1";
    }
    // The overload with an error code does not throw, which matters in a destructor.
    ~Rig() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Reads the app anew at each call, so a test can change its port or command between two
    // snapshots. The port is resolved from the command of the mode asked for.
    monitor::ProcessSnapshot snap(ProcessMode mode) {
        const auto& command = mode == ProcessMode::Dev ? app.dev_command : app.start_command;
        return manager->snapshot(app, mode, project::resolve_port(app, command), command, no_stats);
    }
};

TEST(SnapshotsPrecedence, StoppedModesWithAndWithoutAPort) {
    Rig rig;
    auto no_port = rig.snap(ProcessMode::Dev);
    // Comparing the whole text pins the order of the keys and that a missing pid, port and exit
    // code are written as null instead of being left out.
    EXPECT_EQ(
        util::to_compact_json(util::encode_json(no_port)),
        R"({"appId":"a","mode":"dev","status":"stopped","pid":null,"port":null,)"
        R"("stats":{"cpuPercent":0.0,"memoryBytes":0,"portOpen":false},"hasError":false,"lastExitCode":null})");

    rig.app.port = free_port();
    auto with_port = rig.snap(ProcessMode::Prod);
    EXPECT_EQ(with_port.status, "stopped");
    EXPECT_EQ(with_port.port, rig.app.port);
    EXPECT_FALSE(with_port.pid);
    EXPECT_EQ(with_port.stats, monitor::ProcessStats{});
}

// The manager started nothing here, so the pid in the snapshot can only have been found through
// the port.
TEST(SnapshotsPrecedence, AForeignServerOnThePortCountsAsRunning) {
    Rig rig;
    rig.app.port = free_port();
    auto server = listener_on(*rig.app.port);
    for (auto mode : {ProcessMode::Dev, ProcessMode::Prod}) {
        // Both modes test the app's one port, so both read the server.
        auto s = rig.snap(mode);
        EXPECT_EQ(s.status, "running");
        EXPECT_EQ(s.pid, server->pid());
        EXPECT_TRUE(s.stats.port_open);
        EXPECT_GT(s.stats.memory_bytes, 0u);
    }
}

TEST(SnapshotsPrecedence, ALiveNextDevLockNamesPidAndPort) {
    Rig rig;
    rig.app.dev_command = "next dev";
    rig.app.port = free_port();
    // A plain sleep that listens nowhere: the running status has to come from the lock and the
    // live process it names. Its working folder is the project, which makes it count as the app's.
    Proc server({"/usr/bin/sleep", "30"}, rig.dir);
    testing_support::write_text(fs::path(rig.dir) / ".next" / "dev" / "lock",
                                fmt::format(R"({{"pid":{},"port":3999}})", server.pid()));
    auto dev = rig.snap(ProcessMode::Dev);
    EXPECT_EQ(dev.status, "running");
    EXPECT_EQ(dev.pid, server.pid());
    // The lock's port wins over the port set for the app, which is what the stopped production row
    // still shows below.
    EXPECT_EQ(dev.port, 3999);
    auto prod = rig.snap(ProcessMode::Prod);
    EXPECT_EQ(prod.status, "stopped") << "the lock is a dev-server fact only";
    EXPECT_EQ(prod.port, rig.app.port);
}

TEST(SnapshotsPrecedence, ALockNamingAProcessOutsideTheProjectIsNoServerOfTheApp) {
    Rig rig;
    rig.app.dev_command = "next dev";
    // It is alive like the process in the test above, but it runs in the folder that holds the
    // project, not in the project itself.
    Proc stranger({"/usr/bin/sleep", "30"}, fs::temp_directory_path());
    auto lock_port = free_port();
    testing_support::write_text(
        fs::path(rig.dir) / ".next" / "dev" / "lock",
        fmt::format(R"({{"pid":{},"port":{}}})", stranger.pid(), lock_port));
    auto dev = rig.snap(ProcessMode::Dev);
    EXPECT_EQ(dev.status, "stopped");
    EXPECT_FALSE(dev.pid);
    EXPECT_FALSE(rig.manager->mode_is_live(rig.app, ProcessMode::Dev));
    // The status passed in is "stopped" and must come back unchanged. The snapshot, mode_is_live
    // and this lookup have to agree that the lock proves nothing.
    EXPECT_EQ(
        rig.manager->detect_live_server(rig.dir, ProcessMode::Dev, "next dev", lock_port, "stopped")
            .status,
        "stopped");
}

TEST(SnapshotsPrecedence, InstallsAndBuildsAreMeasuredWithoutChangingTheStatus) {
    struct Case {
        const char* key;
        bool dev_measures;
        bool prod_measures;
    } cases[] = {{"a:build", false, true},
                 {"a:dev", true, false},
                 {"a:prod", false, true},
                 {"a:custom:x", false, false}};
    for (const auto& c : cases) {
        // A fresh rig for each key, so that the one registered process is all that a row could
        // measure.
        Rig rig;
        Proc work({"/usr/bin/sleep", "30"});
        rig.manager->register_transient_pid(c.key, work.pid());
        auto dev = rig.snap(ProcessMode::Dev);
        auto prod = rig.snap(ProcessMode::Prod);
        EXPECT_EQ(dev.pid.has_value(), c.dev_measures) << c.key;
        EXPECT_EQ(prod.pid.has_value(), c.prod_measures) << c.key;
        if (c.prod_measures) {
            EXPECT_EQ(prod.pid, work.pid());
        }
        EXPECT_EQ(dev.status, "stopped");
        EXPECT_EQ(prod.status, "stopped");
        // Whatever runs for the app counts in the managed totals.
        auto roots = rig.manager->root_pids_for_config({rig.app});
        // This holds for "a:custom:x" as well, whose process appears in neither row.
        EXPECT_NE(std::find(roots.begin(), roots.end(), work.pid()), roots.end()) << c.key;
    }
}

TEST(SnapshotsPrecedence, ErrorFlagFollowsTheModesOwnMarkOnly) {
    Rig rig;
    // Marks of a build and of a custom command belong to the same app but to neither mode, so both
    // rows stay clear until "prod" itself is marked.
    rig.manager->mark_error("a", "build");
    rig.manager->mark_error("a", "custom:x");
    EXPECT_FALSE(rig.snap(ProcessMode::Dev).has_error);
    EXPECT_FALSE(rig.snap(ProcessMode::Prod).has_error);
    rig.manager->mark_error("a", "prod");
    EXPECT_FALSE(rig.snap(ProcessMode::Dev).has_error);
    EXPECT_TRUE(rig.snap(ProcessMode::Prod).has_error);
}

// How often files of the folder were opened since the last call, by name.
class Opens {
  public:
    // Watching the folder reports opens of the files directly in it, by name. Without IN_NONBLOCK
    // the read in take() would hang as soon as the queue was empty.
    explicit Opens(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The closes too: the kernel merges an event into an identical one queued just before.
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE) < 0) std::abort();
    }
    ~Opens() { ::close(fd_); }
    // Events are queued by the open itself, so all of them are in once the opener returns.
    std::map<std::string, int> take() {
        std::map<std::string, int> out;
        // Aligned because the bytes are read in place as inotify_event records.
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        // One read can return several events. The loop ends when the queue is empty and read gives
        // -1, so a later call counts from there.
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event on the folder itself has no name and a length of 0, and the closes are
                // watched just to keep opens apart, so neither is counted.
                if (event->len > 0 && (event->mask & IN_OPEN)) ++out[event->name];
                // Records vary in size, as len covers the name with its padding. With a 16-byte
                // header and a name padded to 16 bytes, the next record starts 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

  private:
    int fd_;
};

TEST(SnapshotsPass, AStoppedAppsManifestIsReadOncePerPassAndAfreshByTheNext) {
    Rig rig;
    auto manifest = fs::path(rig.dir) / "package.json";
    testing_support::write_text(manifest, R"({"scripts":{"dev":"vite","start":"vite preview"}})");
    rig.app.dev_command = "npm run dev";
    rig.app.start_command = "npm run start";
    rig.app.port = free_port();
    rig.app.auto_port = false;  // the port written in a script then stands: every rule reads it
    config::LauncherConfig config;
    config.apps = {rig.app};
    // Created after the manifest was written, so that write is not among the counted opens.
    Opens opens(rig.dir);

    auto first = rig.manager->monitoring_state(config);
    // The pass builds two rows, and both commands refer to scripts in the manifest, yet the file
    // is opened once.
    EXPECT_EQ(opens.take()["package.json"], 1);
    ASSERT_EQ(first.snapshots.size(), 2u);
    for (const auto& snap : first.snapshots) {
        EXPECT_EQ(snap.status, "stopped");
        EXPECT_EQ(snap.port, rig.app.port);
        EXPECT_FALSE(snap.pid);
    }

    // A second port, written into the dev script alone, shows whether the pass used the new text:
    // the dev row must move to it while the production row keeps the app's port.
    auto declared = free_port();
    testing_support::write_text(
        manifest, fmt::format(R"({{"scripts":{{"dev":"vite --port {}","start":"vite preview"}}}})",
                              declared));
    (void)opens.take();  // the write's own open
    auto next = rig.manager->monitoring_state(config);
    EXPECT_EQ(opens.take()["package.json"], 1);
    ASSERT_EQ(next.snapshots.size(), 2u);
    EXPECT_EQ(next.snapshots[0].port, declared) << "the next pass reads the manifest again";
    EXPECT_EQ(next.snapshots[1].port, rig.app.port);
}

TEST(SnapshotsSummary, EmptyConfigurationStillCountsRunningWorkAndOmitsTheWarning) {
    Rig rig;
    auto state = std::make_shared<backend::AppState>();
    state->process_manager = rig.manager;
    testing_support::RecordingApp app(state);
    Proc work({"/usr/bin/sleep", "30"});
    // No app with the id "gone" is configured, so the process belongs to no row and can show up in
    // the totals alone.
    rig.manager->register_transient_pid("gone:custom:x", work.pid());
    // A child just spawned has no memory of its own until it has become its program.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the name "sleep" makes sure the child has replaced the image it was spawned
    // from. After 10 seconds the test goes on, and the memory check below decides.
    while (std::chrono::steady_clock::now() < deadline) {
        auto info = monitor::read_process(static_cast<std::uint32_t>(work.pid()));
        if (info && info->name == "sleep" && info->memory_bytes > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    config::LauncherConfig empty;
    auto pass = rig.manager->monitoring_state(empty);
    EXPECT_TRUE(pass.snapshots.empty());
    EXPECT_GT(pass.total_memory_bytes, 0u) << "the custom command's tree counts";
    auto summary = commands::monitor::build_system_summary(
        app, *state, empty, pass.total_memory_bytes, pass.snapshots, pass.total_cpu_percent);
    // The process is still running, but the count is of configured apps and there are none.
    EXPECT_EQ(summary["runningCount"], 0);
    EXPECT_EQ(summary["totalApps"], 0);
    EXPECT_EQ(summary["cacheSizeReady"], false);
    EXPECT_EQ(summary["appCacheBytes"], util::Json::object());
    EXPECT_FALSE(summary.contains("resourceWarning"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    // The full list is compared in order, so an added, missing or moved key fails the test.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"runningCount", "totalApps", "totalCpuPercent",
                                        "totalMemoryBytes", "totalCacheBytes", "cacheSizeReady",
                                        "appCacheBytes", "buildingAppIds", "appErrors"}));
}

TEST(SnapshotsSummary, AnAppRunningInBothModesCountsOnce) {
    Rig rig;
    auto state = std::make_shared<backend::AppState>();
    state->process_manager = rig.manager;
    testing_support::RecordingApp app(state);
    config::LauncherConfig config;
    // The same entry twice, the second renamed to "b", gives two configured apps.
    config.apps = {rig.app, rig.app};
    config.apps[1].id = "b";
    auto snap = [](const char* id, const char* mode, const char* status) {
        monitor::ProcessSnapshot s;
        s.app_id = id;
        s.mode = mode;
        s.status = status;
        return s;
    };
    // App "a" is live in both rows and counts once, "b" is stopped in both, and "ghost" runs but
    // is not configured. That makes 1 running of 2 apps, though the rows name three ids.
    std::vector<monitor::ProcessSnapshot> snaps{
        snap("a", "dev", "running"), snap("a", "prod", "starting"), snap("b", "dev", "stopped"),
        snap("b", "prod", "stopped"), snap("ghost", "dev", "running")};
    auto summary = commands::monitor::build_system_summary(app, *state, config, 0, snaps, 0);
    EXPECT_EQ(summary["runningCount"], 1);
    EXPECT_EQ(summary["totalApps"], 2);
}

}  // namespace
