/*
 * Installs the editor's stop hook into temporary projects and runs the installed script against
 * local listeners. The install tests cover the two files written, the hook list and the script:
 * merging, modes, symbolic links, and failures that must leave existing files alone. The run tests
 * build on the same fixture: they install with a listener's port, feed the script JSON as the
 * editor would, and compare the requests that arrive. The last two follow the token itself, to see
 * which listener receives it and whether it shows on a command line.
 */
#include "cursor/hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cursor/cursor_fixture.h"
#include "cursor/hook_token.h"
#include "cursor/listener.h"
#include "secrets/credentials.h"
#include "support/files.h"
#include "support/ports.h"
#include "util/spawn.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

// The exact text of a new list: keys sorted, two spaces of indentation and no line break at the
// end.
constexpr std::string_view kFreshList = R"({
  "hooks": {
    "stop": [
      {
        "command": ".cursor/hooks/orvel-launcher-stop.sh"
      }
    ],
    "subagentStop": [
      {
        "command": ".cursor/hooks/orvel-launcher-stop.sh"
      }
    ]
  },
  "version": 1
})";

unsigned mode_of(const fs::path& path) {
    // Zeroed, so a path that cannot be examined gives mode 0. The call below does not follow a
    // link, so for a link this is the link's own mode.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type and keeps the permission bits: 0100700 becomes 0700.
    return st.st_mode & 07777;
}

class HookInstall : public testing_support::CursorTest {
  protected:
    // Creates the folder on every call, so the two path helpers below also bring it into being.
    // They do not create .cursor inside it.
    fs::path project() {
        auto dir = home_.path() / "proj";
        fs::create_directories(dir);
        return dir;
    }
    // Does not create the folder, so a test can pass one that is absent or is a plain file.
    config::AppEntry app_at(const fs::path& folder) {
        config::AppEntry app;
        app.id = "a1";
        app.name = "Shop";
        app.subfolder = folder.string();
        return app;
    }
    fs::path list_path() { return project() / ".cursor" / "hooks.json"; }
    fs::path script_path() { return project() / ".cursor" / "hooks" / "orvel-launcher-stop.sh"; }
};

struct MergeCase {
    const char* name;
    // No value means that there is no file at all, while an empty string means a file of zero
    // bytes.
    std::optional<std::string> existing;
    // The expected file; empty when it is the fresh list.
    std::string expected;
};

TEST_F(HookInstall, MergesTheHookListKeepingOtherToolsEntries) {
    // Content that is not a JSON object is replaced by the fresh list, and so is a hook list of
    // the wrong type. Whatever is usable stays. With other.sh under stop and no subagentStop, our
    // entry is added after other.sh and a new subagentStop list is made for it. An existing
    // version 2 is kept; without a version, 1 is written.
    const std::vector<MergeCase> cases = {
        {"missing file", std::nullopt, ""},
        {"empty file", "", ""},
        {"blank file", " \n\t", ""},
        {"not JSON", "{oops", ""},
        {"JSON array", "[1, 2]", ""},
        {"other tools kept, ours appended, keys sorted",
         R"({"zeta": true, "version": 1, "hooks": {"stop": [{"command": "other.sh"}],
             "afterFileEdit": [{"command": "fmt.sh"}]}})",
         R"({"hooks":{"afterFileEdit":[{"command":"fmt.sh"}],
             "stop":[{"command":"other.sh"},{"command":".cursor/hooks/orvel-launcher-stop.sh"}],
             "subagentStop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"}]},
             "version":1,"zeta":true})"},
        {"hooks of the wrong type, version kept", R"({"hooks": "nope", "version": 2})",
         R"({"hooks":{"stop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"}],
             "subagentStop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"}]},"version":2})"},
        {"lists of the wrong type", R"({"hooks": {"stop": {"a": 1}, "subagentStop": 3}})", ""},
        {"our entry already present", std::string(kFreshList), ""},
        {"our entry present among others",
         R"({"hooks":{"stop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"},{"command":"x"}]},
             "version":1})",
         R"({"hooks":{"stop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"},{"command":"x"}],
             "subagentStop":[{"command":".cursor/hooks/orvel-launcher-stop.sh"}]},"version":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so neither list nor script is left over from the
        // one before.
        fs::remove_all(project() / ".cursor");
        if (c.existing) write_text(list_path(), *c.existing);
        ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 19420));
        auto written = read_text(list_path());
        // Parsing and writing the expected text again sorts its keys and sets the indentation, so
        // the spacing in the table does not matter.
        std::string expected = c.expected.empty() ? std::string(kFreshList)
                                                  : nlohmann::json::parse(c.expected).dump(2);
        EXPECT_EQ(written, expected);
        // A second installation changes nothing: our entry is never duplicated.
        ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 19420));
        EXPECT_EQ(read_text(list_path()), written);
    }
}

TEST_F(HookInstall, AnUnreadableListIsReportedAndLeftAlone) {
    // A folder where the file should be cannot be read, even by root.
    fs::create_directories(list_path());
    // A file inside shows whether the folder was emptied or replaced by the attempt.
    write_text(list_path() / "keep", "x");
    auto result = cursor::install_cursor_hook(app_at(project()), 19420);
    ASSERT_FALSE(result);
    // 21 is EISDIR on Linux, the error for reading a folder as a file.
    EXPECT_NE(result.error().find("(os error 21)"), std::string::npos) << result.error();
    EXPECT_EQ(read_text(list_path() / "keep"), "x");

    // Root can read a file whatever its permission bits are, so this part would prove nothing
    // there.
    if (::geteuid() != 0) {
        fs::remove_all(list_path());
        write_text(list_path(), R"({"hooks":{"stop":[{"command":"mine"}]}})");
        fs::permissions(list_path(), fs::perms::none);
        EXPECT_FALSE(cursor::install_cursor_hook(app_at(project()), 19420));
        // The test needs the permission back before it can compare the content.
        fs::permissions(list_path(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(list_path()), R"({"hooks":{"stop":[{"command":"mine"}]}})");
    }
}

TEST_F(HookInstall, AMissingEditorFolderFailsAndWritesNothing) {
    auto file = home_.path() / "not-a-folder";
    write_text(file, "x");
    // One path does not exist and the other is a plain file. Both get the same error.
    for (const auto& folder : {home_.path() / "gone", file}) {
        auto result = cursor::install_cursor_hook(app_at(folder), 19420);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Cursor project path not found: " + folder.string());
    }
    auto app = app_at(home_.path() / "gone");
    app.cursor_project_path = project().string();  // the editor folder wins over the app folder
    EXPECT_TRUE(cursor::install_cursor_hook(app, 19420));
    EXPECT_TRUE(fs::exists(list_path()));
}

TEST_F(HookInstall, TheScriptHoldsPortAndTokenAndOnlyItsOwnerMayReadIt) {
    // An older script that others may read is already in place. The new one must end up with mode
    // 0700 and not inherit 0644.
    write_text(script_path(), "old");
    fs::permissions(script_path(), fs::perms(0644));
    ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 31234));
    auto token = cursor::hook_token();
    ASSERT_TRUE(token);
    auto script = read_text(script_path());
    EXPECT_TRUE(script.starts_with("#!/bin/bash\n"));
    // Looked for with its quotes and line break, so the token must be the whole value of the
    // assignment.
    EXPECT_NE(script.find("token='" + *token + "'\n"), std::string::npos);
    EXPECT_NE(script.find("INSTALLED_PORT = 31234\n"), std::string::npos);
    // No placeholder of the template may be left in the script.
    EXPECT_EQ(script.find("{{"), std::string::npos);
    EXPECT_EQ(mode_of(script_path()), 0700u);

    // A second start writes the same token again.
    ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 31234));
    EXPECT_EQ(read_text(script_path()), script);
}

TEST_F(HookInstall, ALinkAtTheScriptPathIsReplacedNotFollowed) {
    auto victim = home_.path() / ".bashrc";
    write_text(victim, "user settings");
    // Changing permissions follows links as well, so the mode of the target is compared along with
    // its text.
    auto victim_mode = mode_of(victim);
    fs::create_directories(script_path().parent_path());
    fs::create_symlink(victim, script_path());
    ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 19420));
    EXPECT_EQ(read_text(victim), "user settings");
    EXPECT_FALSE(fs::is_symlink(script_path()));
    EXPECT_EQ(mode_of(victim), victim_mode);
}

TEST_F(HookInstall, NeverWritesThroughALinkLeadingOutsideTheEditorFolder) {
    // Another project's hook list, and a folder shared by several projects.
    auto other = home_.path() / "other";
    write_text(other / "hooks.json", R"({"hooks":{"stop":[{"command":"theirs"}]}})");
    fs::create_directories(other / "shared");
    struct Case {
        const char* name;
        fs::path link;
        fs::path target;
    };
    // The links stand at three depths: the list itself, the folder around it and the hooks folder
    // beside it. In the second case the target does not exist, so a check that only looks at
    // existing files would miss it and writing would create the file outside.
    const std::vector<Case> cases = {
        {"the hook list", list_path(), other / "hooks.json"},
        {"the hook list, to a file not there yet", list_path(), other / "new.json"},
        {"the editor's folder", project() / ".cursor", other / "shared"},
        {"the hooks folder", project() / ".cursor" / "hooks", other / "shared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(project() / ".cursor");
        // Only the parent is created, because the link itself has to take the next place in the
        // path.
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(c.target, c.link);
        auto result = cursor::install_cursor_hook(app_at(project()), 19420);
        ASSERT_FALSE(result);
        // The error names the link and not the file behind it, so the user can see what to change.
        EXPECT_EQ(result.error(), c.link.string() +
                                      " is a symbolic link leading outside the editor folder; the "
                                      "hooks were not written");
        EXPECT_EQ(read_text(other / "hooks.json"), R"({"hooks":{"stop":[{"command":"theirs"}]}})");
        EXPECT_FALSE(fs::exists(other / "new.json"));
        EXPECT_TRUE(fs::is_empty(other / "shared"));
        // The link is neither removed nor replaced: the installation stops before it changes
        // anything here.
        EXPECT_TRUE(fs::is_symlink(c.link));
    }

    // A link that stays inside the folder is written through, and stays a link.
    fs::remove_all(project() / ".cursor");
    write_text(project() / "config" / "cursor-hooks.json", "");
    fs::create_directories(list_path().parent_path());
    // A relative target counts from the folder that holds the link. From .cursor, ../config leads
    // to the project's own config folder, so it stays inside.
    fs::create_symlink("../config/cursor-hooks.json", list_path());
    ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), 19420));
    EXPECT_TRUE(fs::is_symlink(list_path()));
    EXPECT_EQ(read_text(project() / "config" / "cursor-hooks.json"), kFreshList);
}

TEST_F(HookInstall, NoScriptIsWrittenWithoutAStoreForTheToken) {
    store_->set_refuse(true);
    auto result = cursor::install_cursor_hook(app_at(project()), 19420);
    ASSERT_FALSE(result);
    // The token has to be obtained before the first file is written, otherwise a list would be
    // left that points to a script that is not there.
    EXPECT_FALSE(fs::exists(script_path()));
    EXPECT_FALSE(fs::exists(list_path()));
}

TEST(HookScript, RefusesATokenThatIsNot64LowerCaseHexCharacters) {
    std::string good(64, 'a');
    EXPECT_TRUE(cursor::render_hook_script(1, good));
    // Besides the wrong lengths and upper case there is a quote, which could end the quoted text
    // the token is placed in, and g, the first letter after the hex digits.
    for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                            std::string(63, 'a') + "\"", std::string(63, 'a') + "g"}) {
        EXPECT_FALSE(cursor::render_hook_script(1, bad)) << bad;
    }
}

// Runs the installed hook as the editor does: executed from the editor folder with the editor's
// JSON on standard input.
class HookRun : public HookInstall {
  protected:
    void install(std::uint16_t port) {
        ASSERT_TRUE(cursor::install_cursor_hook(app_at(project()), port));
        // Read after the installation, which has made the token if there was none, so this is the
        // value in the script.
        token_ = *cursor::hook_token();
    }
    std::expected<util::Child, std::string> start(const std::string& input,
                                                  const std::string& env_port) {
        auto input_file = home_.path() / "hook-input.json";
        write_text(input_file, input);
        util::SpawnOptions options;
        options.program = "/bin/bash";
        // The shell receives the script as $0 and the input file as $1, so neither path needs
        // quoting. exec replaces that shell, which makes the exit code the script's own.
        options.args = {"-c", "exec \"$0\" < \"$1\"", script_path().string(), input_file.string()};
        options.cwd = project();
        // Set even when it is empty, so a value in the environment of the test run cannot decide
        // the port.
        options.env = {{"ORVEL_LAUNCHER_HTTP_PORT", env_port}};
        options.err = util::Stdio::Null;
        return util::spawn(options);
    }
    // Returns the exit code, or -1 when the hook could not be started, could not be waited for or
    // ended without a code. A check for 0 therefore also covers these failures.
    int run(const std::string& input, const std::string& env_port = "") {
        auto child = start(input, env_port);
        if (!child) return -1;
        auto status = child->wait();
        return status && status->code ? *status->code : -1;
    }
    void write_config(const std::string& text) {
        write_text(home_.path() / ".orvel-launcher" / "config.json", text);
    }
    std::string token_;
};

TEST_F(HookRun, PostsTheWorkspaceWithTheTokenAsTheEditorFeedsIt) {
    testing_support::TestListener listener;
    install(listener.port());
    auto dir = project().string();
    auto linked = home_.path() / "link";
    // Gives the project a second path. The hook must report the real folder, not the link.
    fs::create_directory_symlink(project(), linked);
    fs::create_directories(home_.path() / "caf\xc3\xa9");
    auto cafe = (home_.path() / "caf\xc3\xa9").string();

    struct Case {
        const char* name;
        std::string input;
        // The posted body, or empty when nothing may be posted.
        std::string body;
    };
    // Builds the body with non-ASCII characters escaped, as the script sends them.
    auto body = [](const std::vector<std::string>& paths, const char* status = "completed") {
        nlohmann::json list = paths;
        return "{\"projectPaths\": " + list.dump(-1, ' ', true) + ", \"status\": \"" + status +
               "\"}";
    };
    // dump(-1) writes "," between items where the script writes ", ".
    auto spaced = [](std::string text) {
        // Turns ["a","b"] into ["a", "b"]. The search continues at at + 3, the quote that opens
        // the next item, so the separator just widened is not found again.
        for (std::size_t at = text.find("\",\""); at != std::string::npos;
             at = text.find("\",\"", at + 3))
            text.replace(at, 3, "\", \"");
        return text;
    };
    // In the case with three spellings, the folder, the same with a slash at its end and the cwd
    // are one place and are posted once. A second folder appears in the body only where it really
    // differs, and roots come before cwd.
    const std::vector<Case> cases = {
        {"empty input", "", ""},
        {"blank input", "  \n ", ""},
        {"not JSON", "{nope", ""},
        {"JSON but no object", "[1]", ""},
        {"another event", R"({"hook_event_name":"afterFileEdit","cwd":")" + dir + "\"}", ""},
        {"stop that did not complete",
         R"({"hook_event_name":"stop","status":"aborted","cwd":")" + dir + "\"}", ""},
        {"stop without a status counts as completed",
         R"({"hook_event_name":"stop","cwd":")" + dir + "\"}", body({dir})},
        {"sub-agent stop under the other key name",
         R"({"hookEventName":"subagentStop","status":"completed","cwd":")" + dir + "\"}",
         body({dir})},
        {"no event name", R"({"cwd":")" + dir + "\"}", body({dir})},
        {"empty status counts as completed", R"({"status":"","cwd":")" + dir + "\"}", body({dir})},
        {"one folder under three spellings",
         R"({"workspace_roots":[")" + dir + "\",\"" + dir + "/\"],\"cwd\":\"" + dir + "\"}",
         body({dir})},
        {"the other roots key when the first is empty",
         R"({"workspace_roots":[],"workspaceRoots":[")" + dir + "\"]}", body({dir})},
        {"roots first, then cwd; blanks skipped",
         R"({"workspace_roots":["  ",")" + cafe + "\"],\"cwd\":\"" + dir + "\"}",
         spaced(body({cafe, dir}))},
        {"tilde and links resolved", R"({"workspace_roots":["~/link"]})", body({dir})},
        {"no path at all", R"({"workspace_roots":[],"cwd":""})", ""},
    };
    // Counts the requests expected so far. Eight cases post, so at the end posted - 2 is index 6,
    // the case with the accented folder.
    std::size_t posted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit code is 0 whether or not something is posted. Since run waits for the hook to
        // end, the requests can be counted right after it.
        EXPECT_EQ(run(c.input, std::to_string(listener.port())), 0);
        auto requests = listener.requests();
        if (c.body.empty()) {
            EXPECT_EQ(requests.size(), posted);
            continue;
        }
        ASSERT_EQ(requests.size(), posted + 1);
        const auto& request = requests.back();
        ++posted;
        EXPECT_EQ(request.request_line, "POST /cursor/agent-stopped HTTP/1.1");
        EXPECT_EQ(request.headers.at("authorization"), "Bearer " + token_);
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        EXPECT_EQ(request.body, c.body);
    }
    // Non-ASCII text travels as \u escapes.
    EXPECT_NE(listener.requests()[posted - 2].body.find("caf\\u00e9"), std::string::npos);
}

TEST_F(HookRun, TakesThePortFromTheEnvironmentThenTheConfigurationThenItsOwn) {
    // Three listeners on different ports, so the counts show which source of the port was used.
    testing_support::TestListener from_env, from_config, installed;
    install(installed.port());
    auto input = R"({"cwd":")" + project().string() + "\"}";
    auto config_with = [](const std::string& port) {
        return R"({"apps":[],"cursor":{"httpPort":)" + port + "}}";
    };

    write_config(config_with(std::to_string(from_config.port())));
    // All three sources hold a port here, and the environment's is taken.
    EXPECT_EQ(run(input, std::to_string(from_env.port())), 0);
    EXPECT_EQ(from_env.requests().size(), 1u);
    EXPECT_EQ(run(input, ""), 0);
    EXPECT_EQ(from_config.requests().size(), 1u);
    fs::remove(home_.path() / ".orvel-launcher" / "config.json");
    EXPECT_EQ(run(input, ""), 0);
    EXPECT_EQ(installed.requests().size(), 1u);
    // Zero is not a usable port, so the variable is passed over. The configuration file is gone by
    // now, which leaves the installed port.
    EXPECT_EQ(run(input, "0"), 0);
    EXPECT_EQ(installed.requests().size(), 2u);

    // A file that is there but says nothing usable means the default port, not the installed one.
    testing_support::TestListener fallback(200, "{}", 19420);
    if (!fallback.bound()) GTEST_SKIP() << "port 19420 is taken on this machine";
    // A zero port, a null port, text that is no JSON and a configuration without a cursor section.
    for (std::string text : {config_with("0"), config_with("null"), std::string("{not json"),
                             std::string(R"({"apps":[]})")}) {
        SCOPED_TRACE(text);
        write_config(text);
        auto before = fallback.requests().size();
        EXPECT_EQ(run(input, ""), 0);
        EXPECT_EQ(fallback.requests().size(), before + 1);
    }
    // Still the two from before: none of the four files led to the installed port.
    EXPECT_EQ(installed.requests().size(), 2u);
}

TEST_F(HookRun, AlwaysExitsZero) {
    auto input = R"({"cwd":")" + project().string() + "\"}";
    // Nothing listens.
    auto unused = testing_support::free_port();
    install(unused);
    EXPECT_EQ(run(input, std::to_string(unused)), 0);
    // Error answers.
    for (int status : {401, 404, 500}) {
        testing_support::TestListener refusing(status, "no");
        EXPECT_EQ(run(input, std::to_string(refusing.port())), 0) << status;
        // The request did arrive, so the exit code of 0 is the hook's reaction to the error answer
        // and not the result of sending nothing.
        EXPECT_EQ(refusing.requests().size(), 1u);
    }
    // A port variable that is no number, a configuration the script cannot read.
    EXPECT_EQ(run(input, "abc"), 0);
    write_config(R"({"cursor":"x"})");
    EXPECT_EQ(run(input, ""), 0);
}

// A listener in a process of its own, as `user` when given: it tells its port, then writes every
// connection it takes and every byte that comes on it to its standard output.
class RecordingProcess {
  public:
    // Returns early when something fails and leaves the port at 0, which the caller has to check.
    explicit RecordingProcess(std::optional<std::string> user) {
        // Port 0 lets the system choose a free one, which is printed first. Output to a pipe is
        // buffered, so each write is flushed; otherwise it would be lost when the process is
        // killed. Decoding as latin-1 accepts every byte. The answer is sent once the blank line
        // after the headers has come.
        static constexpr const char* kProgram = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    print("accepted", flush=True)
    c.settimeout(5)
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            sys.stdout.write(data.decode("latin-1"))
            sys.stdout.flush()
            if b"\r\n\r\n" in data:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                break
    except OSError:
        pass
    c.close()
)";
        util::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"-c", kProgram};
        if (user) {
            const passwd* entry = ::getpwnam(user->c_str());
            if (!entry) return;
            // setpriv takes on the user's ids, drops the supplementary groups and then becomes
            // Python in the same process, so killing the child ends the listener itself.
            options.program = "setpriv";
            options.args = {"--reuid=" + std::to_string(entry->pw_uid),
                            "--regid=" + std::to_string(entry->pw_gid),
                            "--clear-groups",
                            "/usr/bin/python3",
                            "-c",
                            kProgram};
        }
        // The other user may have no access to the folder the tests run in, but can enter this
        // one.
        options.cwd = "/";
        options.out = util::Stdio::Pipe;
        auto child = util::spawn(options);
        if (!child) return;
        child_ = std::move(*child);
        auto line = read_until("\n", std::chrono::seconds(20));
        // Without the line break the text may be only the first digits of the port, so it is not
        // used.
        if (line.ends_with("\n")) port_ = static_cast<std::uint16_t>(std::stoi(line));
        // Removes the port line, so that later output holds only what came over connections.
        output_.clear();
    }
    ~RecordingProcess() {
        // Nothing has to be ended when the child was never started.
        if (child_.owns_process()) {
            child_.kill(SIGKILL);
            (void)child_.wait();
        }
    }
    RecordingProcess(const RecordingProcess&) = delete;
    RecordingProcess& operator=(const RecordingProcess&) = delete;

    // 0 when it could not be started.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Everything it wrote, once it has been ended.
    std::string stop() {
        // The process must be ended before the reading: that closes its end of the pipe, so the
        // read below can reach the end. What it had already written stays in the pipe and is still
        // read.
        child_.kill(SIGKILL);
        (void)child_.wait();
        read_until({}, std::chrono::seconds(20));
        return output_;
    }

  private:
    // Reads until `end` has come (or, when empty, until the pipe's end), or the time is up.
    std::string read_until(std::string_view end, std::chrono::seconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (end.empty() || output_.find(end) == std::string::npos) {
            // Worked out again in each round, so many small reads together cannot take longer than
            // the time allowed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{child_.out.get(), POLLIN, 0};
            // A timeout and a failed poll both end the reading, and what has come so far is
            // returned.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            auto got = ::read(child_.out.get(), buffer, sizeof buffer);
            // Zero is the end of the pipe and a negative value an error.
            if (got <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return output_;
    }

    util::Child child_;
    std::uint16_t port_ = 0;
    std::string output_;
};

TEST_F(HookRun, TheTokenGoesOnlyToAListenerOfTheSameUser) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 for the listener";
    const auto input = R"({"cwd":")" + project().string() + "\"}";
    struct Case {
        const char* name;
        std::optional<std::string> user;
        bool receives;
    };
    const std::vector<Case> cases = {
        {"a listener of ours", std::nullopt, true},
        {"another user's listener", "nobody", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can start a process as another user. The case is passed over with a message
        // and not with a skip, which would mark the whole test as skipped although the first case
        // ran.
        if (c.user && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] another user's listener needs root to start as " << *c.user
                      << "\n";
            continue;
        }
        RecordingProcess listener(c.user);
        ASSERT_NE(listener.port(), 0) << "the listener did not start";
        install(listener.port());
        EXPECT_EQ(run(input, std::to_string(listener.port())), 0);
        // The record is complete only after the listener has ended, so this comes before the
        // checks.
        auto seen = listener.stop();
        if (c.receives) {
            EXPECT_NE(seen.find("Authorization: Bearer " + token_ + "\r\n"), std::string::npos)
                << seen;
        } else {
            // It may see the connection that was checked, never a byte of the request.
            EXPECT_EQ(seen.find(token_), std::string::npos) << seen;
            EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
        }
    }
}

// The command lines of every process of the machine that hold `text`, as "pid: command line".
std::vector<std::string> command_lines_holding(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code given, a /proc that cannot be opened yields an empty loop and not an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Folders named with digits alone are processes; the other entries are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read (ESRCH): what was read of it is all it shows.
        std::string line;
        util::UniqueFd in(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        char buffer[4096];
        // Reads until nothing more comes, since a command line can be longer than one buffer. If
        // the file could not be opened, the line stays empty.
        for (ssize_t n; in.valid() && (n = ::read(in.get(), buffer, sizeof buffer)) > 0;)
            line.append(buffer, static_cast<std::size_t>(n));
        if (line.find(text) != std::string::npos) {
            // The arguments are separated by zero bytes, which become spaces to make the message
            // readable. The search comes before this and before the cut to 200 characters, so a
            // match far along the line still counts.
            std::replace(line.begin(), line.end(), '\0', ' ');
            found.push_back(name + ": " + line.substr(0, 200));
        }
    }
    return found;
}

TEST_F(HookRun, TheTokenIsOnNoCommandLineWhileTheHookWaits) {
    // A listener that takes the call and never answers, so the hook waits as long as it can.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so the system picks one. It is read back below,
    // because the hook has to be installed with it.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto port = ntohs(addr.sin_port);
    install(port);

    // Uses start and not run, which would wait for the hook to end while this test is the one
    // holding it up.
    auto child = start(R"({"cwd":")" + project().string() + "\"}", std::to_string(port));
    ASSERT_TRUE(child);
    // Scanned from the start until the whole request has arrived: by then the hook's every
    // process has come and is waiting for the answer.
    std::vector<std::string> seen;
    std::string request;
    // Negative until the hook has connected. The loop watches the listening socket up to then and
    // the connection afterwards.
    int call = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        for (auto& line : command_lines_holding(token_)) seen.push_back(line);
        pollfd p{call < 0 ? listener : call, POLLIN, 0};
        // The wait is only 5 milliseconds, so the command lines are scanned again and again while
        // the hook works, and processes that live briefly have a chance to be seen.
        if (::poll(&p, 1, 5) <= 0) continue;
        if (call < 0) {
            call = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char buffer[4096];
        auto got = ::read(call, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // One more scan, now that the headers have arrived and the hook is waiting for its answer.
    for (auto& line : command_lines_holding(token_)) seen.push_back(line);
    // Proves that the token was in use during the scans; without this, finding it nowhere would
    // mean nothing.
    EXPECT_NE(request.find("Authorization: Bearer " + token_), std::string::npos) << request;
    // The message is evaluated only on failure, when the list has at least one line, so front is
    // not called on an empty list.
    EXPECT_TRUE(seen.empty()) << seen.front();
    // Closed unanswered: the hook gives up and still exits 0.
    if (call >= 0) ::close(call);
    ::close(listener);
    // Waited for after both sockets are closed, since the hook could otherwise go on waiting for
    // an answer.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
