// Notices against a real notification server: dunst on the private session bus of the test run.
// Its context menu runs a chooser script of ours, which presses the "Stop" button the way a user
// would; `dunstctl action 0` clicks the notice's body and `dunstctl close` closes it.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifier.h"
#include "seam/app_handle.h"
#include "seam/notify.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. Each turn of the default main context is non-blocking, which lets GLib callbacks run
// between tests without holding up the deadline check.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Blocks until the program ends and answers its standard output. A program that cannot be started
// gives text beginning with "error: ", which the callers parse like any other output: displayed()
// turns it into -1, history_json() into an empty array.
std::string run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // g_spawn_sync finds the end of the arguments by this null entry.
    args.push_back(nullptr);
    gchar* out = nullptr;
    GError* error = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      nullptr, &status, &error)) {
        std::string text = error ? error->message : "spawn failed";
        if (error) g_error_free(error);
        return "error: " + text;
    }
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

// No session bus, a failed call and a reply later than 1000 ms all answer false, so a caller that
// polls just tries again.
bool bus_name_owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    // The "(b)" format writes a gboolean, which is as wide as an int; a C++ bool here would be
    // overrun.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

// std::stoi throws on text that starts with no number. The -1 answered then matches none of the
// counts the tests wait for, so their polling goes on.
int displayed() {
    try {
        return std::stoi(run({"dunstctl", "count", "displayed"}));
    } catch (...) {
        return -1;
    }
}

util::Json history_json() {
    // With exceptions turned off, text that is not JSON comes back as a discarded value instead of
    // throwing.
    auto parsed = util::Json::parse(run({"dunstctl", "history"}), nullptr, false);
    if (parsed.is_discarded()) return util::Json::array();
    // The notices are the first element of the outer "data" array, so {"data": [[a, b]]} answers
    // [a, b].
    return parsed.at("data").at(0);
}

// The summaries and bodies of the notices dunst has closed, newest first.
std::vector<std::pair<std::string, std::string>> history() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& notice : history_json()) {
        out.emplace_back(notice.at("summary").at("data").get<std::string>(),
                         notice.at("body").at("data").get<std::string>());
    }
    return out;
}

// The two notice methods go straight to the platform code under test; the rest do nothing or
// answer an empty value.
class ForwardingApp final : public seam::AppHandle {
  public:
    void emit(std::string_view, const util::Json&) override {}
    void post_to_main(std::function<void()>) override {}
    void notify(std::string_view body) override { platform::send_notice(body); }
    void notify_with_action(std::string body, std::string label,
                            std::function<void()> on_action) override {
        platform::send_notice_with_action(std::move(body), std::move(label), std::move(on_action));
    }
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }
};

class NotifierGui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps the folders of test runs going on at the same time apart.
        dir_ = fs::temp_directory_path() / ("orvel-dunst-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The chooser gets one line per action, "#Stop (Orvel Launcher) [id,key]".
        const fs::path chooser = dir_ / "choose-stop.sh";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before dunst can run it. The line grep prints is the menu choice.
        std::ofstream(chooser) << "#!/bin/sh\ngrep -m1 '^#Stop '\n";
        fs::permissions(chooser, fs::perms::owner_all);
        std::ofstream(dir_ / "dunstrc") << "[global]\ndmenu = " << chooser.string() << "\n";
        const std::string config = (dir_ / "dunstrc").string();
        gchar* argv[] = {const_cast<gchar*>("dunst"), const_cast<gchar*>("-config"),
                         const_cast<gchar*>(config.c_str()), nullptr};
        GError* error = nullptr;
        ASSERT_TRUE(
            g_spawn_async(nullptr, argv, nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                      G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, &dunst_, &error))
            << (error ? error->message : "");
        // The spawn returns before dunst is ready to take notices; owning the bus name is the sign
        // that it can be reached.
        ASSERT_TRUE(
            spin_until([] { return bus_name_owned("org.freedesktop.Notifications"); }, 10s));
    }
    static void TearDownTestSuite() {
        // The id stays 0 when the spawn failed, and kill(0, ...) would signal the test's own
        // process group.
        if (dunst_ > 0) {
            ::kill(dunst_, SIGTERM);
            int status = 0;
            ::waitpid(dunst_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        (void)run({"dunstctl", "close-all"});
        // The server is shared by the whole suite, so each test waits for an empty screen before
        // counting its own notices. Closed ones stay in the history.
        ASSERT_TRUE(spin_until([] { return displayed() == 0; }, 5s));
    }

    static inline GPid dunst_ = 0;
    static inline fs::path dir_;
    ForwardingApp app;
};

TEST_F(NotifierGui, EveryNoticeIsTitledWithTheProductNameWhateverTheCallerPasses) {
    seam::send_notification(app, "X", "Start failed: api");
    seam::send_notification_with_action(app, "api uses a full core", "Stop", [] {});
    ASSERT_TRUE(spin_until([] { return displayed() == 2; }, 5s));
    (void)run({"dunstctl", "close-all"});
    // At least two, not exactly two, because the history may also hold notices of earlier tests.
    ASSERT_TRUE(spin_until([] { return history().size() >= 2; }, 5s));
    auto notices = history();
    // The notice sent second comes first here, as the history runs from newest to oldest.
    EXPECT_EQ(notices[0],
              (std::pair<std::string, std::string>{"Orvel Launcher", "api uses a full core"}));
    EXPECT_EQ(notices[1],
              (std::pair<std::string, std::string>{"Orvel Launcher", "Start failed: api"}));
    // Run from the build tree, the icon comes from the project's own icons folder.
    const auto icon = history_json().at(0).at("icon_path").at("data").get<std::string>();
    EXPECT_EQ(icon, (fs::path(ORVEL_SOURCE_DIR) / "app/icons/128x128.png").string());
}

TEST_F(NotifierGui, PressingStopRunsTheActionOnceOffTheMainThread) {
    std::atomic<int> runs{0};
    // Starts as true so that the later check passes only if the action itself stored false.
    std::atomic<bool> on_main{true};
    const auto main_thread = std::this_thread::get_id();
    seam::send_notification_with_action(app, "web uses a full core", "Stop", [&] {
        // Stored before the count goes up, so a test that sees runs at 1 also sees this value.
        on_main = std::this_thread::get_id() == main_thread;
        ++runs;
    });
    ASSERT_TRUE(spin_until([] { return displayed() == 1; }, 5s));
    (void)run({"dunstctl", "context"});
    ASSERT_TRUE(spin_until([&] { return runs.load() == 1; }, 5s));
    EXPECT_FALSE(on_main.load());
    // Whatever else happens to the notice now, the action does not run again.
    (void)run({"dunstctl", "close-all"});
    // A condition that is never met turns the loop for the full 500 ms, giving a second run of the
    // action time to show.
    spin_until([] { return false; }, 500ms);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(NotifierGui, ClickingTheBodyOrClosingTheNoticeRunsNothing) {
    std::atomic<int> runs{0};
    seam::send_notification_with_action(app, "first", "Stop", [&] { ++runs; });
    ASSERT_TRUE(spin_until([] { return displayed() == 1; }, 5s));
    // dunst hands a body click to the only action when there is no "default" one.
    (void)run({"dunstctl", "action", "0"});
    spin_until([] { return false; }, 300ms);
    (void)run({"dunstctl", "close"});
    seam::send_notification_with_action(app, "second", "Stop", [&] { ++runs; });
    ASSERT_TRUE(spin_until([] { return displayed() >= 1; }, 5s));
    (void)run({"dunstctl", "close"});
    ASSERT_TRUE(spin_until([] { return displayed() == 0; }, 5s));
    // Leaves time for a late callback from either notice before the count is read.
    spin_until([] { return false; }, 500ms);
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
