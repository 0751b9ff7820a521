/*
 * Checks how the agent's command line tool is found on a machine and how the command that starts
 * it is built. Each discovery test gets a temporary home and a PATH of one empty folder, adds
 * small script files with chosen modes, and compares the path found or the exact error text. PATH
 * belongs to the whole process, so the fixture saves it before the first change and puts it back
 * in tear-down. The last test creates no files and only compares the fields of the built command.
 */
#include "cursor/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_text;

// A temporary HOME and a PATH of the test's own, both put back afterwards.
class AgentDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the skip below, because tear-down runs after a skip too: with nothing saved
        // it would remove PATH from the process.
        if (const char* path = std::getenv("PATH")) old_path_ = path;
        for (const auto& location : cursor::common_cli_locations()) {
            // Locations inside the temporary home are under the test's control. The system-wide
            // ones are not, and a real tool there would be found instead of the test's files.
            if (!location.string().starts_with(home_.path().string()) && fs::exists(location))
                GTEST_SKIP() << "this machine has an agent at " << location;
        }
        // Tests that need a tool on the PATH put it in this folder later.
        empty_dir_ = home_.path() / "empty";
        fs::create_directories(empty_dir_);
        set_path(empty_dir_.string());
    }
    void TearDown() override {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    // The mode is set after writing, so the process's umask has no part in it.
    fs::path make_file(const fs::path& path, unsigned mode) {
        write_text(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms(mode));
        return path;
    }
    fs::path home() const { return home_.path(); }

    testing_support::TempHome home_;
    // Empty when PATH was not set at all, which tear-down restores as unset, not as an empty
    // value.
    std::optional<std::string> old_path_;
    fs::path empty_dir_;
};

std::string not_found_at(const std::string& path) {
    return "Cursor CLI not found at " + path +
           ". Install with `curl https://cursor.com/install -fsS | bash`, then set the path from "
           "`which agent`.";
}

TEST_F(AgentDiscovery, PutsTheInstallFoldersBeforeTheInheritedPath) {
    auto h = home().string();
    std::string front =
        "/opt/homebrew/bin:/usr/local/bin:" + h + "/.local/bin:" + h + "/.cursor/bin";
    // A folder that is already among the front ones is kept where the inherited PATH had it, so it
    // appears twice.
    set_path("/usr/bin:/opt/homebrew/bin");
    EXPECT_EQ(cursor::enriched_path_env(), front + ":/usr/bin:/opt/homebrew/bin");
    // The empty entry between the two colons is passed on unchanged. With PATH unset, further
    // down, the result ends without a colon.
    set_path("/a::/b");
    EXPECT_EQ(cursor::enriched_path_env(), front + ":/a::/b");
    ::unsetenv("PATH");
    EXPECT_EQ(cursor::enriched_path_env(), front);
}

TEST_F(AgentDiscovery, ExecutableMeansARegularFileWithAnExecuteBit) {
    struct Case {
        unsigned mode;
        bool executable;
    };
    // One execute bit is enough, whoever it is for: 0744 has the owner's, 0610 the group's and
    // 0701 adds that of others.
    for (auto [mode, executable] : {Case{0644, false}, Case{0744, true}, Case{0701, true},
                                    Case{0610, true}, Case{0600, false}}) {
        auto file = make_file(home() / ("f" + std::to_string(mode)), mode);
        EXPECT_EQ(cursor::path_is_executable(file), executable) << std::oct << mode;
    }
    fs::create_directories(home() / "dir");
    // Mode 0755 gives the folder execute bits as well, so only its type can make the answer false.
    fs::permissions(home() / "dir", fs::perms(0755));
    EXPECT_FALSE(cursor::path_is_executable(home() / "dir"));
    EXPECT_FALSE(cursor::path_is_executable(home() / "missing"));
    fs::create_symlink(make_file(home() / "tool", 0755), home() / "link");
    EXPECT_TRUE(cursor::path_is_executable(home() / "link"));
}

TEST_F(AgentDiscovery, SearchesThePathInOrderSkippingFoldersOfTheSameName) {
    // This folder has the wanted name and comes first on the path. The search must pass over it
    // and stop at b, before it reaches c.
    fs::create_directories(home() / "a" / "agent");
    make_file(home() / "b" / "agent", 0755);
    make_file(home() / "c" / "agent", 0755);
    auto value =
        (home() / "a").string() + ":" + (home() / "b").string() + ":" + (home() / "c").string();
    EXPECT_EQ(cursor::which_on_path("agent", value), home() / "b" / "agent");
    EXPECT_EQ(cursor::which_on_path("cursor", value), std::nullopt);
}

TEST_F(AgentDiscovery, ListsTheFixedLocationsInOrder) {
    auto h = home();
    // The folders of the home come before the system-wide ones. Within each group the name counts
    // more than the folder: agent is looked for in both folders before cursor-agent is tried.
    std::vector<fs::path> expected = {
        h / ".local/bin/agent",           h / ".cursor/bin/agent",
        h / ".local/bin/cursor-agent",    h / ".cursor/bin/cursor-agent",
        h / ".local/bin/cursor",          h / ".cursor/bin/cursor",
        "/opt/homebrew/bin/agent",        "/usr/local/bin/agent",
        "/opt/homebrew/bin/cursor-agent", "/usr/local/bin/cursor-agent",
        "/opt/homebrew/bin/cursor",       "/usr/local/bin/cursor"};
    EXPECT_EQ(cursor::common_cli_locations(), expected);
}

TEST_F(AgentDiscovery, ResolvesTheConfiguredPath) {
    EXPECT_EQ(cursor::resolve_cursor_cli("  \t").error(),
              "Cursor CLI path is empty. Open Setup Cursor and set the path from `which agent`.");

    // A bare name nobody has is reported with its name...
    auto missing = cursor::resolve_cursor_cli("nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Could not find Cursor CLI `nosuch` (os error 2). GUI apps don\u2019t inherit "
              "Terminal PATH \u2014 open Setup Cursor, click Detect, or paste the full path from "
              "`which agent` / `which cursor-agent`.");
    // ... but never while any of the three names can be found.
    auto cursor_bin = make_file(home() / ".cursor/bin/cursor", 0755);
    // The configured name is not found, so the search goes on with the known names and ends at the
    // only tool there is. The next line shows that blanks around a name are dropped.
    EXPECT_EQ(cursor::resolve_cursor_cli("nosuch"), cursor_bin);
    EXPECT_EQ(cursor::resolve_cursor_cli(" agent "), cursor_bin);
    auto own = make_file(empty_dir_ / "my-agent", 0755);
    EXPECT_EQ(cursor::resolve_cursor_cli("my-agent"), own);  // the name itself comes first
    auto agent = make_file(home() / ".local/bin/agent", 0755);
    EXPECT_EQ(cursor::resolve_cursor_cli("agent"), agent);

    // Paths are taken as written, with a leading tilde expanded, and never searched.
    EXPECT_EQ(cursor::resolve_cursor_cli("~").error(), not_found_at(home().string()));
    EXPECT_EQ(cursor::resolve_cursor_cli("~/.local/bin/agent"), agent);
    // The slash makes this a path, so the agent in the home's .local/bin is not considered
    // although it has the same file name.
    EXPECT_EQ(cursor::resolve_cursor_cli("bin/agent").error(), not_found_at("bin/agent"));
    // A file without an execute bit gets the same error as one that is not there. Adding the bit,
    // with nothing else changed, makes the path acceptable.
    auto plain = make_file(home() / "tools" / "agent", 0644);
    EXPECT_EQ(cursor::resolve_cursor_cli(plain.string()).error(), not_found_at(plain.string()));
    fs::permissions(plain, fs::perms(0744));
    EXPECT_EQ(cursor::resolve_cursor_cli(plain.string()), plain);
}

TEST_F(AgentDiscovery, DetectsThePathFirstThenTheFixedLocations) {
    EXPECT_EQ(cursor::detect_cursor_cli_path(), std::nullopt);
    auto fixed = make_file(home() / ".cursor/bin/cursor-agent", 0755);
    EXPECT_EQ(cursor::detect_cursor_cli_path(), fixed.string());
    auto on_path = make_file(empty_dir_ / "cursor", 0755);
    // The install folders (which hold the fixed locations of the home) come before the PATH.
    EXPECT_EQ(cursor::detect_cursor_cli_path(), fixed.string());
    fs::remove(fixed);
    EXPECT_EQ(cursor::detect_cursor_cli_path(), on_path.string());
}

// The comparison ignores case and the .sh ending but needs the whole file name, so cursors and
// cursor-agent get no extra argument.
TEST(AgentCommand, AddsTheAgentArgumentOnlyForTheEditorsLauncher) {
    struct Case {
        const char* path;
        bool leading_agent;
    };
    for (auto [path, leading] :
         {Case{"/x/cursor", true}, Case{"/x/Cursor", true}, Case{"/x/Cursor.sh", true},
          Case{"/x/cursor-agent", false}, Case{"/x/agent", false}, Case{"/x/cursors", false}}) {
        SCOPED_TRACE(path);
        // Quotes, a dollar sign and a line break must reach the program unchanged as one argument,
        // which rules out passing the prompt through a shell.
        std::string prompt = "say \"hi\"; echo $HOME\nand more";
        auto command = cursor::build_cursor_agent_command(path, prompt, "/work/folder");
        std::vector<std::string> args = {"--print", "--output-format", "text", prompt};
        // The extra argument has to stand before the options.
        if (leading) args.insert(args.begin(), "agent");
        EXPECT_EQ(command.program, path);
        EXPECT_EQ(command.args, args);
        EXPECT_EQ(command.cwd, fs::path("/work/folder"));
        ASSERT_EQ(command.env.size(), 1u);
        EXPECT_EQ(command.env[0].first, "PATH");
        EXPECT_EQ(command.env[0].second, cursor::enriched_path_env());
        EXPECT_EQ(command.in, util::Stdio::Null);
        EXPECT_TRUE(command.new_session);
    }
}

}  // namespace
