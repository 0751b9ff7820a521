/*
 * Checks where the popover is placed, how large it is and what is remembered about it. The first
 * tests call the pure rules with tables of numbers; the later ones drive showing, hiding, saving
 * and keeping on screen against the fake window and desktop. Those arrange state through the
 * fake's fields or the stored configuration in a temporary home, then look at the window's log and
 * fields or load the configuration again. Resize and move events have an effect only after a test
 * has installed the event handler, and delayed saves run only when the fake clock is advanced.
 */
#include "windows/popover_geometry.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/store.h"
#include "support/temp_home.h"
#include "windows/appearance.h"
#include "windows/fakes.h"
#include "windows/window_events.h"

namespace {

using namespace std::chrono_literals;
using windows::Monitor;
using windows::PhysicalPosition;
using windows::PhysicalSize;
using windows::popover::LogicalSize;
using windows_testing::FakeShell;
using windows_testing::RecordingApp;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Coordinates and sizes are physical pixels. The result is only a position, since clamping moves a
// window and does not resize it.
struct ClampCase {
    const char* name;
    std::vector<Monitor> monitors;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition expected;
};

TEST(WindowsPopoverClamp, PullsTheWindowInsideTheMonitorItOverlapsMost) {
    const Monitor left{{0, 0}, {1920, 1080}, 1.0};
    const Monitor right{{1920, 0}, {2560, 1440}, 1.0};
    const Monitor above_left{{-1280, -1024}, {1280, 1024}, 1.0};
    // Overlap picks the monitor. At x 1800 a 480 wide window has 120 pixels on the left monitor
    // and 360 on the right one, so it moves to 1920. At x 1600 the shares are 320 and 160, so it
    // is pulled back to 1920-480 = 1440. At x 1680 both are 240 and the later monitor wins. With
    // no overlap the last monitor is used: 1920+2560-480 = 4000 and 1440-640 = 800.
    const std::vector<ClampCase> cases = {
        {"inside stays", {left}, {100, 200}, {480, 640}, {100, 200}},
        {"past the right edge", {left}, {1700, 100}, {480, 640}, {1440, 100}},
        {"past the bottom edge", {left}, {100, 900}, {480, 640}, {100, 440}},
        {"above and left of the origin", {left}, {-300, -50}, {480, 640}, {0, 0}},
        {"larger than the monitor aligns left and top", {left}, {-10, -10}, {2000, 1200}, {0, 0}},
        {"larger than the monitor, seen from the right", {left}, {500, 500}, {2000, 1200}, {0, 0}},
        {"mostly on the second monitor", {left, right}, {1800, 100}, {480, 640}, {1920, 100}},
        {"mostly on the first monitor", {left, right}, {1600, 100}, {480, 640}, {1440, 100}},
        {"on no monitor goes to the last one",
         {left, right},
         {9000, 9000},
         {480, 640},
         {4000, 800}},
        {"equal overlap: the later monitor wins", {left, right}, {1680, 0}, {480, 640}, {1920, 0}},
        {"negative monitor coordinates",
         {left, above_left},
         {-2000, -900},
         {480, 640},
         {-1280, -900}},
        {"edges near the largest coordinate neither wrap nor stop short",
         {left},
         {kI32Max - 10, kI32Max - 10},
         {480, 640},
         {1440, 440}},
        {"a window as wide as the whole coordinate range",
         {left},
         {0, 0},
         {kU32Max, kU32Max},
         {0, 0}},
        {"no monitors: unchanged", {}, {-5000, 7000}, {480, 640}, {-5000, 7000}},
    };
    for (const auto& c : cases) {
        // In the case near kI32Max, adding the window's width passes the 32-bit signed range, so
        // the edges have to be computed in something wider. A wrapped edge would look far to the
        // left and give the wrong corner.
        EXPECT_EQ(windows::popover::clamp_to_monitors(c.monitors, c.position, c.size), c.expected)
            << c.name;
    }
}

// A missing main or log width counts as 480 and a missing height as 640, so an open log panel
// beside a 500 wide main panel gives 980. The last case would wrap round to 94 in 32 bits; it has
// to stop at the largest width instead.
TEST(WindowsPopoverLayout, RestoredSizeAddsTheLogPanelOnlyWhenOpen) {
    struct Case {
        const char* name;
        config::UiSettings ui;
        LogicalSize expected;
    };
    // An empty brace leaves that setting absent, which is different from storing zero or false.
    auto ui = [](std::optional<std::uint32_t> main, std::optional<std::uint32_t> log,
                 std::optional<std::uint32_t> height, std::optional<bool> open) {
        config::UiSettings u;
        u.main_panel_width = main;
        u.log_panel_width = log;
        u.window_height = height;
        u.log_panel_open = open;
        return u;
    };
    const std::vector<Case> cases = {
        {"nothing stored", ui({}, {}, {}, {}), {480, 640}},
        {"log panel state absent: main alone", ui(500, 300, 700, {}), {500, 700}},
        {"log panel closed", ui(500, 300, 700, false), {500, 700}},
        {"log panel open", ui(500, 300, 700, true), {800, 700}},
        {"log panel open without its width", ui(500, {}, {}, true), {980, 640}},
        {"a sum past the largest width stops there", ui(kU32Max - 5, 100, 10, true), {kU32Max, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows::popover::restored_size(c.ui), c.expected) << c.name;
}

// With the log panel open, the width beyond the main panel belongs to the log: 900-500 = 400. If
// the window is no wider than the main panel there is nothing to share out, and the unsigned
// subtraction could wrap, so the old log width is kept.
TEST(WindowsPopoverLayout, HiddenWidthGoesToTheLogPanelShareOrTheMainPanel) {
    struct Case {
        const char* name;
        std::optional<bool> open;
        std::optional<std::uint32_t> main, log;
        LogicalSize size;
        // An empty value here means the setting must still be absent afterwards. In the 1000 wide
        // case the main width of 480 is only assumed for the sum, 1000-480 = 520, and is not
        // written back.
        std::optional<std::uint32_t> main_after, log_after;
    };
    const std::vector<Case> cases = {
        {"open and wider than the main panel", true, 500, 300, {900, 700}, 500, 400},
        {"open and as wide as the main panel keeps the log width",
         true,
         500,
         300,
         {500, 700},
         500,
         300},
        {"open and narrower keeps the log width", true, 500, 300, {450, 700}, 500, 300},
        {"open without a stored main width uses 480", true, {}, {}, {1000, 700}, {}, 520},
        {"closed stores the whole width as main panel", false, 500, 300, {777, 700}, 777, 300},
        {"absent counts as closed", {}, {}, 300, {600, 700}, 600, 300},
    };
    for (const auto& c : cases) {
        config::UiSettings ui;
        ui.log_panel_open = c.open;
        ui.main_panel_width = c.main;
        ui.log_panel_width = c.log;
        // The settings are changed in place, and the height is stored whether or not the log panel
        // is open.
        windows::popover::apply_logical_size(ui, c.size);
        EXPECT_EQ(ui.window_height, c.size.height) << c.name;
        EXPECT_EQ(ui.main_panel_width, c.main_after) << c.name;
        EXPECT_EQ(ui.log_panel_width, c.log_after) << c.name;
    }
}

TEST(WindowsPopoverLayout, LogicalSizeRoundsHalvesAwayFromZero) {
    using windows::popover::to_logical;
    EXPECT_EQ(to_logical({1441, 1280}, 2.0), (LogicalSize{721, 640}));
    EXPECT_EQ(to_logical({1439, 1}, 2.0), (LogicalSize{720, 1}));
    EXPECT_EQ(to_logical({1000, 999}, 1.5), (LogicalSize{667, 666}));
    // A scale the toolkit cannot mean must not divide by zero or produce a wrapped size.
    EXPECT_EQ(to_logical({800, 600}, 0.0), (LogicalSize{800, 600}));
    // Dividing by 0.5 doubles the width beyond 32 bits, so it stays at the largest value, while a
    // height of zero remains zero.
    EXPECT_EQ(to_logical({kU32Max, 0}, 0.5), (LogicalSize{kU32Max, 0}));
}

class WindowsPopover : public ::testing::Test {
  protected:
    // The flag is global to the process. Left true by an earlier test, it would stop the first
    // show that a later test expects.
    void SetUp() override { windows::popover::POPOVER_SHOWN_ONCE = false; }

    static config::UiSettings stored_ui() { return config::load_config().ui; }
    static void store_ui(const std::function<void(config::UiSettings&)>& change) {
        // A failed ASSERT_TRUE returns only from this helper: the test is marked as failed but
        // carries on with the settings it had.
        ASSERT_TRUE(config::update_config([&](config::LauncherConfig& c) { change(c.ui); }));
    }

    testing_support::TempHome home;
    FakeShell shell;
    RecordingApp app;
    // The reference is taken from shell while the members are initialised, so shell has to be
    // declared before it.
    windows_testing::FakeWindow& popover = shell.window("popover");
};

// Showing a visible popover must not resize or move it, since the user may have placed it. It must
// not repaint it, touch the policy or post an activation either.
TEST_F(WindowsPopover, ShowWhileVisibleOnlyFocuses) {
    popover.visible = true;
    windows::popover::toggle_popover(app, true);
    EXPECT_EQ(popover.log, (std::vector<std::string>{"focus"}));
    EXPECT_FALSE(popover.background);
    EXPECT_TRUE(shell.desktop().policies.empty());
    EXPECT_TRUE(app.posted.empty());
}

TEST_F(WindowsPopover, ShowRestoresSizeAndStoredPositionThenBecomesRegular) {
    store_ui([](config::UiSettings& ui) {
        ui.main_panel_width = 500;
        ui.log_panel_width = 350;
        ui.log_panel_open = true;
        ui.window_height = 700;
        ui.window_x = 40;
        ui.window_y = 60;
    });
    shell.desktop().current_appearance = windows::Appearance::Dark;
    windows::popover::toggle_popover(app, true);
    // The whole log is compared because the order matters: size and position come before show, so
    // the window does not appear in the old place and then jump. The width is 500+350 = 850.
    EXPECT_EQ(popover.log,
              (std::vector<std::string>{"size 850x700", "move 40,60", "show", "focus"}));
    EXPECT_EQ(popover.background, windows::kDarkBackground);
    EXPECT_EQ(shell.desktop().policy(), windows::ActivationPolicy::Regular);
    // Activation is posted to the main queue, so the count rises only once the queue has been run.
    app.run_posted();
    EXPECT_EQ(shell.desktop().activations, 1);
}

TEST_F(WindowsPopover, StoredPositionOnADetachedMonitorMovesToTheLastMonitorAndIsStored) {
    store_ui([](config::UiSettings& ui) {
        ui.window_x = 5000;
        ui.window_y = 100;
    });
    // The stored x of 5000 touches neither monitor, so the last one is used although it lies left
    // of the first. Its right edge is at 0, which gives 0-480 = -480; y 100 already fits.
    popover.monitors = {Monitor{{0, 0}, {1920, 1080}, 1.0}, Monitor{{-1600, 0}, {1600, 900}, 1.0}};
    popover.outer = {480, 668};
    windows::popover::toggle_popover(app, true);
    EXPECT_EQ(popover.position, (PhysicalPosition{-480, 100}));
    // The corrected position is written back too, so the next show does not start again from the
    // detached monitor.
    auto ui = stored_ui();
    EXPECT_EQ(ui.window_x, -480);
    EXPECT_EQ(ui.window_y, 100);
}

TEST_F(WindowsPopover, UnreadableSizeClampsWithTheDefaultSize) {
    store_ui([](config::UiSettings& ui) {
        ui.window_x = 1590;
        ui.window_y = 890;
    });
    popover.size_error = "no frame yet";
    windows::popover::toggle_popover(app, true);
    // With the frame unreadable, 480x640 is assumed: 1600-480 = 1120 and 900-640 = 260. The fake's
    // real height of 668 would have given 232, so this shows that the default was used.
    EXPECT_EQ(popover.position, (PhysicalPosition{1120, 260}));
}

TEST_F(WindowsPopover, HalfAPositionStoredCentresAndStoresTheCentredPosition) {
    store_ui([](config::UiSettings& ui) { ui.window_x = 10; });
    windows::popover::toggle_popover(app, true);
    // Entry 0 is the size, which is applied even without a usable position. One coordinate alone
    // does not count as a position.
    EXPECT_EQ(popover.log.at(1), "center");
    auto ui = stored_ui();
    EXPECT_EQ(ui.window_x, popover.centered_at.x);
    EXPECT_EQ(ui.window_y, popover.centered_at.y);
}

TEST_F(WindowsPopover, HideStoresPositionAndInnerLogicalSizeAndReturnsToAccessory) {
    popover.visible = true;
    popover.position = {300, 200};
    popover.scale = 2.0;
    // The content size is divided by the scale: 1441/2 = 720.5 rounds to 721 and 1400/2 is 700.
    // The position stays in physical pixels and is stored as it is.
    popover.inner = {1441, 1400};
    popover.outer = {1441, 1460};  // the frame's title bar must not be stored
    windows::popover::toggle_popover(app, false);
    EXPECT_FALSE(popover.visible);
    auto ui = stored_ui();
    EXPECT_EQ(ui.window_x, 300);
    EXPECT_EQ(ui.window_y, 200);
    EXPECT_EQ(ui.main_panel_width, 721u);
    EXPECT_EQ(ui.window_height, 700u);
    EXPECT_EQ(shell.desktop().policy(), windows::ActivationPolicy::Accessory);
    // Even after the posted work has run there is no activation, because hiding the last visible
    // window must not bring the program forward.
    app.run_posted();
    EXPECT_EQ(shell.desktop().activations, 0);
}

// No log panel state is stored, so hiding puts the whole 612 into the main panel width and showing
// asks for the same size again. Any difference would make the window grow or shrink with each
// toggle.
TEST_F(WindowsPopover, HideAndShowKeepTheSize) {
    popover.visible = true;
    popover.inner = {612, 733};
    windows::popover::toggle_popover(app, false);
    popover.log.clear();
    windows::popover::toggle_popover(app, true);
    EXPECT_EQ(popover.logical_size, (std::pair<std::uint32_t, std::uint32_t>{612, 733}));
}

TEST_F(WindowsPopover, ReadFailuresAnswerTheirTextsAndHideStillHides) {
    popover.visible = true;
    popover.position_error = "not realised";
    EXPECT_EQ(windows::popover::save_popover_window_position().error(),
              "Failed to read window position: not realised");
    EXPECT_EQ(windows::popover::ensure_popover_on_screen().error(),
              "Failed to read window position: not realised");
    // The position still cannot be read here, so the save inside the hide fails. That failure must
    // not keep the popover open.
    windows::popover::toggle_popover(app, false);
    EXPECT_FALSE(popover.visible);

    // The errors are set one at a time, because a save stops at a failed read and answers that
    // read's text.
    popover.position_error.reset();
    popover.scale_error = "gone";
    EXPECT_EQ(windows::popover::save_popover_window_geometry().error(),
              "Failed to read scale factor: gone");
    popover.scale_error.reset();
    popover.size_error = "gone";
    EXPECT_EQ(windows::popover::save_popover_window_geometry().error(),
              "Failed to read window size: gone");
    EXPECT_EQ(windows::popover::ensure_popover_on_screen().error(),
              "Failed to read window size: gone");
}

// Toggling has no window to act on and simply returns. The configuration file must not appear
// either, as there is no geometry to save.
TEST(WindowsPopoverMissing, WithoutAPopoverTogglingSucceedsAndSavesAnswerNotFound) {
    testing_support::TempHome home;
    FakeShell shell({"log"});
    RecordingApp app;
    windows::popover::toggle_popover(app, true);
    windows::popover::toggle_popover(app, false);
    EXPECT_EQ(windows::popover::save_popover_window_position().error(), "Popover window not found");
    EXPECT_EQ(windows::popover::save_popover_window_geometry().error(), "Popover window not found");
    EXPECT_EQ(windows::popover::ensure_popover_on_screen().error(), "Popover window not found");
    EXPECT_FALSE(std::filesystem::exists(config::config_path()));
}

TEST_F(WindowsPopover, EnsureOnScreenMovesAndStoresOnlyWhenOutside) {
    popover.position = {100, 100};
    ASSERT_TRUE(windows::popover::ensure_popover_on_screen());
    EXPECT_TRUE(popover.log.empty());
    // A window that already fits must not cause a write to the configuration.
    EXPECT_FALSE(stored_ui().window_x);

    popover.position = {1500, 100};
    popover.outer = {960, 668};
    ASSERT_TRUE(windows::popover::ensure_popover_on_screen());
    // 1500+960 reaches past the 1600 wide monitor, so x becomes 1600-960 = 640.
    EXPECT_EQ(popover.position, (PhysicalPosition{640, 100}));
    EXPECT_EQ(stored_ui().window_x, 640);
}

// The page widens the popover for its log panel and asks at once to keep it on screen; the
// window manager applies the new size whenever it gets to it.
TEST_F(WindowsPopover, EnsureOnScreenClampsWithTheAskedSizeAndAgainOnceItTookEffect) {
    const Monitor small{{0, 0}, {1024, 600}, 1.0};
    const Monitor wide{{0, 0}, {1600, 1000}, 1.0};
    struct Case {
        const char* name;
        Monitor monitor;
        PhysicalPosition at;
        PhysicalSize before;
        std::optional<PhysicalSize> asked;  // none: the new size is in effect already
        PhysicalSize granted;               // what the window manager finally applies
        // The first position follows from the size asked for, the second from the size granted.
        // They differ only in the last case: 1024-960 = 64 after asking, then 1024-1000 = 24 once
        // the wider frame is there.
        PhysicalPosition after_ask, after_configure;
    };
    const Case cases[] = {
        {"centred on a small screen",
         small,
         {272, 0},
         {480, 600},
         PhysicalSize{960, 600},
         {960, 600},
         {64, 0},
         {64, 0}},
        {"near the right edge of a wide one",
         wide,
         {1050, 180},
         {480, 640},
         PhysicalSize{960, 640},
         {960, 640},
         {640, 180},
         {640, 180}},
        {"already applied: the read size is the new one",
         wide,
         {1050, 180},
         {960, 640},
         std::nullopt,
         {960, 640},
         {640, 180},
         {640, 180}},
        {"shrinking needs no move",
         wide,
         {640, 180},
         {960, 640},
         PhysicalSize{480, 640},
         {480, 640},
         {640, 180},
         {640, 180}},
        {"the manager grants more than asked",
         small,
         {272, 0},
         {480, 600},
         PhysicalSize{960, 600},
         {1000, 600},
         {64, 0},
         {24, 0}},
    };
    windows::set_window_event_handler(windows::make_window_event_handler(app));
    for (const auto& c : cases) {
        popover.monitors = {c.monitor};
        popover.position = c.at;
        popover.outer = c.before;
        // The outer size is still the old one while a request is pending. At x 272 the old width
        // of 480 fits on the 1024 wide screen, so clamping with it would move nothing and the
        // widened window would hang over the edge.
        popover.pending = c.asked;
        ASSERT_TRUE(windows::popover::ensure_popover_on_screen()) << c.name;
        EXPECT_EQ(popover.position, c.after_ask) << c.name;

        // An intermediate configure while the size is still on its way changes nothing.
        windows::dispatch_window_event(popover, windows::WindowEvent::Resized);
        EXPECT_EQ(popover.position, c.after_ask) << c.name;

        // The new frame is set and the request cleared before the event is sent, which is the
        // state in which the second check may run.
        popover.outer = c.granted;
        popover.pending.reset();
        windows::dispatch_window_event(popover, windows::WindowEvent::Resized);
        EXPECT_EQ(popover.position, c.after_configure) << c.name;
        // All cases share one configuration. When no move has been stored yet, the starting x
        // stands in for it; the shrinking case finds the 640 left by the case before it.
        EXPECT_EQ(stored_ui().window_x.value_or(c.at.x), c.after_configure.x) << c.name;
    }
}

TEST_F(WindowsPopover, AResizeWithoutAPendingCheckMovesNothing) {
    // The user drags the window's edge past the screen: that is theirs to do.
    popover.position = {1500, 100};
    popover.outer = {960, 668};
    windows::set_window_event_handler(windows::make_window_event_handler(app));
    // The frame reaches to 1500+960 = 2460 on a 1600 wide monitor. No on-screen check was asked
    // for beforehand, so the resize event alone must not pull the window back.
    windows::dispatch_window_event(popover, windows::WindowEvent::Resized);
    EXPECT_EQ(popover.position, (PhysicalPosition{1500, 100}));
    EXPECT_TRUE(popover.log.empty());
}

TEST_F(WindowsPopover, FirstShowHappensOnceWhicheverTriggerComesFirst) {
    windows::popover::show_popover_when_ui_ready(app);
    EXPECT_TRUE(popover.visible);
    // The field is cleared directly, so if either later call showed the window again it would be
    // noticed.
    popover.visible = false;
    windows::popover::show_popover_when_ui_ready(app);
    windows::popover::show_popover_when_ui_ready(app);
    EXPECT_FALSE(popover.visible);
}

TEST_F(WindowsPopover, ABurstOfMovesSavesOnce300msAfterTheLast) {
    auto handler = windows::make_window_event_handler(app);
    windows::set_window_event_handler(handler);
    // Before the slot is managed a move is ignored.
    windows::dispatch_window_event(popover, windows::WindowEvent::Moved);
    EXPECT_EQ(shell.desktop().advance(1000ms), 0);

    windows::popover::make_position_save_managed();
    for (int i = 0; i < 3; ++i) {
        popover.position = {10 * i, 20 * i};
        windows::dispatch_window_event(popover, windows::WindowEvent::Moved);
        // Each move must replace the pending timer. The first one would be due 300ms after the
        // first move, which is just where the third step of 100ms ends, so a timer left behind
        // would run here.
        EXPECT_EQ(shell.desktop().advance(100ms), 0);
    }
    EXPECT_FALSE(stored_ui().window_x);
    // The loop already let 100ms pass after the last move. With 199 the clock stands at 299, and
    // one more millisecond makes the 300.
    EXPECT_EQ(shell.desktop().advance(199ms), 0);
    EXPECT_EQ(shell.desktop().advance(1ms), 1);
    EXPECT_EQ(stored_ui().window_x, 20);
    EXPECT_EQ(stored_ui().window_y, 40);
    // Nothing is left over from the two earlier moves, and saving does not set a new timer.
    EXPECT_EQ(shell.desktop().advance(10s), 0);
}

}  // namespace
