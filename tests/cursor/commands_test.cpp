/*
 * Drives the editor-integration commands by name through the command table and checks both the
 * answer and what is left behind on disk and in the credential store. The fixture saves a
 * configuration with one app, a1, whose folder lies in the temporary home, and every call goes to
 * the same recording app. Settings tests compare the saved file and the in-memory store after each
 * call. Agent runs go on after their command has answered, so that test waits for the recorded
 * event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "caches/recording_app.h"
#include "commands/table.h"
#include "config/store.h"
#include "cursor/cursor_fixture.h"
#include "secrets/credentials.h"
#include "support/eventually.h"
#include "support/files.h"
#include "util/spawn.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RecordingApp;

class EditorCommands : public testing_support::CursorTest {
  protected:
    void SetUp() override {
        // The base puts the in-memory credential store in place, and it has to be there before a
        // command can read or write a key.
        CursorTest::SetUp();
        project_ = home_.path() / "shop";
        // The folder must exist: installing hooks for an app whose folder is gone is an error.
        fs::create_directories(project_);
        config::LauncherConfig config;
        config::AppEntry app;
        app.id = "a1";
        app.name = "Shop";
        app.subfolder = project_.string();
        config.apps.push_back(app);
        ASSERT_TRUE(config::save_config(config));
    }
    [[nodiscard]] commands::Answer call(std::string_view name,
                                        util::Json args = util::Json::object()) {
        return commands::command_table().handle(name, args, app_);
    }
    // The key is an instruction with three forms: text stores it, null keeps the stored one and an
    // empty string removes it. apiKeySet is sent as true each time and decides nothing. The port
    // is an int so that a value beyond 16 bits can be sent.
    static util::Json settings(util::Json api_key, int port = 19420) {
        return {{"settings",
                 {{"cliPath", "agent"},
                  {"apiKey", api_key},
                  {"apiKeySet", true},
                  {"autoBuildOnStop", true},
                  {"autoFixOnBuildFail", false},
                  {"httpPort", port}}}};
    }

    RecordingApp app_;
    fs::path project_;
};

TEST_F(EditorCommands, TheKeyInstructionStoresKeepsOrRemovesTheKey) {
    auto page_settings = [&] { return call("get_cursor_settings").value(); };
    EXPECT_EQ(page_settings()["apiKeySet"], false);

    ASSERT_TRUE(call("update_cursor_settings", settings("sk-1")));
    EXPECT_EQ(secrets::read_api_key(), "sk-1");
    auto shown = page_settings();
    // The page learns only that a key is set, never the key itself, and the configuration file
    // must not hold it either.
    EXPECT_TRUE(shown["apiKey"].is_null());
    EXPECT_EQ(shown["apiKeySet"], true);
    EXPECT_EQ(shown["autoFixOnBuildFail"], false);
    auto file = testing_support::read_text(home_.storage() / "config.json");
    EXPECT_EQ(file.find("sk-1"), std::string::npos);

    ASSERT_TRUE(call("update_cursor_settings", settings(nullptr)));
    EXPECT_EQ(secrets::read_api_key(), "sk-1");
    ASSERT_TRUE(call("update_cursor_settings", settings("")));
    EXPECT_EQ(secrets::read_api_key(), std::nullopt);
    EXPECT_EQ(page_settings()["apiKeySet"], false);

    // A saved change writes every app's hooks again.
    EXPECT_TRUE(fs::exists(project_ / ".cursor/hooks.json"));
}

TEST_F(EditorCommands, RefusesSettingsItCannotDecodeOrAKeyTheStoreRefuses) {
    // Compared again after the three refused calls, to show that none of them saved part of its
    // settings.
    auto before = testing_support::read_text(home_.storage() / "config.json");
    // 70000 is above 65535, the highest port number, so decoding fails before anything is stored.
    EXPECT_FALSE(call("update_cursor_settings", settings(nullptr, 70000)));
    auto missing = settings(nullptr);
    missing["settings"].erase("cliPath");
    EXPECT_FALSE(call("update_cursor_settings", missing));
    store_->set_refuse(true);
    auto refused = call("update_cursor_settings", settings("sk-2"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The API key could not be kept in the keyring"));
    // The message is shown to the user, so it must not repeat the key.
    EXPECT_EQ(refused.error().find("sk-2"), std::string::npos);
    EXPECT_EQ(testing_support::read_text(home_.storage() / "config.json"), before);
    // The dialog is told why, and told again once the store works.
    EXPECT_EQ(call("get_cursor_settings").value()["keyringError"],
              "the credential store is locked");
    store_->set_refuse(false);
    EXPECT_TRUE(call("get_cursor_settings").value()["keyringError"].is_null());
}

TEST_F(EditorCommands, InstallHooksNamesTheMissingAppOrFolder) {
    EXPECT_EQ(call("install_hooks", {{"appId", "nope"}}).error(), "App not found");
    ASSERT_TRUE(call("install_hooks", {{"appId", "a1"}}));
    EXPECT_TRUE(fs::exists(project_ / ".cursor/hooks/orvel-launcher-stop.sh"));
    // The app is still configured, so now the error is about its folder and not about the id.
    fs::remove_all(project_);
    EXPECT_EQ(call("install_hooks", {{"appId", "a1"}}).error(),
              "Cursor project path not found: " + project_.string());
}

TEST_F(EditorCommands, AgentCommandsAnswerAtOnce) {
    EXPECT_EQ(call("cursor_fix_error", {{"appId", "nope"}, {"mode", "dev"}}).error(),
              "App not found");
    EXPECT_EQ(call("cursor_agent_prompt", {{"appId", "nope"}, {"prompt", "x"}}).error(),
              "App not found");
    auto started = call("cursor_agent_prompt", {{"appId", "a1"}, {"prompt", "x"}});
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, "Cursor agent started");
    // The mode is not checked against a list: an unknown word still starts a run.
    ASSERT_TRUE(call("cursor_fix_error", {{"appId", "a1"}, {"mode", "anything"}}));
    // The home and the recording app go away with the test, so the runs have to be over first.
    EXPECT_TRUE(app_.wait_for("custom-command-finished", 2));
    EXPECT_EQ(call("list_cursor_events").value(), util::Json::array());
}

TEST_F(EditorCommands, TheEditorIsRunningOnlyWhenAProcessHasItsExactName) {
    EXPECT_EQ(call("is_cursor_running").value(), false);
    // A process takes its name from the file it was started from, so a copy of sleep under this
    // name passes for the editor. This needs a machine where no process of that name is running
    // already.
    auto copy = home_.path() / "Cursor";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms(0755));
    util::SpawnOptions options;
    options.program = copy.string();
    options.args = {"30"};
    auto child = util::spawn(options);
    ASSERT_TRUE(child);
    // Asked repeatedly, since the child may not carry its new name at the moment spawn returns.
    EXPECT_TRUE(
        testing_support::eventually([&] { return call("is_cursor_running").value() == true; }));
    // Ended and waited for, so that no process of this name outlives the test.
    child->kill(SIGKILL);
    (void)child->wait();
}

}  // namespace
