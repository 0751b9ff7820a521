/*
 * Runs a shell script in place of the Cursor agent and checks what the launcher passes to it, how
 * its output reaches the log and the events, and how a run ends. The script writes its arguments,
 * folder, key and process ids to files beside itself, and reads its output, exit code or signal
 * from files the test puts there. A run goes on in a worker, so tests wait for
 * custom-command-finished before looking at results. Problems found at launch come back as the
 * answer; later ones appear only as events and log lines.
 */
#include "cursor/agent_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "caches/recording_app.h"
#include "config/store.h"
#include "cursor/cursor_fixture.h"
#include "logs/log_store.h"
#include "monitor/service.h"
#include "secrets/credentials.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::RecordingApp;
using testing_support::write_text;

// Records what it was started with beside itself, prints what the test left there and ends as
// told: with an exit code, or by a signal.
constexpr std::string_view kFakeAgent = R"SH(#!/bin/bash
d="$(dirname "$0")"
printf '%s\0' "$@" > "$d/argv"
pwd > "$d/cwd"
if [ -n "${CURSOR_API_KEY+x}" ]; then printf '%s' "$CURSOR_API_KEY" > "$d/key"; else rm -f "$d/key"; fi
printf '%s' "$PATH" > "$d/path"
readlink /proc/$$/fd/0 > "$d/stdin_target"
cat > "$d/stdin"
cut -d' ' -f6 /proc/$$/stat > "$d/sid"
echo $$ > "$d/pid"
[ -f "$d/out" ] && cat "$d/out"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/leave" ] && { sleep 60 & }
[ -f "$d/signal" ] && kill -"$(cat "$d/signal")" $$
[ -f "$d/hang" ] && sleep 600
exit "$(cat "$d/exit" 2>/dev/null || echo 0)"
)SH";

// Expects a NUL after every item, as the script's printf writes them, and drops text behind the
// last one. "a\0b\0" gives a and b. Splitting at newlines wouldn't do, because a prompt may
// contain them.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// The failure notice follows the end event, so it may arrive a moment after it.
bool wait_for_notice(const RecordingApp& app) {
    return testing_support::eventually([&] { return !app.notices().empty(); });
}

// Gives every test a temporary home with the fake agent and one saved app. The project and editor
// folders differ, so a test can tell which of them a run uses.
class AgentRun : public testing_support::CursorTest {
  protected:
    void SetUp() override {
        // Has to come first, since the paths below are made from its home folder. The key is then
        // removed from the environment, because a child process inherits it and a key set on the
        // developer's machine would look like one passed on by the launcher.
        CursorTest::SetUp();
        ::unsetenv("CURSOR_API_KEY");
        bin_ = home_.path() / "fake";
        fs::create_directories(bin_);
        write_text(bin_ / "cursor-agent", kFakeAgent);
        // Without the execute permission the agent could not be started at all.
        fs::permissions(bin_ / "cursor-agent", fs::perms(0755));
        project_ = home_.path() / "shop";
        editor_ = home_.path() / "shop-editor";
        fs::create_directories(project_);
        fs::create_directories(editor_);
        save(fake_path());
    }

    std::string fake_path() const { return (bin_ / "cursor-agent").string(); }

    // Saves a configuration holding just this app, and is called again by tests that need another
    // CLI path. A failed assertion here ends the helper, not the test that called it.
    void save(const std::string& cli_path) {
        config::LauncherConfig config;
        config::AppEntry app;
        app.id = "app-1";
        app.name = "Shop";
        app.subfolder = project_.string();
        app.cursor_project_path = editor_.string();
        config.apps.push_back(app);
        config.cursor.cli_path = cli_path;
        ASSERT_TRUE(config::save_config(config));
    }

    // Reads the app back from the saved configuration, so it must have been saved before. The
    // entry is copied out while the temporary configuration still exists, at the latest at the end
    // of this expression.
    config::AppEntry entry() { return *config::load_config().find_app("app-1"); }

    // Every event of the run, as "name" or "name:detail".
    static std::vector<std::string> outline(const RecordingApp& app) {
        // Keeps the order of the events, which is what most comparisons rest on. Messages of
        // cursor events are left out and have to be checked separately. An event without details,
        // such as custom-command-started, appears by its name.
        std::vector<std::string> out;
        for (const auto& e : app.events()) {
            if (e.name == "cursor-event")
                out.push_back("cursor-event:" + e.payload["kind"].get<std::string>() + ":" +
                              e.payload["status"].get<std::string>());
            else if (e.name == "log-line")
                out.push_back("log-line:" + e.payload["stream"].get<std::string>() + ":" +
                              e.payload["text"].get<std::string>());
            else if (e.name == "custom-command-finished")
                out.push_back("finished:" + std::to_string(e.payload["exitCode"].get<int>()));
            else
                out.push_back(e.name);
        }
        return out;
    }

    std::string recorded(const char* name) { return read_text(bin_ / name); }

    fs::path bin_, project_, editor_;
    std::shared_ptr<logs::LogStore> logs_ = std::make_shared<logs::LogStore>();
    // Declared last and so destroyed first, while the log store and the paths above it still
    // exist.
    util::Workers workers_;
};

TEST_F(AgentRun, RunsTheAgentWithoutAShellAndReplaysItsOutput) {
    ASSERT_TRUE(secrets::store_api_key("sk-test-key"));
    // Covers a Windows line end, an empty line and a last line without a line end. The error
    // output holds nothing but blank lines, which an ordinary run logs all the same.
    write_text(bin_ / "out", "a\r\nb\n\nc");
    write_text(bin_ / "err", "\n  \n");
    RecordingApp app;
    // Quotes, a variable, backticks and a newline would all be changed or run by a shell. Finding
    // the text unaltered as a single argument shows that none was involved.
    std::string prompt = "fix \"it\"; echo $HOME\n`rm -rf /` 'x'";
    auto answer = cursor::launch_cursor_agent_cli("app-1", prompt, logs_, app, workers_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Cursor agent started");
    ASSERT_TRUE(app.wait_for("custom-command-finished"));

    // The complete sequence, in order. Standard output comes first and the error output after it,
    // whatever the order of writing, and the closing event precedes the finish.
    std::vector<std::string> expected = {
        "cursor-event:agent_launch:running",
        "log-line:system:Running Cursor agent\u2026",
        "custom-command-started",
        "log-line:system:Using Cursor CLI: " + fake_path(),
        "log-line:stdout:a",
        "log-line:stdout:b",
        "log-line:stdout:",
        "log-line:stdout:c",
        "log-line:stderr:",
        "log-line:stderr:  ",
        "cursor-event:agent_done:success",
        "finished:0",
    };
    EXPECT_EQ(outline(app), expected);
    auto started = app.events_named("custom-command-started").at(0).payload;
    EXPECT_EQ(util::to_compact_json(started),
              R"({"appId":"app-1","command":"cursor agent","customId":"cursor-agent"})");
    auto line = app.events_named("log-line").at(0).payload;
    EXPECT_EQ(line["appId"], "app-1");
    EXPECT_EQ(line["mode"], "custom:cursor-agent");
    auto done = app.events_named("cursor-event").at(1).payload;
    // Carries the output as the agent wrote it, with its line ends, unlike the log, which gets it
    // split into lines.
    EXPECT_EQ(done["message"], "a\r\nb\n\nc");
    EXPECT_EQ(done["appId"], "app-1");

    EXPECT_EQ(split_nul(recorded("argv")),
              (std::vector<std::string>{"--print", "--output-format", "text", prompt}));
    // The agent works in the editor folder, not in the app's own folder. The newline comes from
    // pwd.
    EXPECT_EQ(recorded("cwd"), editor_.string() + "\n");
    EXPECT_EQ(recorded("key"), "sk-test-key");
    EXPECT_EQ(recorded("stdin_target"), "/dev/null\n");
    EXPECT_EQ(recorded("stdin"), "");
    EXPECT_EQ(recorded("sid"), recorded("pid"));  // a session of its own
    EXPECT_TRUE(recorded("path").starts_with(
        "/opt/homebrew/bin:/usr/local/bin:" + home_.path().string() + "/.local/bin:"));
    EXPECT_EQ(::getenv("CURSOR_API_KEY"), nullptr);  // never in the launcher's own environment

    // The log is stored under the app's id followed by the mode that the log events carry. Its 8
    // lines are two from the system, four of output and two of error output.
    auto logs = logs::get_logs(*logs_, "app-1:custom:cursor-agent");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0].text, "Running Cursor agent\u2026");
    EXPECT_EQ(logs[0].stream, "system");
    EXPECT_TRUE(logs[1].text.starts_with("Using Cursor CLI: "));
    EXPECT_EQ(logs.size(), 8u);
    // The key may reach the agent's environment but no event, since events go out to the pages.
    for (const auto& e : app.events())
        EXPECT_EQ(util::to_compact_json(e.payload).find("sk-test-key"), std::string::npos);
}

TEST_F(AgentRun, WithoutAStoredKeyTheAgentGetsNoneFromUs) {
    RecordingApp app;
    ASSERT_TRUE(cursor::launch_cursor_agent_cli("app-1", "hi", logs_, app, workers_));
    ASSERT_TRUE(app.wait_for("custom-command-finished"));
    // The script writes this file whenever the variable is set, even to an empty value, so its
    // absence means that the variable wasn't passed.
    EXPECT_FALSE(fs::exists(bin_ / "key"));
}

TEST_F(AgentRun, EndsInErrorOnAFailingExitOrASignal) {
    struct Case {
        const char* name;
        const char* file;
        const char* value;
        int exit_code;
    };
    for (const Case& c : {Case{"exit 3", "exit", "3", 3}, Case{"killed", "signal", "KILL", 1},
                          Case{"terminated", "signal", "TERM", 1}}) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left: a remaining exit code or signal file would decide
        // the next run as well.
        fs::remove(bin_ / "exit");
        fs::remove(bin_ / "signal");
        write_text(bin_ / c.file, c.value);
        write_text(bin_ / "out", std::string(600, 'x'));
        RecordingApp app;
        ASSERT_TRUE(cursor::launch_cursor_agent_cli("app-1", "hi", logs_, app, workers_));
        ASSERT_TRUE(app.wait_for("custom-command-finished"));
        auto outline_now = outline(app);
        // Looks at the last two events only. A process ended by a signal has no exit code of its
        // own, and 1 is reported for it.
        EXPECT_EQ(outline_now.at(outline_now.size() - 2), "cursor-event:agent_done:error");
        EXPECT_EQ(outline_now.back(), "finished:" + std::to_string(c.exit_code));
        auto done = app.events_named("cursor-event").back().payload;
        // The event carries at most 500 characters of the 600 written.
        EXPECT_EQ(done["message"], std::string(500, 'x'));
        // The whole output still reaches the log, after the launch's two lines.
        EXPECT_EQ(logs::get_logs(*logs_, "app-1:custom:cursor-agent").at(2).text,
                  std::string(600, 'x'));
        EXPECT_TRUE(app.notices().empty());  // an agent run never notifies
    }
}

TEST_F(AgentRun, AnAgentThatCannotBeFoundOrStartedIsReportedInTheLogAndAsAnEvent) {
    // The file exists and is executable, so the CLI counts as found, but its interpreter is
    // missing. Starting it then fails with the same system error as a missing file, number 2.
    auto broken = bin_ / "broken";
    write_text(broken, "#!/nonexistent/interpreter\n");
    fs::permissions(broken, fs::perms(0755));
    struct Case {
        const char* name;
        std::string cli_path;
        std::string message;
        bool resolved;
    };
    const std::vector<Case> cases = {
        {"nothing at the path", (bin_ / "missing").string(),
         "Cursor CLI not found at " + (bin_ / "missing").string() +
             ". Install with `curl https://cursor.com/install -fsS | bash`, then set the path "
             "from `which agent`.",
         false},
        {"empty path", "   ",
         "Cursor CLI path is empty. Open Setup Cursor and set the path from `which agent`.", false},
        {"cannot be executed", broken.string(),
         "cursor agent failed: No such file or directory (os error 2). Open Setup Cursor and "
         "set the full path from `which agent`.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save(c.cli_path);
        RecordingApp app;
        // The launch still answers with success: the CLI is looked up later, in the worker, so its
        // absence is seen only through the events below.
        ASSERT_TRUE(cursor::launch_cursor_agent_cli("app-1", "hi", logs_, app, workers_));
        ASSERT_TRUE(app.wait_for("custom-command-finished"));
        std::vector<std::string> expected = {"cursor-event:agent_launch:running",
                                             "log-line:system:Running Cursor agent\u2026",
                                             "custom-command-started"};
        // Tells the two kinds of failure apart: the line about the CLI in use is written once the
        // path is resolved, before the attempt to start it.
        if (c.resolved) expected.push_back("log-line:system:Using Cursor CLI: " + c.cli_path);
        expected.push_back("log-line:system:" + c.message);
        expected.push_back("cursor-event:error:error");
        expected.push_back("finished:1");
        EXPECT_EQ(outline(app), expected);
        EXPECT_EQ(app.events_named("cursor-event").back().payload["message"], c.message);
    }
}

TEST_F(AgentRun, LaunchFailuresAnswerTextAndChangeNothing) {
    RecordingApp app;
    // A line from earlier, to show that a refused launch neither clears the log nor adds to it.
    logs::push_log(*logs_, "app-1:custom:cursor-agent", "stdout", "earlier");
    auto unknown = cursor::launch_cursor_agent_cli("nope", "hi", logs_, app, workers_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "App not found");
    // The app's own folder stays, so the refusal shows that the editor folder is the one being
    // checked.
    fs::remove_all(editor_);
    auto gone = cursor::launch_cursor_agent_cli("app-1", "hi", logs_, app, workers_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Project path not found: " + editor_.string());
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(logs::get_logs(*logs_, "app-1:custom:cursor-agent").size(), 1u);
}

TEST_F(AgentRun, AFixRunSendsTheRecentOutputAndSkipsBlankStreams) {
    write_text(bin_ / "out", "fixed\n");
    write_text(bin_ / "err", "\n  \n");
    auto settings = config::load_config().cursor;
    // Without recent output the prompt keeps its heading and simply ends after it.
    for (std::string recent : {std::string("line 1\nline 2"), std::string()}) {
        SCOPED_TRACE(recent);
        RecordingApp app;
        cursor::run_cursor_fix_cli(app, logs_, entry(), settings, recent, workers_);
        ASSERT_TRUE(app.wait_for("custom-command-finished"));
        // No stderr lines here, although the script writes the same blank lines as in the ordinary
        // run above: a fix run leaves out a stream that holds only white space.
        std::vector<std::string> expected = {
            "cursor-event:cursor_fix:running",
            "log-line:system:Running Cursor agent fix\u2026",
            "custom-command-started",
            "log-line:system:Using Cursor CLI: " + fake_path(),
            "log-line:stdout:fixed",
            "cursor-event:cursor_fix_done:success",
            "finished:0",
        };
        EXPECT_EQ(outline(app), expected);
        EXPECT_EQ(app.events_named("cursor-event").at(0).payload["message"],
                  "Launching cursor agent fix for Shop");
        EXPECT_EQ(app.events_named("custom-command-started").at(0).payload["command"],
                  "cursor agent fix");
        EXPECT_EQ(split_nul(recorded("argv")).back(),
                  "The build failed for this project. Fix the errors and ensure `build` "
                  "succeeds.\n\nRecent build output:\n" +
                      recent);
        EXPECT_TRUE(app.notices().empty());
    }
}

TEST_F(AgentRun, AFailedFixRunNotifiesEvenWhenThePopoverIsInFront) {
    auto settings = config::load_config().cursor;
    write_text(bin_ / "exit", "2");
    RecordingApp app;
    // Sets the state in which one might expect no notice, as the user already sees the popover.
    app.set_popover_front(true);
    cursor::run_cursor_fix_cli(app, logs_, entry(), settings, "", workers_);
    ASSERT_TRUE(app.wait_for("custom-command-finished"));
    ASSERT_TRUE(wait_for_notice(app));
    // The wait is over at the first notice; the count makes sure that there is no second one by
    // then.
    ASSERT_EQ(app.notices().size(), 1u);
    EXPECT_EQ(app.notices()[0].body, "Shop Cursor fix failed");

    // The editor folder is not checked at launch: the start fails in the worker.
    fs::remove(bin_ / "exit");
    fs::remove_all(editor_);
    // A recorder of its own, so that events and notices of the first run aren't counted again.
    RecordingApp missing;
    // An ordinary launch answers a missing folder with an error and starts nothing. A fix run has
    // no such answer to give, so the failure arrives as an event, exit code 1 and a notice.
    cursor::run_cursor_fix_cli(missing, logs_, entry(), settings, "", workers_);
    ASSERT_TRUE(missing.wait_for("custom-command-finished"));
    auto error = missing.events_named("cursor-event").back().payload;
    EXPECT_EQ(error["kind"], "error");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("cursor agent CLI failed: "));
    EXPECT_EQ(missing.events_named("custom-command-finished").at(0).payload["exitCode"], 1);
    ASSERT_TRUE(wait_for_notice(missing));
    ASSERT_EQ(missing.notices().size(), 1u);
}

TEST_F(AgentRun, AProcessLeftBehindHoldingTheOutputDoesNotKeepTheRunGoing) {
    // The background sleep inherits the agent's output, so the pipes stay open for 60 seconds
    // after the agent has ended. Waiting for them to close would hold up the run that long; the
    // limit of 30 seconds below would then fail.
    write_text(bin_ / "leave", "");
    write_text(bin_ / "out", "done\n");
    RecordingApp app;
    ASSERT_TRUE(cursor::launch_cursor_agent_cli("app-1", "hi", logs_, app, workers_));
    // The leftover sleeps for a minute; the run ends long before that.
    ASSERT_TRUE(app.wait_for("custom-command-finished", 1, std::chrono::seconds(30)));
    EXPECT_EQ(app.events_named("custom-command-finished").at(0).payload["exitCode"], 0);
    EXPECT_EQ(app.events_named("log-line").at(2).payload["text"], "done");
    // Ends the leftover sleep. The agent led its own session, so its process id still names that
    // session after it has gone.
    auto pid = static_cast<std::uint32_t>(std::stoul(recorded("pid")));
    monitor::MonitorService::kill_session_tree(pid);
}

TEST_F(AgentRun, AStopKillsTheAgentWithItsTreeAndEndsTheRun) {
    write_text(bin_ / "hang", "");
    auto settings = config::load_config().cursor;
    RecordingApp app;
    cursor::run_cursor_fix_cli(app, logs_, entry(), settings, "", workers_);
    // Waits for content and not for the file, which the shell creates before echo has written to
    // it. Stopping sooner could leave no process id to check.
    ASSERT_TRUE(testing_support::eventually([&] { return !read_text(bin_ / "pid").empty(); }));
    auto pid = std::stoi(recorded("pid"));
    // Returns after the worker has ended, so the events can be read without waiting.
    workers_.stop_and_join();
    ASSERT_EQ(app.events_named("custom-command-finished").size(), 1u);
    EXPECT_EQ(app.events_named("custom-command-finished")[0].payload["exitCode"], 1);
    // The newest cursor event is still the one from the start: a stopped run reports its finish
    // with exit code 1, but neither a result nor an error.
    EXPECT_EQ(app.events_named("cursor-event").back().payload["kind"], "cursor_fix");
    // Quitting is no failed fix.
    EXPECT_TRUE(app.notices().empty());
    // Killed, and reaped: no zombie stays behind.
    EXPECT_TRUE(
        testing_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(AgentOutput, SplitsLinesAsTheLogReceivesThem) {
    using V = std::vector<std::string>;
    // A line end closes a line and doesn't open another, so "a\n" is one line and empty text is
    // none. A carriage return is removed only before a newline; alone it stays in the text.
    EXPECT_EQ(cursor::split_output_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(cursor::split_output_lines("a\n"), (V{"a"}));
    EXPECT_EQ(cursor::split_output_lines("\n  \n"), (V{"", "  "}));
    EXPECT_EQ(cursor::split_output_lines(""), V{});
    EXPECT_EQ(cursor::split_output_lines("a\rb"), (V{"a\rb"}));
}

TEST(AgentOutput, RecentOutputIsTheNewestLinesOldestFirst) {
    logs::LogStore logs;
    EXPECT_EQ(cursor::recent_log_text(logs, "a:dev", 12), "");
    // With 30 lines and a limit of 12, the result starts at 30 - 12 + 1 = 19. A limit above the
    // number of lines, such as 40, gives them all from the first, and a log that was never written
    // gives empty text.
    for (int i = 1; i <= 30; ++i) logs::push_log(logs, "a:dev", "stdout", std::to_string(i));
    EXPECT_EQ(cursor::recent_log_text(logs, "a:dev", 12),
              "19\n20\n21\n22\n23\n24\n25\n26\n27\n28\n29\n30");
    EXPECT_EQ(cursor::recent_log_text(logs, "a:dev", 40).substr(0, 4), "1\n2\n");
}

}  // namespace
