// The supervisor against a fake development server: a script that prints, listens on ::1, starts
// a child and a grandchild (optionally one that leaves its session) and can exit with a code.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "config/store.h"
#include "monitor/process_table.h"
#include "monitor/service.h"
#include "process/autostart.h"
#include "process/fixtures.h"
#include "process/manager.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using process::ProcessManager;
using process::ProcessMode;
using process_tests::free_port;
using process_tests::pid_alive;
using process_tests::pid_exists;
using process_tests::wait_until;

// Each process appends name=pid to pids.txt in the folder the script runs in, which is how
// all_pids finds it later. A file named exit-code ends the shell after 0.2 s, before any child
// exists, so such a run leaves only a root entry. A file named escape adds a process under setsid.
// The last wait keeps the shell alive as long as its background children, so a normal run ends
// only when something kills it.
constexpr const char* kServer = R"SH(echo "root=$$" >> pids.txt
echo "server up"
if [ -f exit-code ]; then sleep 0.2; exit "$(cat exit-code)"; fi
port=""
while [ $# -gt 0 ]; do case "$1" in --port) port="$2"; shift;; esac; shift; done
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::1", int(sys.argv[1])))
s.listen(8)
print("listening", flush=True)
time.sleep(600)
' "$port" &
echo "child=$!" >> pids.txt
( sleep 600 & echo "grandchild=$!" >> pids.txt; wait ) &
if [ -f escape ]; then setsid sleep 600 & echo "escaped=$!" >> pids.txt; fi
echo "to stderr" >&2
wait
)SH";

// Gives each test its own home folder, project, log store, recorder and supervisor, all working on
// one app, app-1. The script's files in the project folder (pids.txt, exit-code, escape) are the
// channel between test and server: the test writes the switches before a start and reads the pids
// afterwards.
class ProcessSupervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        project = home.path() / "project";
        std::filesystem::create_directories(project);
        std::ofstream(project / "server.sh") << kServer;
        port = free_port();
        entry.id = "app-1";
        entry.name = "Fake";
        entry.subfolder = project.string();
        entry.auto_port = false;
        // The port stands in the command itself and is the same number the tests probe, so a
        // server that listens anywhere else is noticed.
        entry.dev_command = "bash server.sh --port " + std::to_string(port);
        // Prod gets the neighbouring port, for example 40001 when dev has 40000, so the two modes
        // share a port only in the tests that set it up on purpose.
        entry.start_command =
            "bash server.sh --port " + std::to_string(port + 1 == 0 ? 1 : port + 1);
        save_entry();
        app.state_ = nullptr;
    }

    // The stops come first, with the entry as the test left it, so that runs the supervisor still
    // tracks end as stopped runs and not as crashes. What remains is killed by its recorded pid: a
    // process that left the session survives a stop by design and would otherwise sleep on for ten
    // minutes.
    void TearDown() override {
        manager->stop(entry, ProcessMode::Dev, entry.dev_command);
        manager->stop(entry, ProcessMode::Prod, entry.start_command);
        for (auto pid : all_pids()) {
            // pids.txt also names processes that ended long ago, so only those still alive get the
            // signal.
            if (pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // Replaces the whole saved configuration with this single app. A test that changes entry must
    // call it again before anything reads the configuration from disk. A failed assertion here
    // leaves only this helper; the test itself runs on with the failure recorded.
    void save_entry() {
        config::LauncherConfig config;
        config.apps = {entry};
        ASSERT_TRUE(config::save_config(config).has_value());
    }

    // Reads pids.txt afresh at each call, so it can be polled while the script is still writing.
    // The file grows over all runs of a test, and the result therefore includes servers that have
    // ended. With no name it returns every pid; a missing file gives an empty list.
    std::vector<std::uint32_t> all_pids(std::string_view name = {}) const {
        std::vector<std::uint32_t> pids;
        std::ifstream in(project / "pids.txt");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            // The whole name must match: "child" does not pick up the line "grandchild=812".
            if (!name.empty() && line.substr(0, eq) != name) continue;
            pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(eq + 1))));
        }
        return pids;
    }

    std::vector<process_tests::RecordedEvent> events(std::string_view name) const {
        return app.events(name);
    }

    // Logs are kept per app and mode under keys such as "app-1:dev", so dev's and prod's lines
    // never mix in the result.
    std::vector<std::string> log_texts(std::string_view mode = "dev") const {
        std::vector<std::string> texts;
        for (const auto& line : logs::get_logs(*logs, "app-1:" + std::string(mode)))
            texts.push_back(line.text);
        return texts;
    }

    // Compares whole lines, not parts of them: "listening" is found only as a line of its own.
    bool log_has(std::string_view text, std::string_view mode = "dev") const {
        auto texts = log_texts(mode);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Loads the configuration from disk, so it tells what was saved and not what the supervisor
    // holds in memory. An app that is not in the file counts as not running.
    bool session_running(ProcessMode mode) const {
        auto config = config::load_config();
        const auto* found = config.find_app("app-1");
        return found && (mode == ProcessMode::Dev ? found->session_running_dev
                                                  : found->session_running_prod);
    }

    // A start is answered with "starting" at once and carried out by a worker, so this waits for
    // two separate facts: the server's own line, printed after its listen call, and the table's
    // status. The line may come from an earlier run in the same log, so a test that starts twice
    // must clear the log in between. Returns the tracked pid, or 0 when there is none.
    std::uint32_t start_and_wait_listening() {
        auto answer = manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns
        // nothing. A refused start makes value() throw, which also fails the test.
        EXPECT_EQ(answer.value().status, "starting");
        EXPECT_TRUE(wait_until([&] { return log_has("listening"); }));
        EXPECT_TRUE(wait_until(
            [&] { return manager->status("app-1", ProcessMode::Dev).status == "running"; }));
        return manager->status("app-1", ProcessMode::Dev).pid.value_or(0);
    }

    // Members are destroyed in reverse order, so the home folder, declared first, is still there
    // while the supervisor and the logs below it are being torn down.
    testing_support::TempHome home;
    std::filesystem::path project;
    std::uint16_t port = 0;
    // Held by a shared pointer because the supervisor's workers keep the handle while they run;
    // one test counts its owners to learn whether they have ended.
    std::shared_ptr<process_tests::RecordingApp> recorder = process_tests::make_recorder();
    // A plain reference, which adds no owner to that count. It must stay below recorder, which it
    // is initialised from.
    process_tests::RecordingApp& app = *recorder;
    std::shared_ptr<logs::LogStore> logs = std::make_shared<logs::LogStore>();
    // Declared after the logs and the recorder, so it goes before them and its workers never
    // outlive what they write to.
    std::shared_ptr<ProcessManager> manager = ProcessManager::create(logs);
    config::AppEntry entry;
};

TEST_F(ProcessSupervisor, UnknownKeyIsStoppedAndStatusKeepsItsKeyOrder) {
    auto status = manager->status("nobody", ProcessMode::Prod);
    // The entire text is compared, so a moved or missing key fails the test, and values that do
    // not exist must be written as null and not left out.
    EXPECT_EQ(
        util::to_compact_json(process::to_json(status)),
        R"({"appId":"nobody","mode":"prod","status":"stopped","pid":null,"hasError":false,"lastExitCode":null})");
}

TEST_F(ProcessSupervisor, FailedModesAreASetPerApp) {
    manager->mark_error("a", "dev");
    // Marking the same mode twice counts once, which is what makes this a set.
    manager->mark_error("a", "dev");
    manager->mark_error("a", "custom:lint");
    manager->mark_error("b", "build");
    auto errors = manager->app_errors();
    // The modes come back sorted: "custom:lint" stands before "dev" although dev was marked first.
    EXPECT_EQ(errors["a"], (std::vector<std::string>{"custom:lint", "dev"}));
    manager->clear_error("a", "dev");
    manager->clear_error("a", "custom:lint");
    // Clearing an app that was never marked has to pass without effect.
    manager->clear_error("nobody", "dev");
    errors = manager->app_errors();
    // Once its last mode is cleared the app itself disappears, instead of staying with an empty
    // list. This is asked with contains, since reading errors["a"] would create the entry.
    EXPECT_FALSE(errors.contains("a"));
    EXPECT_EQ(errors["b"], (std::vector<std::string>{"build"}));
}

TEST_F(ProcessSupervisor, RunningFlagOfAnUnknownAppStillSavesTheFileUnchanged) {
    process::set_session_running("not-there", ProcessMode::Dev,
                                 true);  // the first load tidies the file
    auto before = testing_support::read_text(home.storage() / "config.json");
    // The earlier save may have left a backup; with it gone, a backup found after the next call
    // can only come from that call's save.
    std::filesystem::remove(home.storage() / "config.json.bak");
    process::set_session_running("not-there", ProcessMode::Dev, true);
    EXPECT_TRUE(std::filesystem::exists(home.storage() / "config.json.bak")) << "no save happened";
    EXPECT_EQ(testing_support::read_text(home.storage() / "config.json"), before);
}

TEST_F(ProcessSupervisor, StartLogsStopsAndLeavesNoProcessOrZombie) {
    // The plain tree must come first, because the escape file written for the second pass is never
    // removed. Both passes share one supervisor and one recorder, so the event counts after the
    // loop cover two runs.
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "with a grandchild in its own session" : "plain tree");
        // Without this the second pass would count the first one's pids and go on before its own
        // processes exist.
        std::filesystem::remove(project / "pids.txt");
        // The first pass's "listening" line would otherwise satisfy the wait of the second one at
        // once.
        logs::clear_logs(*logs, "app-1:dev");
        if (escape) std::ofstream(project / "escape") << "1";
        auto root = start_and_wait_listening();
        ASSERT_NE(root, 0u);
        EXPECT_TRUE(session_running(ProcessMode::Dev));
        EXPECT_TRUE(monitor::MonitorService::is_port_open(port));
        // Root, child and grandchild make three lines; the escaped process is the fourth. The
        // server can be listening before the last of them is written, so listening alone is not
        // enough to wait for.
        ASSERT_TRUE(wait_until([&] { return all_pids().size() >= (escape ? 4u : 3u); }));
        ASSERT_TRUE(wait_until([&] { return log_has("to stderr"); }));

        auto texts = log_texts();
        // The supervisor's start line has to stand in the log ahead of the server's first output,
        // even though the two come from different sources.
        auto started = std::find(texts.begin(), texts.end(), "Started Dev: " + entry.dev_command);
        ASSERT_NE(started, texts.end());
        EXPECT_LT(started - texts.begin(),
                  std::find(texts.begin(), texts.end(), "server up") - texts.begin());

        manager->stop(entry, ProcessMode::Dev, entry.dev_command);
        EXPECT_EQ(manager->status("app-1", ProcessMode::Dev).status, "stopped");
        EXPECT_FALSE(session_running(ProcessMode::Dev));
        // Gathers the pids by name in order to leave out the escaped one, which is held to the
        // opposite rule below.
        std::vector<std::uint32_t> own;
        for (const char* name : {"root", "child", "grandchild"})
            for (auto pid : all_pids(name)) own.push_back(pid);
        for (auto pid : own) EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
        // A child that moved to a session of its own is the user's, though still below the run.
        for (auto pid : all_pids("escaped")) EXPECT_TRUE(pid_alive(pid)) << pid;
        // Stricter than the check above: a dead process keeps its pid until its parent has waited
        // for it, so this passes only after the shell was reaped.
        EXPECT_TRUE(wait_until([&] { return !pid_exists(root); })) << "the shell was never reaped";
        EXPECT_FALSE(monitor::MonitorService::is_port_open(port));
    }
    // A stopped run is not an exit: the watcher ends without a word.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // The pause before this gives a watcher that wrongly took the stop for an exit the time to
    // report it.
    EXPECT_TRUE(events("process-exited").empty());
    EXPECT_EQ(events("process-started").size(), 2u);
    EXPECT_TRUE(manager->app_errors().empty());
}

// Runs each way a server can end on its own through the same steps, then checks the event, the
// saved session flag, the error mark, the notice and the log line. A mark and a notice are
// separate outcomes: with the popover in front the failure is still marked, but no notice is sent.
TEST_F(ProcessSupervisor, ExitIsReportedOnceWithItsCode) {
    struct Case {
        const char* name;
        std::optional<int> code;  // none: killed from outside
        bool popover_in_front;
        bool marked;
        const char* notice;  // none when nothing is sent
    };
    // A death by a signal this program did not send is a crash like an error exit.
    const std::vector<Case> cases = {
        {"error exit", 3, false, true, "Fake: dev exited with code 3"},
        {"error exit behind the popover", 3, true, true, nullptr},
        {"clean exit", 0, false, false, nullptr},
        {"killed from outside", std::nullopt, false, true,
         "Fake: dev killed by signal 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder and a new supervisor for each case keep one case's events, notices and
        // marks out of the next. The log store is shared, which is why it is cleared at the end of
        // the loop.
        auto shared_recorder = process_tests::make_recorder();
        auto& recorder = *shared_recorder;
        recorder.popover_in_front = c.popover_in_front;
        auto fresh = ProcessManager::create(logs);
        if (c.code)
            std::ofstream(project / "exit-code") << *c.code;
        else
            std::filesystem::remove(project / "exit-code");
        (void)fresh->spawn_start(entry, ProcessMode::Dev, entry.dev_command, recorder);
        // The script's pause of 0.2 s before its exit leaves a window in which "running" can be
        // seen.
        ASSERT_TRUE(wait_until(
            [&] { return fresh->status("app-1", ProcessMode::Dev).status == "running"; }));
        if (!c.code) {
            // The cases before this one exited before the script reached its child line, so a
            // child entry in pids.txt proves that the present server has come far enough to be
            // killed.
            ASSERT_TRUE(wait_until([&] { return !all_pids("child").empty(); }));
            ::kill(static_cast<pid_t>(*fresh->status("app-1", ProcessMode::Dev).pid), SIGKILL);
        }
        ASSERT_TRUE(wait_until([&] { return !recorder.events("process-exited").empty(); }));
        // Waiting on after the first report is what makes "once" testable: a second report from
        // another path would arrive in this time and raise the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        auto exited = recorder.events("process-exited");
        ASSERT_EQ(exited.size(), 1u);
        if (c.code) {
            // With code 3 the expected text is {"appId":"app-1","exitCode":3,"mode":"dev"}.
            EXPECT_EQ(
                util::to_compact_json(exited[0].payload),
                R"({"appId":"app-1","exitCode":)" + std::to_string(*c.code) + R"(,"mode":"dev"})");
        } else {
            // A run killed by a signal has no exit code, and the key is then left out instead of
            // being null.
            EXPECT_EQ(util::to_compact_json(exited[0].payload),
                      R"({"appId":"app-1","mode":"dev"})");
        }
        EXPECT_EQ(fresh->status("app-1", ProcessMode::Dev).status, "stopped");
        EXPECT_FALSE(session_running(ProcessMode::Dev));
        EXPECT_EQ(fresh->app_errors().contains("app-1"), c.marked);
        auto notices = recorder.notices();
        if (c.notice) {
            EXPECT_EQ(notices, (std::vector<std::string>{c.notice}));
        } else {
            EXPECT_TRUE(notices.empty());
        }
        // The crash is told in the log once, and announced with the line's id.
        std::vector<logs::LogLine> crash_lines;
        // Looks for the exact crash text; a run that ended with a code must have no such line,
        // whatever that code was.
        for (const auto& line : logs::get_logs(*logs, "app-1:dev"))
            if (line.text == "dev killed by signal 9 (SIGKILL)") crash_lines.push_back(line);
        ASSERT_EQ(crash_lines.size(), c.code ? 0u : 1u);
        if (!c.code) {
            // Matching by id ties the event to the stored line. Matching by text alone would not
            // show that both speak of the same line.
            std::size_t announced = 0;
            for (const auto& e : recorder.events("log-line"))
                if (e.payload["id"] == crash_lines[0].id) ++announced;
            EXPECT_EQ(announced, 1u);
        }
        logs::clear_logs(*logs, "app-1:dev");
        fresh->clear_error("app-1", "dev");
        fresh->stop(entry, ProcessMode::Dev, entry.dev_command);
    }
    std::filesystem::remove(project / "exit-code");
}

// An exit's report saves the configuration, and reads it once more after a failure. Held up
// there, it must not hold up the reading of every other run's output; and it still comes after
// the ended run's own last lines.
TEST_F(ProcessSupervisor, OutputFlowsWhileAnotherRunsExitReportIsHeldUp) {
    // Prints a line about every 50 ms for as long as it runs, so a reader that has stalled shows
    // up quickly as a count that stands still.
    auto chatty = entry;
    chatty.dev_command = "while :; do echo tick; sleep 0.05; done";
    auto failing = entry;
    failing.id = "app-2";
    failing.name = "Failing";
    // Runs until a file named gate appears, which lets the test decide when the exit happens. Both
    // runs work in the project folder, where the file is created below.
    failing.dev_command = "while [ ! -e gate ]; do sleep 0.05; done; echo last words; exit 3";
    config::LauncherConfig config;
    config.apps = {chatty, failing};
    ASSERT_TRUE(config::save_config(config).has_value());
    for (const auto* run : {&chatty, &failing}) {
        (void)manager->spawn_start(*run, ProcessMode::Dev, run->dev_command, app);
        ASSERT_TRUE(wait_until([&] {
            return manager->status(run->id, ProcessMode::Dev).status == "running";
        })) << run->id;
    }
    // Counts all stored lines of the chatty run; only the growth between two calls matters.
    auto ticks = [&] { return logs::get_logs(*logs, "app-1:dev").size(); };
    {
        // Every save waits for the configuration's lock, the report's among them.
        auto held = config::lock_config();
        // Created only after the lock is held. In the other order the report could save the
        // configuration before anything held it up.
        std::ofstream(project / "gate") << "";
        // Taken out of the table: the report has begun, and waits.
        ASSERT_TRUE(wait_until(
            [&] { return manager->status("app-2", ProcessMode::Dev).status == "stopped"; }));
        // Three further lines stand for about 150 ms of output, all of it read while the lock is
        // still held by this block.
        const auto before = ticks();
        EXPECT_TRUE(wait_until([&] { return ticks() >= before + 3; }))
            << "no line of the chatty run was read while another run's report waited";
        // Still inside the block, so the report cannot have passed its save. This shows that the
        // lines above arrived during the wait and not after it.
        EXPECT_TRUE(events("process-exited").empty());
    }
    // The lock was released at the end of the block, and the report can now finish.
    ASSERT_TRUE(wait_until([&] { return !events("process-exited").empty(); }));
    EXPECT_EQ(util::to_compact_json(events("process-exited")[0].payload),
              R"({"appId":"app-2","exitCode":3,"mode":"dev"})");
    auto all = app.events();
    // Turns a match into its position in the order the events were recorded. An event that is
    // missing gets the position after the last one, so a lost "last words" line fails the
    // comparison below instead of passing it.
    auto at = [&](auto match) { return std::find_if(all.begin(), all.end(), match) - all.begin(); };
    auto last_line = at([](const process_tests::RecordedEvent& e) {
        return e.name == "log-line" && e.payload["appId"] == "app-2" &&
               e.payload["text"] == "last words";
    });
    auto exited =
        at([](const process_tests::RecordedEvent& e) { return e.name == "process-exited"; });
    EXPECT_LT(last_line, exited) << "the run's last line came after its exit";
    EXPECT_TRUE(manager->app_errors().contains("app-2"));
    EXPECT_EQ(app.notices(), (std::vector<std::string>{"Failing: dev exited with code 3"}));
    auto saved = config::load_config();
    const auto* found = saved.find_app("app-2");
    ASSERT_NE(found, nullptr);
    // The save that was held up has gone through after all, and the flag on disk is down.
    EXPECT_FALSE(found->session_running_dev);
}

TEST_F(ProcessSupervisor, StartInAMissingFolderFailsWithItsTextsAndEvents) {
    // Only the entry handed to the start is changed. The folder is checked by the worker, which is
    // why the request is still answered with "starting" and the failure arrives as an event.
    entry.subfolder = (home.path() / "gone").string();
    auto answer = manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
    EXPECT_EQ(answer.value().status, "starting");
    ASSERT_TRUE(wait_until([&] { return !events("process-start-failed").empty(); }));
    auto error = "Workspace not found: " + entry.subfolder;
    // The expected value goes through the same JSON writer, so a path with characters that need
    // escaping compares equal.
    EXPECT_EQ(
        util::to_compact_json(events("process-start-failed")[0].payload),
        util::to_compact_json(util::Json{{"appId", "app-1"}, {"error", error}, {"mode", "dev"}}));
    EXPECT_TRUE(log_has("Start failed: " + error));
    EXPECT_EQ(app.notices(), (std::vector<std::string>{"Fake: dev start failed: " + error}));
    EXPECT_EQ(manager->app_errors()["app-1"], (std::vector<std::string>{"dev"}));
    EXPECT_TRUE(events("process-started").empty());
    EXPECT_EQ(manager->status("app-1", ProcessMode::Dev).status, "stopped");
    // The supervisor's own lines are announced too, once each, with the stored line's id.
    auto stored = logs::get_logs(*logs, "app-1:dev");
    // The failure is the run's only line: no start line was written before it.
    ASSERT_EQ(stored.size(), 1u);
    auto announced = events("log-line");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(util::to_compact_json(announced[0].payload),
              util::to_compact_json(
                  logs::log_line_payload("app-1", "dev", "system", stored[0].text, stored[0].id)));
}

// A shell given nothing to run ends at once with success: such a start must fail before it ends
// what already runs (prod's start stops dev first; dev's own start replaces dev).
TEST_F(ProcessSupervisor, ABlankCommandStartsNothingAndEndsNothing) {
    // A live dev server is the thing at risk here; its pid is compared after every refused start.
    auto dev_pid = start_and_wait_listening();
    const std::string no_prod =
        "No prod command is set. Set the start command in the app's settings.";
    struct Case {
        ProcessMode mode;
        const char* command;
        std::string error;
    };
    // An empty command and one of nothing but spaces, tabs and newlines count as the same, and
    // each error names the mode it is about.
    const Case cases[] = {
        {ProcessMode::Prod, "", no_prod},
        {ProcessMode::Dev, " \t\n",
         "No dev command is set. Set the dev command in the app's settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(process::mode_name(c.mode));
        // Works on a copy, so the fixture's entry keeps its real commands for TearDown.
        auto blank = entry;
        (c.mode == ProcessMode::Dev ? blank.dev_command : blank.start_command) = c.command;
        // A direct start, as the build worker's and the editor pipeline's.
        const auto command = process::resolve_command(blank, c.mode);
        // A direct start, as the build worker's and the editor pipeline's; a start request and a
        // restart, as the commands' (whose caller answers the error where the user acted).
        const std::expected<process::ProcessStatus, std::string> answers[] = {
            manager->start(blank, c.mode, command, app),
            manager->spawn_start(blank, c.mode, command, app),
            manager->spawn_restart(blank, c.mode, command, app),
        };
        // All three ways in refuse with the error as their direct answer; none says "starting"
        // first and fails later.
        for (const auto& answer : answers) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.error);
        }
        auto running = manager->status("app-1", ProcessMode::Dev);
        EXPECT_EQ(running.status, "running");
        // The same pid, and not merely "running": a dev server that was ended and started anew
        // would have another one.
        EXPECT_EQ(running.pid, dev_pid);
    }
    // Refused before anything is logged or told.
    EXPECT_TRUE(log_texts("prod").empty());
    EXPECT_TRUE(events("process-start-failed").empty());
    EXPECT_TRUE(app.notices().empty());
    // An autostart, which nobody asked for, reports the failure as every failed start is reported.
    ASSERT_TRUE(config::update_config([](config::LauncherConfig& config) {
        // The autostart is handed no entry, so the blank command has to be in the saved
        // configuration. at(0) is the fixture's only app.
        config.apps.at(0).start_command = "";
        config.apps.at(0).auto_start_prod = true;
    }));
    process::autostart_apps(app, manager);
    ASSERT_TRUE(wait_until([&] { return !events("process-start-failed").empty(); }));
    EXPECT_EQ(events("process-start-failed")[0].payload["error"], no_prod);
    // Exactly one line, which also confirms that the refused starts before it wrote nothing to
    // prod's log.
    EXPECT_EQ(log_texts("prod"), (std::vector<std::string>{"Start failed: " + no_prod}));
    EXPECT_EQ(app.notices(), (std::vector<std::string>{"Fake: prod start failed: " + no_prod}));
    EXPECT_TRUE(pid_alive(dev_pid));
    // Every server writes a root line when it starts, so the count also reveals one that was
    // started and ended again.
    EXPECT_EQ(all_pids("root").size(), 1u) << "no second server started";
}

TEST_F(ProcessSupervisor, RacingStartsAndRestartsLeaveExactlyOneChild) {
    // Two requests in a row start one worker; a restart in the middle of the start, and direct
    // starts from two threads at once, all end with one live server that the table tracks.
    auto first = manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
    // The first start is still under way or has just been taken up, and the same answer is given
    // without a second worker.
    auto second = manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
    EXPECT_EQ(first.value().status, "starting");
    EXPECT_EQ(second.value().status, "starting");
    (void)manager->spawn_restart(entry, ProcessMode::Dev, entry.dev_command, app);
    // Direct starts do their work on the calling thread, so two threads are needed to make them
    // overlap with each other and with the restart's worker.
    std::thread a([&] { (void)manager->start(entry, ProcessMode::Dev, entry.dev_command, app); });
    std::thread b([&] { (void)manager->start(entry, ProcessMode::Dev, entry.dev_command, app); });
    a.join();
    b.join();
    ASSERT_TRUE(
        wait_until([&] { return manager->status("app-1", ProcessMode::Dev).status == "running"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // let every worker finish
    // pids.txt keeps a root line for each server that ever came up, including those replaced
    // during the race; only the live ones count.
    auto alive = [&] {
        std::vector<std::uint32_t> out;
        for (auto pid : all_pids("root")) {
            if (pid_alive(pid)) out.push_back(pid);
        }
        return out;
    };
    ASSERT_EQ(alive().size(), 1u);
    // One live server is not enough: it must also be the one in the table, or a later stop would
    // miss it.
    EXPECT_EQ(alive()[0], manager->status("app-1", ProcessMode::Dev).pid.value_or(0));
    EXPECT_EQ(manager->tracked_pids().size(), 1u);
    EXPECT_TRUE(events("process-start-failed").empty());

    // A running key answers "running" and starts nothing.
    EXPECT_EQ(manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app).value().status,
              "running");
    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    EXPECT_TRUE(wait_until([&] { return alive().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // Servers ended by the restart or by a competing start are stopped runs too, so none of them
    // may appear as an exit.
    EXPECT_TRUE(events("process-exited").empty());
}

TEST_F(ProcessSupervisor, StopsLandingAnywhereInAStartLeaveNoUntrackedChild) {
    // Each stop arrives at a different point of its start: before the spawn, between the spawn
    // and the tracking, or after. None may leave a server behind.
    for (int i = 0; i < 12; ++i) {
        (void)manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
        // The delay grows from 0 to 132 ms in steps of 12, which moves the stop through the phases
        // of a start without any hook inside the supervisor.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 12));
        manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    }
    ASSERT_TRUE(
        wait_until([&] { return manager->status("app-1", ProcessMode::Dev).status == "stopped"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every worker has answered
    EXPECT_EQ(manager->status("app-1", ProcessMode::Dev).status, "stopped");
    // An empty table alone would not reveal a server it had lost track of, so the recorded pids
    // are checked as well, children included.
    EXPECT_TRUE(manager->tracked_pids().empty());
    for (auto pid : all_pids()) EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
    EXPECT_TRUE(events("process-start-failed").empty());
    EXPECT_FALSE(session_running(ProcessMode::Dev));
}

TEST_F(ProcessSupervisor, StopDuringASlowInstallKillsItAndStartsNothing) {
    // A package.json with dependencies and without node_modules asks for an install; the npm
    // found first is ours.
    std::ofstream(project / "package.json")
        << R"({"name":"fake","scripts":{},"dependencies":{"left-pad":"^1.3.0"}})";
    auto tools = home.path() / "tools";
    std::filesystem::create_directories(tools);
    // The fake npm writes down its pid and then replaces itself with sleep through exec, so the
    // recorded pid is the one that stays alive until it is killed.
    std::ofstream(tools / "npm")
        << "#!/bin/bash\necho installing\necho $$ > install.pid\nexec sleep 600\n";
    // A file written by a stream is not executable; without these permissions the fake npm could
    // not be run.
    std::filesystem::permissions(tools / "npm", std::filesystem::perms::owner_all);
    ::setenv("KELVANE_NPM_PATH", (tools / "npm").c_str(), 1);

    auto answer = manager->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
    EXPECT_EQ(answer.value().status, "starting");
    // The stop has to land in the middle of the install, and this file appears only once the fake
    // npm is running.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(project / "install.pid"); }));
    auto during = manager->status("app-1", ProcessMode::Dev);
    EXPECT_EQ(during.status, "starting");
    EXPECT_TRUE(during.pid.has_value()) << "the install's pid";
    std::uint32_t npm_pid = 0;
    std::ifstream(project / "install.pid") >> npm_pid;

    // The run is still in its install phase, so what must die here is npm; the server has not been
    // started.
    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    ::unsetenv("KELVANE_NPM_PATH");
    EXPECT_TRUE(wait_until([&] { return !pid_alive(npm_pid); }));
    // A start cut short by a stop still ends with a process-started event and not with a failure.
    // Here it serves as the sign that the worker is done.
    ASSERT_TRUE(wait_until([&] { return !events("process-started").empty(); }));
    // Leaves time for a server started by mistake to write its root line before the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(events("process-start-failed").empty());
    EXPECT_TRUE(manager->app_errors().empty());
    EXPECT_TRUE(app.notices().empty());
    EXPECT_EQ(manager->status("app-1", ProcessMode::Dev).status, "stopped");
    EXPECT_TRUE(all_pids("root").empty()) << "the server was started after all";
    EXPECT_TRUE(log_has("Installing dependencies: npm install"));
    EXPECT_TRUE(log_has("installing"));
}

// A process of no app of ours listening on 127.0.0.1:`port`; answered once it listens.
std::optional<util::Child> unrelated_listener(std::uint16_t port) {
    util::SpawnOptions options;
    options.program = "python3";
    options.args = {"-c",
                    "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET, "
                    "socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', " +
                        std::to_string(port) +
                        "))\ns.listen(1)\nprint('up', flush=True)\ntime.sleep(600)\n"};
    // The pipe is the ready signal: the script prints only after listen, so the first bytes mean
    // that the port is taken.
    options.out = util::Stdio::Pipe;
    auto child = util::spawn(options);
    if (!child) return std::nullopt;
    char buffer[8];
    // Blocks until the script has printed. Zero means it ended without a word, for example because
    // the port could not be bound.
    if (::read(child->out.get(), buffer, sizeof buffer) <= 0) return std::nullopt;
    return std::move(*child);
}

TEST_F(ProcessSupervisor, UnrelatedListenerOnThePortIsFreedBeforeTheStart) {
    auto squatter = unrelated_listener(port);
    ASSERT_TRUE(squatter.has_value());
    auto squatter_pid = static_cast<std::uint32_t>(squatter->pid());

    start_and_wait_listening();
    // The listener is this test's own child, so wait tells exactly how it ended: killed, and not
    // gone by itself.
    EXPECT_EQ(squatter->wait()->signal, SIGKILL);
    auto texts = log_texts();
    auto freed = std::find(texts.begin(), texts.end(),
                           "Freed port " + std::to_string(port) +
                               " (killed PIDs: " + std::to_string(squatter_pid) + ")");
    ASSERT_NE(freed, texts.end());
    // The port is cleared before the server is launched, and the log must tell it in that order.
    EXPECT_LT(
        freed - texts.begin(),
        std::find(texts.begin(), texts.end(), "Started Dev: " + entry.dev_command) - texts.begin());
}

// A listener on dev's port is spared only if prod both declares that port and is a run the
// supervisor tracks. The second and third case each take away one of the two conditions, and the
// listener is then killed.
TEST_F(ProcessSupervisor, PortsOfTheOtherLiveModeAreSpared) {
    struct Case {
        const char* name;
        bool prod_declares_same_port;
        bool prod_tracked;
        bool listener_survives;
    };
    for (const auto& c : {Case{"prod runs on the same port", true, true, true},
                          Case{"prod is not ours though its port is open", true, false, false},
                          Case{"prod uses another port", false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto app_entry = entry;
        app_entry.start_command =
            "bash server.sh --port " + std::to_string(c.prod_declares_same_port ? port : port + 1);
        // Started before the listener below, so that clearing done by this start cannot touch it.
        if (c.prod_tracked) {
            // A prod run of ours; its own server's port does not matter here.
            auto started = manager->start(app_entry, ProcessMode::Prod, "sleep 600", app);
            ASSERT_TRUE(started.has_value()) << started.error();
        }
        auto holder = unrelated_listener(port);
        ASSERT_TRUE(holder.has_value());
        // Prod's start and the case before may have left lines; the checks below compare the
        // complete dev log.
        logs::clear_logs(*logs, "app-1:dev");

        // Called directly, without a start around it, so each effect seen below comes from this
        // one step.
        manager->free_ports_for_mode(app_entry, ProcessMode::Dev, app_entry.dev_command,
                                     "app-1:dev");
        // The listener has not been waited for yet, so its pid still belongs to it and can be
        // compared with the log line.
        auto holder_pid = static_cast<std::uint32_t>(holder->pid());
        EXPECT_EQ(pid_alive(holder_pid), c.listener_survives);
        if (c.listener_survives) {
            EXPECT_TRUE(log_texts().empty()) << "a spared port is neither freed nor reported";
        } else {
            EXPECT_EQ(
                log_texts(),
                (std::vector<std::string>{"Freed port " + std::to_string(port) +
                                          " (killed PIDs: " + std::to_string(holder_pid) + ")"}));
        }
        manager->stop(app_entry, ProcessMode::Prod, "sleep 600");
        (void)holder->kill(SIGKILL);
        (void)holder->wait();
    }
}

// Leftovers that hold an app's port when dev and prod share it: a development server of an
// earlier run listening on ::1 and 127.0.0.1 as Vite does, and a stranger's file server.
std::optional<util::Child> leftover_server(std::string_view kind, std::uint16_t port,
                                           const std::filesystem::path& folder) {
    util::SpawnOptions options;
    options.cwd = folder;
    options.out = util::Stdio::Pipe;
    // Prints "up" only when both addresses are listening. After a single one, a test could begin
    // while the port was still half taken.
    if (kind == "vite") {
        options.program = "node";
        options.args = {"-e", R"JS(
const net = require('net');
const port = Number(process.argv[1]);
let up = 0;
for (const host of ['::1', '127.0.0.1']) {
  net.createServer().listen(port, host, () => { if (++up === 2) console.log('up'); });
}
)JS",
                        std::to_string(port)};
    } else {
        options.program = "python3";
        // With -u Python does not buffer its output; otherwise the server's greeting could stay in
        // the buffer of the pipe and the read below would hang.
        options.args = {"-u", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"};
        // The file server writes its request log to stderr, which no test reads.
        options.err = util::Stdio::Null;
    }
    auto child = util::spawn(options);
    if (!child) return std::nullopt;
    char buffer[64];
    if (::read(child->out.get(), buffer, sizeof buffer) <= 0) return std::nullopt;
    return std::move(*child);
}

// Whether the child was killed; one that survives is killed here, so the test goes on.
bool ended_by_kill(util::Child& child) {
    // The answer is fixed before the helper sends its own signal: a child killed by the next line
    // also ends with SIGKILL, and only this flag tells the two apart.
    bool ended = wait_until([&] { return child.has_exited(); }, std::chrono::milliseconds(5000));
    if (!ended) (void)child.kill(SIGKILL);
    // Reaps the child in both cases, so none is left behind as a zombie.
    auto status = child.wait();
    return ended && status && status->signal == SIGKILL;
}

TEST_F(ProcessSupervisor, ALeftoverOnTheSharedPortIsFreedByEitherMode) {
    // Port and commands are made equal for both modes, so neither can claim the port as its own by
    // what it declares.
    entry.port = port;
    entry.start_command = entry.dev_command;
    save_entry();
    for (std::string_view kind : {"vite", "http.server"}) {
        for (auto mode : {ProcessMode::Dev, ProcessMode::Prod}) {
            SCOPED_TRACE(std::string(kind) + " stopped from " +
                         std::string(process::mode_name(mode)));
            auto leftover = leftover_server(kind, port, project);
            ASSERT_TRUE(leftover.has_value());
            // The supervisor tracks no run of this app here. Stop must clear the port all the
            // same, and from either mode.
            manager->stop(entry, mode, process::resolve_command(entry, mode));
            EXPECT_TRUE(ended_by_kill(*leftover));
            EXPECT_FALSE(monitor::MonitorService::is_port_open(port));
        }
    }
    // And a start clears the way for its own server, which listens where the leftover did.
    auto leftover = leftover_server("vite", port, project);
    ASSERT_TRUE(leftover.has_value());
    // The fake server binds ::1, which this leftover holds as well, so it can only come up once
    // the leftover is gone.
    start_and_wait_listening();
    EXPECT_TRUE(ended_by_kill(*leftover));
    EXPECT_FALSE(log_has("Warning: port " + std::to_string(port) + " still in use after stop"));
}

TEST_F(ProcessSupervisor, TheOtherModesServerOnTheSharedPortDoesNotMakeThisModeRun) {
    entry.port = port;
    entry.start_command = entry.dev_command;
    save_entry();
    // Prod is the tracked run, and the port is open because of it. Every check on dev below must
    // see through that.
    auto prod = manager->start(entry, ProcessMode::Prod, entry.start_command, app);
    ASSERT_TRUE(prod.has_value()) << prod.error();
    ASSERT_TRUE(wait_until([&] { return log_has("listening", "prod"); }));

    auto dev = manager->snapshot(entry, ProcessMode::Dev, port, entry.dev_command, {});
    EXPECT_EQ(dev.status, "stopped");
    EXPECT_FALSE(dev.pid) << "prod's server is not measured as dev's";
    // Asked separately, since the snapshot and this question are two ways to the same judgement
    // and must agree.
    EXPECT_FALSE(manager->mode_is_live(entry, ProcessMode::Dev));
    auto prod_snapshot = manager->snapshot(entry, ProcessMode::Prod, port, entry.start_command, {});
    EXPECT_EQ(prod_snapshot.status, "running");
    // Prod, which does own the server, gets the very pid its start returned.
    EXPECT_EQ(prod_snapshot.pid, prod->pid);
}

// Dev's script picks the port itself, so no command names it: only the socket's holder tells
// that prod's port is taken by dev's server.
TEST_F(ProcessSupervisor, TheOtherModesServerOnAPortNoCommandNamesDoesNotMakeThisModeRun) {
    // exec lets the server take over this shell's process, so no extra shell stays in the tree.
    std::ofstream(project / "dev.sh") << "exec bash server.sh --port " << port << "\n";
    entry.dev_command = "bash dev.sh";
    entry.start_command = "bash server.sh --port " + std::to_string(port);
    save_entry();
    start_and_wait_listening();
    ASSERT_TRUE(wait_until([&] { return monitor::MonitorService::is_port_open(port); }));

    auto pass = manager->monitoring_state(config::load_config());
    // One snapshot for each mode of the only app, dev first and prod second; the indexes below
    // rely on this order.
    ASSERT_EQ(pass.snapshots.size(), 2u);
    EXPECT_EQ(pass.snapshots[0].status, "running");
    const auto& prod = pass.snapshots[1];
    EXPECT_EQ(prod.status, "stopped");
    EXPECT_FALSE(prod.pid) << "dev's server is not measured as prod's";
    EXPECT_EQ(prod.port, port);
    // The port is reported open while the mode is stopped: the two are separate facts, and an open
    // port alone does not make prod run.
    EXPECT_TRUE(prod.stats.port_open);
    EXPECT_EQ(manager->snapshot(entry, ProcessMode::Prod, port, entry.start_command, {}).status,
              "stopped");
    EXPECT_FALSE(manager->mode_is_live(entry, ProcessMode::Prod));

    // Once dev has stopped, a server of someone else on the port is prod's again.
    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    // The leftover can bind only after dev's server has let go of the port.
    ASSERT_TRUE(wait_until([&] { return !monitor::MonitorService::is_port_open(port); }));
    auto leftover = leftover_server("http.server", port, project);
    ASSERT_TRUE(leftover.has_value());
    // Replaces the snapshots that prod refers to, so from here on they are reached through pass
    // again.
    pass = manager->monitoring_state(config::load_config());
    EXPECT_EQ(pass.snapshots[1].status, "running");
    // With no tracked run holding the port, prod counts as running with the pid of whoever listens
    // there.
    EXPECT_EQ(pass.snapshots[1].pid, static_cast<std::uint32_t>(leftover->pid()));
    (void)leftover->kill(SIGKILL);
    (void)leftover->wait();
}

TEST_F(ProcessSupervisor, DescendantsThatLeftTheSessionOutliveTheRun) {
    // setsid plus a double fork: the server's grandchild belongs to neither its tree nor its
    // session, and listens on a port that is not the app's: a daemon the run handed off.
    auto side_port = free_port();
    // The subshell puts the listener in the background and ends at once, which cuts it off from
    // the run's tree, while setsid takes it out of the session. Its pid is noted as escaped, so
    // TearDown can still end it.
    entry.dev_command =
        "( setsid python3 -c 'import socket,sys,time\ns=socket.socket()\n"
        "s.bind((\"127.0.0.1\",int(sys.argv[1])))\ns.listen()\ntime.sleep(600)' " +
        std::to_string(side_port) +
        " & echo \"escaped=$!\" >> pids.txt ) ; bash server.sh --port " + std::to_string(port);
    save_entry();
    start_and_wait_listening();
    ASSERT_TRUE(wait_until([&] { return monitor::MonitorService::is_port_open(side_port); }));
    auto escaped = all_pids("escaped");
    ASSERT_EQ(escaped.size(), 1u);
    auto info = monitor::read_process(escaped.front());
    ASSERT_TRUE(info.has_value());
    auto root = manager->status("app-1", ProcessMode::Dev).pid.value_or(0);
    // If the listener were still in the run's session, its fate after the stop would say nothing
    // about this rule, so the test ends here.
    ASSERT_NE(info->session, root) << "the fixture must leave the run's session";

    manager->stop(entry, ProcessMode::Dev, entry.dev_command);
    EXPECT_TRUE(wait_until([&] { return !pid_alive(root); }));
    EXPECT_TRUE(pid_alive(escaped.front()));
    // The port is checked too: the process must go on serving and not merely exist.
    EXPECT_TRUE(monitor::MonitorService::is_port_open(side_port));
}

TEST_F(ProcessSupervisor, TheSupervisorsEndJoinsItsWorkersAndLeavesTheRunRunning) {
    // A supervisor of its own, so the test can end it midway while the fixture's stays for
    // TearDown.
    auto own = ProcessManager::create(logs);
    // A weak pointer can count the owners without becoming one.
    std::weak_ptr<process_tests::RecordingApp> handle = recorder;
    (void)own->spawn_start(entry, ProcessMode::Dev, entry.dev_command, app);
    ASSERT_TRUE(wait_until([&] { return log_has("listening"); }));
    ASSERT_TRUE(
        wait_until([&] { return own->status("app-1", ProcessMode::Dev).status == "running"; }));
    auto root = own->status("app-1", ProcessMode::Dev).pid.value_or(0);
    EXPECT_GT(handle.use_count(), 1) << "the exit watcher and the readers share the handle";

    // Returns only once the exit watcher and both readers have ended.
    own.reset();
    // The one owner left is the fixture's recorder.
    EXPECT_EQ(handle.use_count(), 1) << "no worker is left holding the handle";
    EXPECT_TRUE(pid_alive(root)) << "a tracked child outlives the program's quit";
    EXPECT_TRUE(monitor::MonitorService::is_port_open(port));
}

TEST_F(ProcessSupervisor, ProdStartStopsTheRunningDevFirst) {
    auto dev_root = start_and_wait_listening();
    // Taken before prod starts, since prod's server adds its own pids to the same file.
    auto dev_pids = all_pids();
    auto prod = manager->start(entry, ProcessMode::Prod, entry.start_command, app);
    ASSERT_TRUE(prod.has_value()) << prod.error();
    EXPECT_EQ(prod->status, "running");
    EXPECT_EQ(manager->status("app-1", ProcessMode::Dev).status, "stopped");
    EXPECT_FALSE(session_running(ProcessMode::Dev));
    EXPECT_TRUE(session_running(ProcessMode::Prod));
    for (auto pid : dev_pids) EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); })) << pid;
    EXPECT_TRUE(wait_until([&] { return !pid_exists(dev_root); }));
    EXPECT_TRUE(log_has("Started Prod: " + entry.start_command, "prod"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // Dev was ended to make way for prod, which counts as a stop, so no exit is announced even
    // after the watcher had time to speak.
    EXPECT_TRUE(events("process-exited").empty());
}

}  // namespace
