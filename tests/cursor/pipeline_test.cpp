/*
 * Runs the build-and-restart pipeline for one registered app and checks what it reports, in which
 * order, and which processes it leaves behind. The fixture saves the app to the configuration and
 * puts a recording xdg-open first on PATH, so no real viewer is started. Tests adjust the app
 * entry or the settings, run the pipeline against a RecordingApp, then read back its events, its
 * notices and the server's status. run() blocks until the pipeline returns, but a fix run goes on
 * in runs_, so a test that causes one has to wait for it and join it.
 */
#include "cursor/pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "caches/recording_app.h"
#include "config/store.h"
#include "cursor/cursor_fixture.h"
#include "process/manager.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::RecordingApp;
using testing_support::write_text;

// Seconds count from now, negative meaning the past. The file is written first, since writing it
// later would reset the time.
void touch_at(const fs::path& path, std::int64_t seconds) {
    write_text(path, "img");
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

class Pipeline : public testing_support::CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        if (const char* path = std::getenv("PATH")) old_path_ = path;
        // An opener of our own that only records what it was asked to open.
        bin_ = home_.path() / "bin";
        // The script writes its first argument to "opened" beside itself, which is where the tests
        // look for it.
        write_text(bin_ / "xdg-open",
                   "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
        fs::permissions(bin_ / "xdg-open", fs::perms(0755));
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        project_ = home_.path() / "shop";
        fs::create_directories(project_);
        entry_.id = "a1";
        entry_.name = "Shop";
        entry_.subfolder = project_.string();
        entry_.build_command = "echo building";
        entry_.start_command = "sleep 60";
        register_app();
    }
    // The pipeline works only for apps still in the configuration.
    void register_app() {
        // Starts from an empty configuration, so a second call replaces the saved entry instead of
        // adding another. Tests may also change entry_ without saving it again: the build command
        // that runs is the one in the entry passed to run().
        config::LauncherConfig config;
        config.apps.push_back(entry_);
        ASSERT_TRUE(config::save_config(config));
    }
    void TearDown() override {
        // Several tests leave a production server running on purpose; it is stopped here for
        // whichever test has just ended.
        pm_->stop(entry_, process::ProcessMode::Prod, "sleep 60");
        ::setenv("PATH", old_path_.c_str(), 1);
        CursorTest::TearDown();
    }
    void run(RecordingApp& app) {
        cursor::run_build_restart_pipeline(app, pm_, entry_, settings_, runs_);
    }
    // Flattens each event to "kind: message", so that a whole run can be compared with a list in
    // order.
    static std::vector<std::string> kinds(const RecordingApp& app) {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("cursor-event"))
            out.push_back(e.payload["kind"].get<std::string>() + ": " +
                          e.payload["message"].get<std::string>());
        return out;
    }
    static std::vector<std::string> notices(const RecordingApp& app) {
        std::vector<std::string> out;
        for (const auto& n : app.notices()) out.push_back(n.body);
        return out;
    }

    std::string old_path_;
    fs::path bin_, project_;
    config::AppEntry entry_;
    config::CursorSettings settings_;
    // Must stay above pm_, whose initializer takes it; members are initialized in order of
    // declaration.
    std::shared_ptr<logs::LogStore> logs_ = std::make_shared<logs::LogStore>();
    std::shared_ptr<process::ProcessManager> pm_ = process::ProcessManager::create(logs_);
    // Declared last and so destroyed first, before the entry, settings and process manager that
    // its work refers to.
    util::Workers runs_;
};

TEST_F(Pipeline, AFailedBuildIsReportedAndHandedToTheFixRun) {
    entry_.build_command = "for i in 1 2 3 4 5 6 7 8 9 10; do echo line $i; done; exit 2";
    // There is no such agent, so the fix run is launched and ends by itself without a real one.
    settings_.cli_path = "/nonexistent/agent";
    RecordingApp app;
    app.set_popover_front(true);
    run(app);
    // The fix run is not part of the blocking call, so its end has to be waited for before the
    // events are read.
    ASSERT_TRUE(app.wait_for("custom-command-finished"));
    auto events = kinds(app);
    // At least three, because the fix run may add events of its own after the ones checked here.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "build_start: Building Shop");
    EXPECT_EQ(events[1], "build_fail: Build failed (exit 2) for Shop");
    EXPECT_EQ(events[2], "cursor_fix: Launching cursor agent fix for Shop");
    auto said = notices(app);
    EXPECT_NE(std::find(said.begin(), said.end(), "Shop build failed (exit 2)"), said.end());
    EXPECT_EQ(app.events_named("custom-command-started").at(0).payload["customId"], "cursor-fix");
    // The fix run's failure notice comes after its end; it must not outlive this handle.
    runs_.stop_and_join();
}

TEST_F(Pipeline, AStopEndsTheWaitForTheBuildAndStartsNothingAfterIt) {
    // exec keeps the shell's process id, so the number written to the file is that of the sleep
    // itself and the kill below reaches the build directly.
    entry_.build_command = "echo $$ > \"$HOME/build.pid\"; exec sleep 600";
    // With automatic fixing on, a stop mistaken for a failed build would show up as a started
    // custom command.
    settings_.auto_fix_on_build_fail = true;
    RecordingApp app;
    ASSERT_TRUE(runs_.spawn([&](std::stop_token stop) {
        cursor::run_build_restart_pipeline(app, pm_, entry_, settings_, runs_, stop);
    }));
    auto pid_file = home_.path() / "build.pid";
    // Waits for content, not just for the file, because the shell creates it before echo fills it.
    // It also makes sure that the stop comes in the middle of the build.
    ASSERT_TRUE(testing_support::eventually([&] { return !read_text(pid_file).empty(); }));
    auto pid = std::stoi(read_text(pid_file));
    // The build would sleep for 600 seconds, so returning from here promptly shows that the wait
    // itself was broken off.
    runs_.stop_and_join();
    // Neither success nor failure is reported, since the outcome of the build is not known at the
    // stop.
    EXPECT_EQ(kinds(app), std::vector<std::string>{"build_start: Building Shop"});
    EXPECT_TRUE(notices(app).empty());
    EXPECT_TRUE(app.events_named("custom-command-started").empty());
    // The build was left to end alone; once it does, it is reaped, not left as a zombie.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A zombie keeps its /proc entry until its parent has waited for it, so the entry going away
    // proves the reaping.
    EXPECT_TRUE(
        testing_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(Pipeline, ABuildThatCannotRunGetsNoFixRun) {
    // The working folder does not exist, so the command has no exit code. This is reported as
    // "error", apart from the "build_fail" of a command that ran and failed.
    entry_.subfolder = (home_.path() / "gone").string();
    RecordingApp app;
    run(app);
    auto events = kinds(app);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].starts_with("error: Build error: ")) << events[1];
    ASSERT_EQ(app.notices().size(), 1u);
    EXPECT_TRUE(app.notices()[0].body.starts_with("Shop build error: "));
    EXPECT_TRUE(app.events_named("custom-command-started").empty());
}

TEST_F(Pipeline, ADesktopProjectOpensItsNewestImage) {
    write_text(project_ / "src-tauri/tauri.conf.json", "{}");
    auto dmg = project_ / "src-tauri/target/release/bundle/dmg";
    // The times are 100 seconds ago, now and 100 seconds ahead. The last belongs to the .DMG file,
    // whose upper-case extension does not count, so Shop-new.dmg wins over Shop-old.dmg.
    touch_at(dmg / "Shop-old.dmg", -100);
    touch_at(dmg / "Shop-new.dmg", 0);
    touch_at(dmg / "Shop-newest.DMG", 100);
    RecordingApp app;
    run(app);
    EXPECT_EQ(kinds(app), (std::vector<std::string>{"build_start: Building Shop",
                                                    "build_success: Build succeeded for Shop",
                                                    "dmg_open: Opened Shop-new.dmg"}));
    EXPECT_EQ(notices(app), (std::vector<std::string>{"Shop built \u2014 opened Shop-new.dmg"}));
    // The opener is a separate process and may write its file after the pipeline has returned.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(bin_ / "opened"); }));
    EXPECT_EQ(read_text(bin_ / "opened"), (dmg / "Shop-new.dmg").string());
}

TEST_F(Pipeline, OtherwiseTheProductionServerIsRestarted) {
    // A desktop project without images, which is what Linux builds make.
    write_text(project_ / "src-tauri/tauri.conf.json", "{}");
    entry_.build_enabled = false;
    // Even with the start switched off in the entry, the pipeline is expected to bring the
    // production server up.
    entry_.start_enabled = false;
    RecordingApp app;
    run(app);
    auto first = pm_->status(entry_.id, process::ProcessMode::Prod);
    ASSERT_EQ(first.status, "running");
    // The second run meets a live server and must replace it; a changed process id tells a restart
    // from a server left alone.
    run(app);
    auto second = pm_->status(entry_.id, process::ProcessMode::Prod);
    ASSERT_EQ(second.status, "running");
    EXPECT_NE(first.pid, second.pid);
    auto events = kinds(app);
    EXPECT_EQ(events.back(), "restart: Shop prod restarted");
    EXPECT_EQ(notices(app).back(), "Shop restarted after build");
    EXPECT_FALSE(fs::exists(bin_ / "opened"));
}

TEST_F(Pipeline, WithoutABuildCommandTheServerIsRestartedStraightAway) {
    // A command of nothing but blanks counts as no command at all.
    entry_.build_command = " \t";
    RecordingApp app;
    run(app);
    EXPECT_EQ(pm_->status(entry_.id, process::ProcessMode::Prod).status, "running");
    EXPECT_EQ(kinds(app), (std::vector<std::string>{"restart: Shop prod restarted"}))
        << "nothing was built, so nothing is said about a build";
    // Build output is logged under the app's id followed by ":build", so an empty log confirms
    // that no build ran.
    EXPECT_TRUE(logs::get_logs(*pm_->logs(), "a1:build").empty());
    EXPECT_TRUE(app.events_named("build-finished").empty());
}

TEST_F(Pipeline, AFailedProductionStartIsReported) {
    // Emptied first, because rmdir refuses a folder that still has anything in it and the build
    // would then fail instead of the start.
    fs::remove_all(project_);
    fs::create_directories(project_);
    RecordingApp app;
    // The build runs in the folder; the start then finds it gone.
    entry_.build_command = "rmdir \"$PWD\"";
    run(app);
    auto events = kinds(app);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("error: Prod start failed: ")) << events.back();
    EXPECT_TRUE(notices(app).back().starts_with("Shop prod start failed: "));
}

TEST_F(Pipeline, AnAppRemovedWhileItBuildsGetsNoServer) {
    // The build waits until the test has removed the app.
    entry_.build_command =
        "touch \"$HOME/building\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done";
    register_app();
    RecordingApp app;
    // On a thread of its own, because run() blocks until the build sees the "go" file that this
    // test writes further down.
    std::thread pipeline([&] { run(app); });
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(home_.path() / "building"); }));
    // The app goes while the build is known to be running, so the pipeline can find out only by
    // looking at the configuration again afterwards.
    ASSERT_TRUE(config::update_config([](auto& c) { c.apps.clear(); }));
    write_text(home_.path() / "go", "");
    pipeline.join();
    EXPECT_EQ(pm_->status(entry_.id, process::ProcessMode::Prod).status, "stopped");
    // The build itself succeeds, yet not even that is announced for an app that is gone.
    EXPECT_EQ(kinds(app), std::vector<std::string>{"build_start: Building Shop"});
    EXPECT_TRUE(notices(app).empty());

    // Removed before the call is handled: not even built.
    fs::remove(home_.path() / "building");
    run(app);
    EXPECT_FALSE(fs::exists(home_.path() / "building"));
    // The recorder still holds the build_start of the first run; the second run has added nothing.
    EXPECT_EQ(kinds(app).size(), 1u);
}

TEST(DiskImages, TheNewestWithTheExactExtension) {
    testing_support::TempHome home;
    auto dir = home.path() / "dmg";
    EXPECT_EQ(cursor::newest_disk_image(dir), std::nullopt);  // no folder
    fs::create_directories(dir);
    EXPECT_EQ(cursor::newest_disk_image(dir), std::nullopt);  // empty
    // A name that is just ".dmg" has no extension in std::filesystem terms, so it is passed over
    // like the upper-case A.DMG.
    touch_at(dir / ".dmg", 50);
    touch_at(dir / "A.DMG", 50);
    EXPECT_EQ(cursor::newest_disk_image(dir), std::nullopt);
    touch_at(dir / "a.dmg", -10);
    touch_at(dir / "b.dmg", 10);
    // b.dmg at +10 beats a.dmg at -10, although the two files that do not count are newer still at
    // +50.
    EXPECT_EQ(cursor::newest_disk_image(dir), dir / "b.dmg");
}

}  // namespace
