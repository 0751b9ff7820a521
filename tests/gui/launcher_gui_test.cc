// The real program, started as a child under the test's display and session bus: it comes up
// with a temporary HOME, shows its popover by itself, and a second launch hands over to it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A started process and, once it has ended, its raw wait status. Nothing is killed on destruction,
// so the test has to call kill_and_reap() itself.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    bool poll() {
        // A process can be reaped once; after that its id may belong to another process, so the
        // stored status answers from then on.
        if (status) return true;
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid) status = raw;
        return status.has_value();
    }

    bool wait_for(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        // The process is polled before the clock is read, so even a limit of zero gets one look.
        while (!poll()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void kill_and_reap() {
        // An unstarted child has pid -1, and kill(-1) would signal every process the user may
        // signal. poll() also rules out a child that has already been reaped.
        if (pid > 0 && !poll()) {
            ::kill(pid, SIGKILL);
            wait_for(std::chrono::seconds(10));
        }
    }
};

// Starts argv[0] with this process's environment, in which extra_env replaces variables of the
// same name, and sends both output streams to the log.
Child launch(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const fs::path& log) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env) {
            // Compares the names up to and including '=': "HOME=/root" and "HOME=/tmp/x" both
            // shorten to "HOME=", so the inherited one is left out and the child sees a single
            // HOME.
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
                replaced = true;
        }
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& extra : extra_env) env_strings.push_back(extra);
    std::vector<char*> envp, args;
    // The pointers lead into the strings, so they are taken once the vector is complete; a later
    // push_back could move the strings away.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn wants pointers to mutable characters, which the const argument cannot give.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appending lets both launches share one log without the second wiping out what the first
    // wrote.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open above, because the actions run in order and this one copies the
    // stdout they have just set up.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    Child child;
    // There is no PATH search here, so args[0] must be a path. Errors come back as the return
    // value, not through errno.
    int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "could not start " << argv[0];
    return child;
}

// How many visible top-level windows carry this exact title (xdotool, on the test's display).
std::optional<int> visible_windows_titled(const std::string& title, const fs::path& scratch) {
    auto out = scratch / "xdotool.out";
    // The name is a pattern, so the anchors keep "Settings" from matching a longer title. The
    // title goes in as it is and should be plain words.
    std::string command = "xdotool search --onlyvisible --name '^" + title + "$' > '" +
                          out.string() + "' 2>/dev/null";
    int rc = std::system(command.c_str());
    // The shell exits with 127 when it cannot find the command. That gives "unknown", as opposed
    // to zero windows, and lets the caller skip its checks.
    if (rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 127)) return std::nullopt;
    std::FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return 0;
    int lines = 0;
    // xdotool prints one window id per line, so the line breaks are the count.
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
    return lines;
}

// The steps of a start-up timeline (ORVEL_STARTUP_TIMELINE), in the order they were written.
std::vector<std::string> timeline_steps(const fs::path& file) {
    std::vector<std::string> steps;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Cuts at the first space and keeps the rest, spaces included: "12 set up" gives "set up".
        // Lines without a space are skipped.
        auto space = line.find(' ');
        if (space != std::string::npos) steps.push_back(line.substr(space + 1));
    }
    return steps;
}

std::ptrdiff_t step_at(const std::vector<std::string>& steps, const std::string& step) {
    auto it = std::find(steps.begin(), steps.end(), step);
    // A missing step gives -1, which sorts before every real position; the comparisons in the test
    // have to allow for that.
    return it == steps.end() ? -1 : it - steps.begin();
}

TEST(LauncherGui, StartsWithAnEmptyHomeShowsThePopoverAndStaysSingle) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    fs::path home =
        fs::temp_directory_path() / ("orvel-launcher-gui-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    auto log = home / "launcher.log";
    std::vector<std::string> env = {"HOME=" + home.string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"};

    auto timeline = home / "start.timeline";
    // The first launch alone gets the timeline variable, so the second cannot add its own steps to
    // the file.
    auto first_env = env;
    first_env.push_back("ORVEL_STARTUP_TIMELINE=" + timeline.string());
    Child first = launch({ORVEL_LAUNCHER_PATH}, first_env, log);
    auto config = home / ".orvel-launcher" / "config.json";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Ends early if the program dies, so that a crash is reported at once and not after 30
    // seconds.
    while (!fs::exists(config) && Clock::now() < deadline && !first.poll()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(first.poll()) << "the program ended during start-up; see " << log;
    EXPECT_TRUE(fs::exists(config)) << "no configuration was written";

    // The popover comes up by itself ("ui-ready" or the fallback timer), hidden windows stay so.
    std::optional<int> shown;
    deadline = Clock::now() + std::chrono::seconds(20);
    do {
        shown = visible_windows_titled("Orvel Launcher", home);
        // No value means that the windows cannot be counted here, so waiting longer would not
        // help.
        if (!shown || *shown > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    if (shown) {
        EXPECT_EQ(*shown, 1) << "the popover was not shown";
        EXPECT_EQ(visible_windows_titled("Process Log", home).value_or(0), 0);
        EXPECT_EQ(visible_windows_titled("Settings", home).value_or(0), 0);
    }

    // The popover's page is what the user waits for: its load starts before the bus registration
    // and the tray, and its first call is answered only once the set-up step has run.
    std::vector<std::string> steps;
    deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        steps = timeline_steps(timeline);
        // Both steps are awaited because their order is checked below; the file is read afresh in
        // each round.
        if (step_at(steps, "popover first call") >= 0 && step_at(steps, "set up") >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto requested = step_at(steps, "popover page requested");
    ASSERT_GE(requested, 0) << "no timeline of the start in " << timeline;
    // requested is at least 0 here, so a missing "registered" or "tray" step, at -1, fails these
    // checks too.
    EXPECT_LT(requested, step_at(steps, "registered"));
    EXPECT_LT(requested, step_at(steps, "tray"));
    EXPECT_GT(step_at(steps, "popover first call"), step_at(steps, "set up"));
    // Needed beside the line above, which would also hold if "set up" were missing and stood at
    // -1.
    EXPECT_GE(step_at(steps, "set up"), 0);

    // A second launch hands over to the running program and ends at once.
    Child second = launch({ORVEL_LAUNCHER_PATH}, env, log);
    ASSERT_TRUE(second.wait_for(std::chrono::seconds(20))) << "the second launch kept running";
    // The status is the raw one from waitpid, and its exit code means something only after a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(*second.status));
    EXPECT_EQ(WEXITSTATUS(*second.status), 0);
    // Gives the first program time to end, should the hand-over have brought it down, before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(first.poll()) << "the running program ended after the second launch";

    first.kill_and_reap();
    second.kill_and_reap();
    std::error_code ec;
    // With an error code the removal does not throw, so a leftover file cannot fail the test.
    fs::remove_all(home, ec);
}

}  // namespace
