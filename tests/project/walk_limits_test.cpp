// Where scans, deletions and runs may go, and how long a clone may take: relative project folders
// are refused, pseudo file systems are never walked, a stalled clone ends and a quit ends it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/tree.h"
#include "caches/cache_dirs.h"
#include "monitor/service.h"
#include "project/clone_fixture.h"
#include "project/pseudo_fs.h"
#include "project/scan.h"
#include "util/spawn.h"

namespace {

using registry_test::Tree;
namespace fs = std::filesystem;

// Runs the test body with the process in `dir`, so that a relative path would land there.
class InFolder {
  public:
    // The old folder is saved before the change. The working folder belongs to the whole process,
    // so threads running meanwhile see the change too.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // Also runs when a failed ASSERT leaves the test early, so later tests start in the usual
    // folder.
    ~InFolder() { fs::current_path(old_); }

  private:
    fs::path old_;
};

TEST(ProjectFolders, RelativeFoldersAreRefusedByEveryDeleteRunAndScan) {
    Tree cwd;
    // These files really exist under the working folder, so each call below would find something
    // to act on if it resolved "rel". The refusal must come from the form of the path, not from a
    // missing folder.
    cwd.file("rel/node_modules/keep.js", "x");
    cwd.file("rel/package.json", "{\"name\":\"rel\"}");
    cwd.file("rel/.next/dev/lock", "{\"pid\":1,\"port\":1}");
    // Declared after the tree, so the process leaves the folder before the tree is destroyed.
    InFolder in(cwd.root());

    const std::string expected = "Project folder is not an absolute path: rel";
    auto cleared = caches::clear_cache_dirs_from("rel", {"node_modules"}, std::nullopt, {});
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), expected);

    auto scanned = project::scan_project_candidates("rel");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), expected);

    auto lock = monitor::MonitorService::cleanup_next_dev_lock("rel");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), expected);

    util::SpawnOptions run;
    // A program that can run, so that the working folder is the reason for the failure.
    run.program = "/bin/true";
    run.cwd = "rel";
    auto spawned = util::spawn(run);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), expected);

    auto clone = project::clone_git_repository("/nowhere", "rel/clone");
    ASSERT_FALSE(clone);
    EXPECT_EQ(clone.error(), "Project folder is not an absolute path: rel/clone");

    // This call answers a plain list with no room for an error, so a refusal shows as an empty
    // one.
    EXPECT_TRUE(caches::cache_dir_entries_for("rel", {"node_modules"}).empty());
    // An error alone would not prove that nothing was deleted first; the surviving files do.
    EXPECT_TRUE(fs::exists(cwd / "rel/node_modules/keep.js"));
    EXPECT_TRUE(fs::exists(cwd / "rel/.next/dev/lock"));
}

TEST(ProjectScan, PseudoFileSystemsAreToldByTheirType) {
    Tree tree;
    EXPECT_TRUE(project::is_pseudo_file_system("/proc"));
    EXPECT_TRUE(project::is_pseudo_file_system("/proc/self"));
    EXPECT_TRUE(project::is_pseudo_file_system("/sys"));
    // Some containers have no such mount, so its absence is no failure.
    if (fs::exists("/dev/pts")) {
        EXPECT_TRUE(project::is_pseudo_file_system("/dev/pts"));
    }
    EXPECT_FALSE(project::is_pseudo_file_system(tree.root()));
    // The root contains /proc and /sys but is itself an ordinary file system, and must stay open
    // to scans.
    EXPECT_FALSE(project::is_pseudo_file_system("/"));
}

// A process whose working folder is a project outside the scanned root: through /proc/PID/cwd a
// walk of /proc would report it.
TEST(ProjectScan, ScansNeverEnterProcDirectlyOrThroughALink) {
    Tree outside;
    outside.file("elsewhere/package.json", "{\"name\":\"elsewhere\"}");
    Tree root;
    root.file("mine/package.json", "{\"name\":\"mine\"}");
    root.link("into-proc", "/proc");

    util::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    // Long enough to outlast both scans, since /proc/PID/cwd leads to the project only while the
    // process lives. The test kills it afterwards instead of waiting.
    sleeper.args = {"60"};
    sleeper.cwd = outside / "elsewhere";
    auto child = util::spawn(sleeper);
    ASSERT_TRUE(child) << child.error();

    auto found = project::scan_project_candidates(root.root().string());
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> names;
    for (const auto& candidate : *found) names.push_back(candidate.name);
    // "elsewhere" could get into this list only through the link into /proc.
    EXPECT_EQ(names, std::vector<std::string>{"mine"});

    // Given as the root itself, /proc is no error: the scan succeeds and finds nothing.
    auto proc = project::scan_project_candidates("/proc");
    ASSERT_TRUE(proc) << proc.error();
    EXPECT_TRUE(proc->empty());
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
}

// Accepts connections and never answers them: a git server that stopped sending.
class SilentServer {
  public:
    SilentServer()
        : thread_([this] {
              for (;;) {
                  int client = listener_.accept();
                  // A negative result ends the thread; shutting the listener in the destructor
                  // brings it about.
                  if (client < 0) return;
                  // The connection is kept open: closing it would make git fail at once instead of
                  // waiting for data.
                  clients_.push_back(client);
                  ++connections_;
              }
          }) {}
    // The order matters. Shutting the listener wakes the blocked accept, joining waits for the
    // thread to finish, and only then can the client list be read without a lock.
    ~SilentServer() {
        listener_.shut();
        thread_.join();
        for (int c : clients_) ::close(c);
    }
    [[nodiscard]] std::string url() const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/repo.git";
    }
    [[nodiscard]] int connections() const { return connections_; }

  private:
    clone_test::LoopbackListener listener_;
    std::vector<int> clients_;
    // Atomic because tests read it while the server's thread counts.
    std::atomic<int> connections_{0};
    // Declared last, so the members the thread uses are built before it starts.
    std::thread thread_;
};

using CloneBounds = clone_test::CloneTest;

TEST_F(CloneBounds, AStalledServerEndsTheCloneByTheLowSpeedLimitOrTheOverallBound) {
    SilentServer server;
    struct Case {
        const char* what;
        project::CloneLimits limits;
        std::string error;
    };
    // In each row one bound is short and the others are 600 seconds, so the error tells which one
    // acted: the first row trips after a second of low speed, the second when the whole clone has
    // taken 2 seconds.
    const Case cases[] = {
        {"low speed",
         {1000, std::chrono::seconds(1), std::chrono::seconds(600)},
         "git clone failed — check the URL and network connection"},
        {"overall",
         {1, std::chrono::seconds(600), std::chrono::seconds(2)},
         "git clone did not finish within 2 seconds"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case clones into a folder of its own, t0 and t1, so the first cannot disturb the
        // second.
        auto result = clone(server.url(), work_ / ("t" + std::to_string(n++)), c.limits);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
    // At least one connection for each case: a clone that failed before reaching the server would
    // prove nothing about stalling.
    EXPECT_GE(server.connections(), 2);
}

TEST_F(CloneBounds, QuittingEndsARunningClone) {
    SilentServer server;
    // The clone blocks its caller, so it runs on another thread while this one stops it.
    auto done = std::async(std::launch::async, [&] {
        return project::clone_git_repository(
            server.url(), (work_ / "t").string(),
            {1, std::chrono::seconds(600), std::chrono::seconds(600)});
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for git to connect, so that the stop meets a clone in progress and not one yet to
    // start.
    while (server.connections() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(server.connections(), 0) << "git never connected";
    project::stop_running_clones();
    // Far below the clone's own 600-second bounds, so ending in time can only be the work of the
    // stop.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the clone outlived the quit";
    auto result = done.get();
    // Comes before the assertions on the result, so that their failure cannot skip it and affect
    // later tests.
    project::allow_clones_again_for_tests();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "git clone was stopped");
}

}  // namespace
