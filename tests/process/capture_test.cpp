// Child commands through the login shell, and the capture of their output into the log store.
#include "process/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <span>

#include "process/fixtures.h"
#include "support/temp_home.h"
#include "util/spawn.h"
#include "util/text.h"

namespace {

using process_tests::make_recorder;
using process_tests::ScratchDir;

// Reads pipes as the runs do, on a poller among other pipes, and waits until each has ended.
class PollerReaders {
  public:
    PollerReaders(std::shared_ptr<logs::LogStore> store, std::shared_ptr<seam::AppHandle> app,
                  std::string app_id = "app")
        : store_(std::move(store)), app_(std::move(app)), app_id_(std::move(app_id)) {}

    void read(util::UniqueFd pipe, const char* stream) {
        ++started_;
        ASSERT_TRUE(process::start_output_reader(poller_, std::move(pipe), stream, app_id_, "dev",
                                                 store_, app_, [ended = ended_](bool read_to_end) {
                                                     std::lock_guard lock(ended->mutex);
                                                     ++ended->count;
                                                     ended->all_read_to_end =
                                                         ended->all_read_to_end && read_to_end;
                                                     ended->changed.notify_all();
                                                 }));
    }

    // Waits until every pipe has been let go; answers whether each was read to its end.
    bool wait() {
        std::unique_lock lock(ended_->mutex);
        EXPECT_TRUE(ended_->changed.wait_for(lock, std::chrono::minutes(2), [&] {
            return ended_->count == started_;
        })) << "a reader never ended";
        return ended_->all_read_to_end;
    }

    // Lets every pipe go, as the program's quit does.
    void stop() { poller_.stop_and_join(); }

  private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
        bool all_read_to_end = true;
    };
    std::shared_ptr<logs::LogStore> store_;
    std::shared_ptr<seam::AppHandle> app_;
    std::string app_id_;
    std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
    int started_ = 0;
    util::Poller poller_;
};

struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;
    util::ExitStatus status;
};

// Runs a command the way the supervisor does and waits for both readers and the child.
Captured run_captured(const std::string& command, const std::string& folder,
                      std::shared_ptr<process_tests::RecordingApp> app = nullptr) {
    if (!app) app = make_recorder();
    auto store = std::make_shared<logs::LogStore>();
    auto child = util::spawn(process::shell_command(command, folder));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return {};
    PollerReaders readers(store, app);
    readers.read(std::move(child->out), "stdout");
    readers.read(std::move(child->err), "stderr");
    EXPECT_TRUE(readers.wait());
    Captured result;
    result.status = child->wait().value();
    for (const auto& line : logs::get_logs(*store, "app:dev")) {
        (line.stream == "stdout" ? result.out : result.err).push_back(line.text);
    }
    return result;
}

// A temporary HOME keeps the login shell's profile out of the way (and the tests hermetic).
class ProcessCapture : public ::testing::Test {
    testing_support::TempHome home_;
};
class ProcessChildEnvironment : public ProcessCapture {};
class ProcessSpawn : public ProcessCapture {};

std::string one_line(const std::string& command, const std::string& folder) {
    auto captured = run_captured(command, folder);
    return captured.out.empty() ? std::string("<none>") : captured.out.front();
}

TEST(ProcessShellCommand, ScriptIsPreludeThenCommand) {
    auto options = process::shell_command("npm run dev", "/some/folder");
    EXPECT_EQ(options.program, "bash");
    ASSERT_EQ(options.args.size(), 2u);
    EXPECT_EQ(options.args[0], "-lc");
    EXPECT_EQ(options.args[1], std::string(process::SHELL_PRELUDE) + "npm run dev");
    // The command's first line is the script's first line.
    EXPECT_EQ(process::SHELL_PRELUDE.find('\n'), std::string_view::npos);
    EXPECT_EQ(options.cwd, std::filesystem::path("/some/folder"));
    EXPECT_EQ(options.in, util::Stdio::Null);
    EXPECT_EQ(options.out, util::Stdio::Pipe);
    EXPECT_EQ(options.err, util::Stdio::Pipe);
}

TEST_F(ProcessCapture, LineEndingsEmptyLinesAndTheLastLine) {
    ScratchDir dir;
    auto captured = run_captured(R"(printf 'a\r\nb\n\nlast')", dir.str());
    EXPECT_EQ(captured.out, (std::vector<std::string>{"a", "b", "", "last"}));
    EXPECT_TRUE(captured.status.success());
}

TEST_F(ProcessCapture, TerminalCodesAreCleanedAndEachLineIsAnnounced) {
    ScratchDir dir;
    auto shared = make_recorder();
    auto& app = *shared;
    auto captured = run_captured(
        R"(printf '\033[31mred\033[0m\n\033]0;title\007ok\n'; echo err >&2)", dir.str(), shared);
    EXPECT_EQ(captured.out, (std::vector<std::string>{"red", "ok"}));
    EXPECT_EQ(captured.err, (std::vector<std::string>{"err"}));
    auto events = app.events("log-line");
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.payload["appId"], "app");
        EXPECT_EQ(e.payload["mode"], "dev");
    }
}

TEST_F(ProcessCapture, InvalidUtf8IsReplacedAndReadingGoesOn) {
    ScratchDir dir;
    // Without reading on, the writes after the bad line would hit a closed pipe and fail.
    auto captured = run_captured(
        R"(echo before; printf 'bad \xff\xfe end\n'; for i in $(seq 1 2000); do echo "after $i" || exit 42; done; echo fine >&2)",
        dir.str());
    ASSERT_EQ(captured.out.size(), 2002u);
    EXPECT_EQ(captured.out[0], "before");
    EXPECT_EQ(captured.out[1], "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(captured.out.back(), "after 2000");
    EXPECT_EQ(captured.err, (std::vector<std::string>{"fine"}));
    EXPECT_TRUE(captured.status.success()) << "the child saw its output pipe closed";
}

TEST_F(ProcessCapture, FloodIsCompleteAndInOrderOnBothStreams) {
    ScratchDir dir;
    auto shared = make_recorder();
    auto& app = *shared;
    app.keep_log_lines = false;
    auto store = std::make_shared<logs::LogStore>();
    auto child = util::spawn(process::shell_command(
        "seq 1 200000; seq 1 1000 >&2; printf 'tail-without-newline'", dir.str()));
    ASSERT_TRUE(child.has_value());
    // Count in a custom key so the store keeps only what the test needs to look at.
    PollerReaders readers(store, shared, "flood");
    readers.read(std::move(child->out), "stdout");
    readers.read(std::move(child->err), "stderr");
    ASSERT_TRUE(readers.wait());
    ASSERT_TRUE(child->wait()->success());
    EXPECT_EQ(app.log_line_count(), 200000u + 1000u + 1u);
    auto lines = logs::get_logs(*store, "flood:dev");
    // The list keeps the newest lines; the stdout ones among them must be consecutive numbers.
    std::vector<std::string> out_lines;
    for (const auto& l : lines) {
        if (l.stream == "stdout") out_lines.push_back(l.text);
    }
    ASSERT_FALSE(out_lines.empty());
    EXPECT_EQ(out_lines.back(), "tail-without-newline");
    for (std::size_t i = 1; i + 1 < out_lines.size(); ++i) {
        ASSERT_EQ(std::stoul(out_lines[i]), std::stoul(out_lines[i - 1]) + 1) << "at " << i;
    }
    EXPECT_EQ(out_lines[out_lines.size() - 2], "200000");
}

TEST_F(ProcessChildEnvironment, FixedVariablesOverrideInheritedOnes) {
    ScratchDir dir;
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("NO_COLOR", "0", 1);
    auto line = one_line(R"(echo "$TERM|$NO_COLOR|$CLICOLOR")", dir.str());
    ::unsetenv("NO_COLOR");
    EXPECT_EQ(line, "dumb|1|0");
}

TEST_F(ProcessChildEnvironment, RunsInTheFolderWithStdinClosedAndNothingInherited) {
    ScratchDir dir;
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {};
    ::sigaction(SIGINT, &ignore, &old_int);
    auto captured = run_captured(
        "pwd -P; if read -r x; then echo got-input; else echo no-input; fi; "
        // A plain command: a pipeline would show the shell's own pipe ends for a moment.
        "ls -m /proc/$$/fd; "
        "ps -o sid= -p $$; echo $$; exec grep SigIgn /proc/self/status",
        dir.str());
    ::sigaction(SIGINT, &old_int, nullptr);
    ::close(leaked);
    ASSERT_EQ(captured.out.size(), 6u);
    EXPECT_EQ(captured.out[0], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(captured.out[1], "no-input");
    EXPECT_EQ(captured.out[2], "0, 1, 2");
    // A session of its own: the shell is its session's leader.
    EXPECT_EQ(std::string(util::trim(captured.out[3])), captured.out[4]);
    // No ordinary signal ignored (the C library's own two real-time signals are its business).
    ASSERT_TRUE(captured.out[5].starts_with("SigIgn:\t")) << captured.out[5];
    auto ignored = std::stoull(captured.out[5].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << captured.out[5];
}

TEST_F(ProcessChildEnvironment, NpmPathVariableAndVirtualEnvironments) {
    ScratchDir dir;
    auto tools = dir.path() / "tools";
    std::filesystem::create_directories(tools);
    { std::ofstream(tools / "npm") << "#!/bin/sh\n"; }
    std::filesystem::permissions(tools / "npm", std::filesystem::perms::owner_all);
    auto project = dir.path() / "project";
    std::filesystem::create_directories(project);

    ::setenv("KELVANE_NPM_PATH", (tools / "npm").c_str(), 1);
    EXPECT_EQ(one_line(R"(echo "${PATH%%:*}")", project.string()), tools.string());
    std::filesystem::permissions(
        tools / "npm", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(one_line(R"(echo "${PATH%%:*}")", project.string()), tools.string());
    ::setenv("KELVANE_NPM_PATH", "", 1);
    EXPECT_NE(one_line(R"(echo "${PATH%%:*}")", project.string()), tools.string());
    ::unsetenv("KELVANE_NPM_PATH");

    for (const char* venv : {".venv", "venv"}) {
        std::filesystem::create_directories(project / venv / "bin");
        std::ofstream(project / venv / "bin" / "activate") << "export WHICH_VENV=" << venv << "\n";
    }
    EXPECT_EQ(one_line("echo $WHICH_VENV", project.string()), ".venv");
    std::filesystem::remove_all(project / ".venv");
    EXPECT_EQ(one_line("echo $WHICH_VENV", project.string()), "venv");
}

TEST_F(ProcessCapture, ShellMessagesCountTheCommandsOwnLines) {
    ScratchDir dir;
    struct Case {
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        {"orvel-no-such-cmd", "bash: line 1: orvel-no-such-cmd: command not found"},
        {"echo first\norvel-no-such-cmd", "bash: line 2: orvel-no-such-cmd: command not found"},
        {"\n\n  orvel-no-such-cmd --flag; true",
         "bash: line 3: orvel-no-such-cmd: command not found"},
        {"if true; then\n  orvel-no-such-cmd\nfi",
         "bash: line 2: orvel-no-such-cmd: command not found"},
        {"echo $LINENO\necho $LINENO >&2", "2"},
        {"# a comment first\nfi", "bash: -c: line 2: syntax error near unexpected token `fi'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto captured = run_captured(c.command, dir.str());
        ASSERT_FALSE(captured.err.empty());
        EXPECT_EQ(captured.err.front(), c.error);
    }
}

TEST_F(ProcessChildEnvironment, VersionManagerPicksTheProjectsNode) {
    ScratchDir dir;
    // A stand-in for the version manager: `nvm use V` puts V's folder first on the search path,
    // and a version it lacks fails like the real one.
    auto nvm = dir.path() / "nvm";
    for (const char* version : {"18.2.0", "22"}) {
        std::filesystem::create_directories(nvm / version / "bin");
        std::ofstream(nvm / version / "bin" / "node") << "#!/bin/sh\n";
        std::filesystem::permissions(nvm / version / "bin" / "node",
                                     std::filesystem::perms::owner_all);
    }
    std::ofstream(nvm / "nvm.sh")
        << "nvm() { [ \"$1\" = use ] && [ -d \"$NVM_DIR/$2\" ] || return 3;\n"
           "  export PATH=\"$NVM_DIR/$2/bin:$PATH\"; }\n";
    ::setenv("NVM_DIR", nvm.c_str(), 1);
    auto project = dir.path() / "project";
    std::filesystem::create_directories(project);
    const auto first_on_path = R"(echo "${PATH%%:*}")";
    EXPECT_EQ(one_line(first_on_path, project.string()), (nvm / "22" / "bin").string());
    std::ofstream(project / ".node-version") << " 18.2.0\n";
    EXPECT_EQ(one_line(first_on_path, project.string()), (nvm / "18.2.0" / "bin").string());
    // A version it does not have leaves the path as the login shell made it.
    std::ofstream(project / ".node-version") << "16\n";
    EXPECT_EQ(one_line(first_on_path, project.string()).find(nvm.string()), std::string::npos);
    ::unsetenv("NVM_DIR");
}

TEST_F(ProcessSpawn, MissingFolderOrProgramIsAnOsError) {
    auto missing = util::spawn(process::shell_command("true", "/nonexistent/orvel-folder"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    util::SpawnOptions options;
    options.program = "orvel-no-such-program";
    auto absent = util::spawn(options);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), "No such file or directory (os error 2)");
}

TEST_F(ProcessSpawn, DroppedChildIsReapedNotLeftAsZombie) {
    util::SpawnOptions options;
    options.program = "true";
    pid_t pid;
    {
        auto child = util::spawn(options);
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    EXPECT_TRUE(process_tests::wait_until(
        [&] { return !process_tests::pid_exists(static_cast<std::uint32_t>(pid)); }));
}

}  // namespace

namespace {

// The launcher lets a pipe go before its end only when its poller stops: the run is told, so
// that its child's death by SIGPIPE is not taken for a crash. A pipe read to its end says so.
TEST_F(ProcessCapture, AReaderLetGoBeforeThePipesEndSaysSo) {
    ScratchDir dir;
    auto store = std::make_shared<logs::LogStore>();
    auto app = make_recorder();
    auto child = util::spawn(
        process::shell_command("echo up; while sleep 0.05; do echo more; done", dir.str()));
    ASSERT_TRUE(child.has_value());
    PollerReaders readers(store, app);
    readers.read(std::move(child->out), "stdout");
    ASSERT_TRUE(
        process_tests::wait_until([&] { return !logs::get_logs(*store, "app:dev").empty(); }));
    readers.stop();
    EXPECT_FALSE(readers.wait());
    // Its next line meets a closed pipe.
    auto ended = child->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGPIPE);
}

// Feeds a pipe piece by piece, so lines are split across reads wherever the pieces end.
TEST_F(ProcessCapture, LinesSplitAcrossReadsLongLinesAndALastPartialLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    util::UniqueFd read_end(fds[0]);
    util::UniqueFd write_end(fds[1]);
    std::string long_ascii(100'000, 'x');  // longer than the store keeps, in one read
    // Longer still, split over many writes, and cut where a character would be split.
    std::string endless = "y";
    while (endless.size() < 5 * logs::kLogLineMaxBytes) endless += "é";
    std::string long_utf8;
    for (int i = 0; i < 9001; ++i) long_utf8 += "é";  // two bytes each: a read splits one
    const std::vector<std::string> pieces = {"par",
                                             "tial\r",
                                             "\n",
                                             "\r\n",
                                             "cr in \r the middle\r\n",
                                             long_ascii + "\n",
                                             endless.substr(0, 1000),
                                             endless.substr(1000, 3 * logs::kLogLineMaxBytes),
                                             endless.substr(1000 + 3 * logs::kLogLineMaxBytes),
                                             "\r\n",
                                             long_utf8.substr(0, 8191),
                                             long_utf8.substr(8191) + "\n",
                                             "\x1b[31mred\x1b",
                                             "[0m\n",
                                             "no line feed at the end\r"};
    auto shared = make_recorder();
    auto store = std::make_shared<logs::LogStore>();
    PollerReaders readers(store, shared);
    readers.read(std::move(read_end), "stdout");
    for (const auto& piece : pieces)
        ASSERT_EQ(::write(write_end.get(), piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
    write_end = util::UniqueFd();
    ASSERT_TRUE(readers.wait());

    auto cut = [](const std::string& line, std::size_t kept) {
        return line.substr(0, kept) + "\u2026 [" + std::to_string(line.size() - kept) +
               " bytes left out]";
    };
    const std::vector<std::string> expected = {"partial",
                                               "",
                                               "cr in  the middle",
                                               cut(long_ascii, logs::kLogLineMaxBytes),
                                               cut(endless, logs::kLogLineMaxBytes - 1),
                                               long_utf8,
                                               "red",
                                               "no line feed at the end"};
    std::vector<std::string> stored;
    for (const auto& line : logs::get_logs(*store, "app:dev")) stored.push_back(line.text);
    EXPECT_EQ(stored, expected);
    // Each line is announced once, in order, with the text as stored.
    std::vector<std::string> announced;
    for (const auto& event : shared->events("log-line")) {
        EXPECT_EQ(event.payload["appId"], "app");
        EXPECT_EQ(event.payload["mode"], "dev");
        EXPECT_EQ(event.payload["stream"], "stdout");
        announced.push_back(event.payload["text"].get<std::string>());
        std::vector<std::string> keys;
        for (const auto& [key, value] : event.payload.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"appId", "mode", "stream", "text", "id"}));
    }
    EXPECT_EQ(announced, expected);
}

}  // namespace

namespace {

// Keeps each event's text as the capture wrote it, to hold it byte for byte against the writer.
class RawEvents final : public seam::AppHandle {
  public:
    // `runs`: takes a read's events as the one run the capture hands over, as the shell and the
    // headless host do; else takes them one by one, the default way.
    explicit RawEvents(bool runs = false) : runs_(runs) {}
    void emit_serialized_run(std::string_view event, std::string_view payloads,
                             std::span<const std::size_t> ends, std::string_view group) override {
        if (!runs_) return seam::AppHandle::emit_serialized_run(event, payloads, ends, group);
        EXPECT_EQ(event, "log-line");
        EXPECT_EQ(group, logs::log_line_group("app", "dev"));
        EXPECT_FALSE(ends.empty());
        std::size_t begin = 0;
        for (auto end : ends) {
            EXPECT_LE(begin, end);
            texts.emplace_back(payloads.substr(begin, end - begin));
            begin = end;
        }
        EXPECT_EQ(begin, payloads.size());
        ++run_count;
    }
    void emit(std::string_view, const util::Json& payload) override {
        texts.push_back(util::to_compact_json(payload));
    }
    void emit_serialized(std::string_view event, std::string payload_json,
                         std::string_view) override {
        if (event == "log-line") texts.push_back(std::move(payload_json));
    }
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view) override {}
    void notify_with_action(std::string, std::string, std::function<void()>) override {}
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }
    std::vector<std::string> texts;
    std::size_t run_count = 0;

  private:
    bool runs_;
};

// Plain lines take a shorter way than lines that need cleaning, a UTF-8 check or escaping; both
// must store and announce what the general way does, wherever a line falls in a read.
TEST_F(ProcessCapture, PlainAndSpecialLinesStoreAndAnnounceAsTheGeneralWayDoes) {
    const std::vector<std::string> table = {
        "GET /api/items/1 200 in 3 ms",
        "",
        "sixteen bytes ok",
        "seventeen bytes!!",
        "tab\tinside a line that is longer than one block",
        "a \"quoted\" word and a back\\slash past sixteen bytes",
        "\x1b[32mcoloured\x1b[0m text",
        "carriage\rreturn inside",
        "windows line end\r",
        "del \x7f and ~ stay plain",
        "caf\xC3\xA9 \xE2\x9C\x93 compiled",
        "broken \xff\xfe utf-8 after sixteen bytes",
        std::string("nul \0 inside", 12),
        "\x01\x1f low controls",
        std::string(60'000, 'p'),  // longer than half a read, shorter than the store keeps
        std::string(60'000, 'q') + "\"",
    };
    ScratchDir dir;
    std::string file;
    std::vector<std::string> lines;
    // Repeated with a growing filler, so every kind of line meets every place a read can end.
    for (int round = 0; round < 40; ++round) {
        for (const auto& line : table) {
            lines.push_back(std::string(static_cast<std::size_t>(round), '.') + line);
            file += lines.back() + "\n";
        }
    }
    lines.push_back("last line without a line feed");
    file += lines.back();
    { std::ofstream(dir.path() / "lines.txt", std::ios::binary) << file; }

    std::vector<std::string> texts;
    for (auto line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        texts.push_back(logs::clean_log_text(util::utf8_lossy(line)));
    }
    // A reader that can be stopped reads without blocking and waits only when the pipe is dry.
    for (auto [runs, stoppable] : {std::pair{false, false}, {true, false}, {true, true}}) {
        SCOPED_TRACE(runs ? "as one run per read" : "one by one");
        SCOPED_TRACE(stoppable ? "read by a stoppable reader" : "read by a blocking reader");
        RawEvents app(runs);
        logs::LogStore store;
        std::stop_source stop = stoppable ? std::stop_source() : std::stop_source(std::nostopstate);
        auto child = util::spawn(process::shell_command("cat lines.txt", dir.str()));
        ASSERT_TRUE(child.has_value());
        process::stream_output(std::move(child->out), "stdout", "app", "dev", store, app,
                               stop.get_token());
        ASSERT_TRUE(child->wait()->success());

        auto stored = logs::get_logs(store, "app:dev");
        ASSERT_EQ(stored.size(), texts.size());
        ASSERT_EQ(app.texts.size(), texts.size());
        // The short lines of a read go over together, not one run each.
        if (runs) {
            EXPECT_LT(app.run_count, texts.size() / 4);
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Each event names the line it announces, by the id the store gave it.
            ASSERT_EQ(app.texts[i], util::to_compact_json(logs::log_line_payload(
                                        "app", "dev", "stdout", texts[i], stored[i].id)))
                << "line " << i;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_EQ(stored[i].text, texts[i]) << "line " << i;
            EXPECT_EQ(stored[i].stream, "stdout");
            if (i > 0) {
                EXPECT_GT(stored[i].id, stored[i - 1].id);
            }
        }
    }
}

}  // namespace
