/*
 * Checks what surrounds the windows: background colours, the activation policy, the settings,
 * ports and log windows, and the handling of window, menu and icon events. The tests set
 * visibility or appearance on the fakes, make one call or dispatch one event, and read the outcome
 * from the fake windows, the desktop and the recording application. Visibility is the state they
 * share: the policy is worked out again from it after a window is shown, closed or hidden. The
 * event tests depend on a handler being installed before an event is dispatched.
 */
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "windows/activation.h"
#include "windows/appearance.h"
#include "windows/auxiliary.h"
#include "windows/fakes.h"
#include "windows/popover_geometry.h"
#include "windows/tray_menu.h"
#include "windows/window_events.h"

namespace {

using namespace std::chrono_literals;
using windows::ActivationPolicy;
using windows::Appearance;
using windows_testing::FakeShell;
using windows_testing::RecordingApp;

TEST(WindowsAppearance, ColourSchemeAndToolkitSettingsDecideTheAppearance) {
    EXPECT_EQ(windows::appearance_from_color_scheme(1), Appearance::Dark);
    EXPECT_EQ(windows::appearance_from_color_scheme(2), Appearance::Light);
    // Values other than 1 and 2 give no answer at all instead of defaulting to light, so the
    // caller can tell that no preference was expressed.
    EXPECT_EQ(windows::appearance_from_color_scheme(0), std::nullopt);
    EXPECT_EQ(windows::appearance_from_color_scheme(7), std::nullopt);

    struct Case {
        bool prefer_dark;
        const char* theme;
        const char* env;
        Appearance expected;
    };
    // A theme counts as dark only when its name ends in -dark, in any letter case, so Darkish and
    // Adwaita-darker stay light. The environment value may also mark the variant after a colon, as
    // in Adwaita:dark. One dark sign is enough.
    const std::vector<Case> cases = {
        {false, "Adwaita", "", Appearance::Light},
        {true, "Adwaita", "", Appearance::Dark},
        {false, "Adwaita-dark", "", Appearance::Dark},
        {false, "Arc-DARK", "", Appearance::Dark},
        {false, "Darkish", "", Appearance::Light},
        {false, "Adwaita-darker", "", Appearance::Light},
        {false, "Adwaita", "Adwaita:dark", Appearance::Dark},
        {false, "Adwaita", "Adwaita:Dark", Appearance::Dark},
        {false, "Adwaita", "Adwaita:light", Appearance::Light},
        {false, "Adwaita", "Adwaita-dark", Appearance::Dark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows::appearance_from_toolkit(c.prefer_dark, c.theme, c.env), c.expected)
            << c.theme << " / " << c.env;
}

TEST(WindowsAppearance, EveryWindowTakesTheAppearanceColourAndTheWebViewFollowsOnlyOnSuccess) {
    FakeShell shell({"popover", "log", "ports"});
    shell.desktop().current_appearance = Appearance::Dark;
    // This window refuses its colour. Its web view must then be left unpainted, so that the two do
    // not end up in different colours, and the other windows must still be painted.
    shell.window("log").background_takes = false;
    windows::sync_all_window_backgrounds();
    EXPECT_EQ(shell.window("popover").background, windows::kDarkBackground);
    EXPECT_EQ(shell.window("popover").webview_background, windows::kDarkBackground);
    EXPECT_EQ(shell.window("ports").webview_background, windows::kDarkBackground);
    EXPECT_FALSE(shell.window("log").webview_background);

    // A change of the appearance reaches each window through its theme-changed handling.
    RecordingApp app;
    // The change travels to the windows as an event, so without an installed handler they would
    // keep the dark colour set above.
    windows::set_window_event_handler(windows::make_window_event_handler(app));
    shell.desktop().current_appearance = Appearance::Light;
    windows::handle_appearance_changed();
    EXPECT_EQ(shell.window("popover").background, windows::kLightBackground);
    EXPECT_EQ(shell.window("ports").webview_background, windows::kLightBackground);
}

TEST(WindowsActivation, FollowsTheFirstVisibleWindow) {
    struct Case {
        std::vector<std::string> visible;
        ActivationPolicy expected;
    };
    const std::vector<Case> cases = {
        {{}, ActivationPolicy::Accessory},
        {{"popover"}, ActivationPolicy::Regular},
        {{"settings"}, ActivationPolicy::Regular},
        {{"ports", "log"}, ActivationPolicy::Regular},
    };
    for (const auto& c : cases) {
        // A new shell and application for each case start the activation count and the list of
        // policies from nothing.
        FakeShell shell;
        RecordingApp app;
        for (const auto& label : c.visible) shell.window(label).visible = true;
        windows::sync_app_visibility_chrome(app);
        EXPECT_EQ(shell.desktop().policy(), c.expected) << c.visible.size();
        // Activation is posted, never done inside the call, and only when regular.
        EXPECT_EQ(shell.desktop().activations, 0);
        app.run_posted();
        // Only a regular program brings itself forward; with no visible window the posted queue
        // must not lead to an activation.
        EXPECT_EQ(shell.desktop().activations, c.expected == ActivationPolicy::Regular ? 1 : 0);
    }
}

class WindowsAuxiliary : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    FakeShell shell;
    RecordingApp app;
};

TEST_F(WindowsAuxiliary, SettingsWindowEmitsItsEventNowAndAgain100msLater) {
    ASSERT_TRUE(windows::show_settings_window(app, std::nullopt));
    auto& settings = shell.window("settings");
    EXPECT_TRUE(settings.visible);
    EXPECT_TRUE(settings.focused);
    EXPECT_EQ(settings.background, windows::kLightBackground);
    // Without an application the key is still present and holds null, so the page receives the
    // same shape of payload either way.
    const auto expected = util::Json::parse(R"({"appId":null})");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "open-settings");
    EXPECT_EQ(app.events[0].second, expected);
    // The first event is emitted inside the call and the repeat is a timer. At 99ms it has not
    // run, and one more millisecond releases it.
    EXPECT_EQ(shell.desktop().advance(99ms), 0);
    EXPECT_EQ(shell.desktop().advance(1ms), 1);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].second, expected);
    EXPECT_EQ(shell.desktop().policy(), ActivationPolicy::Regular);

    ASSERT_TRUE(windows::show_settings_window(app, std::string("a1")));
    // The clock has not moved since this second call, so the last event is the immediate one and
    // its repeat is still waiting.
    EXPECT_EQ(app.events.back().second.dump(), R"({"appId":"a1"})");
}

TEST_F(WindowsAuxiliary, PortsAndLogWindowsEmitTheirPayloads) {
    ASSERT_TRUE(windows::show_ports_window(app));
    // Ports behaves like settings, with one event at once and one after 100ms, so index 1 is the
    // repeat.
    shell.desktop().advance(100ms);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].first, "open-ports");
    EXPECT_EQ(app.events[1].second.dump(), "{}");

    ASSERT_TRUE(windows::show_log_window(app, "a1", "dev"));
    EXPECT_EQ(app.events.back().first, "open-log");
    EXPECT_EQ(app.events.back().second.dump(), R"({"appId":"a1","mode":"dev"})");
    EXPECT_EQ(shell.desktop().advance(1s), 0);  // the log window's event comes once
}

// The errors come before any event is emitted or timer set: the list stays empty and advancing the
// clock finds nothing to run. For the log window the call succeeds but does equally little.
TEST(WindowsAuxiliaryMissing, MissingWindowsAnswerTheirTextsButAMissingLogIsNoError) {
    FakeShell shell({"popover"});
    RecordingApp app;
    EXPECT_EQ(windows::show_settings_window(app, std::nullopt).error(),
              "Settings window not found");
    EXPECT_EQ(windows::show_ports_window(app).error(), "Ports window not found");
    EXPECT_TRUE(windows::show_log_window(app, "a1", "dev"));
    EXPECT_TRUE(app.events.empty());
    EXPECT_EQ(shell.desktop().advance(1s), 0);
}

class WindowsEvents : public ::testing::Test {
  protected:
    // This runs after the members are built, so the handler is installed into an existing shell.
    // The shell's destructor takes it out again for the next test.
    void SetUp() override {
        windows::set_window_event_handler(windows::make_window_event_handler(app));
    }
    testing_support::TempHome home;
    FakeShell shell;
    RecordingApp app;
};

TEST_F(WindowsEvents, ClosingThePopoverSavesItsGeometryHidesItAndReturnsToAccessory) {
    auto& popover = shell.window("popover");
    popover.visible = true;
    popover.position = {77, 88};
    popover.inner = {530, 610};
    // A close request only hides the window; the object stays and can be shown again. The geometry
    // comes from the content size at scale 1, so 530x610 is stored unchanged.
    windows::dispatch_window_event(popover, windows::WindowEvent::CloseRequested);
    EXPECT_FALSE(popover.visible);
    const auto ui = config::load_config().ui;
    EXPECT_EQ(ui.window_x, 77);
    EXPECT_EQ(ui.main_panel_width, 530u);
    EXPECT_EQ(ui.window_height, 610u);
    EXPECT_EQ(shell.desktop().policy(), ActivationPolicy::Accessory);
}

// Closing one window does not decide the policy by itself. It is worked out from what is still
// visible, and here the popover keeps it regular.
TEST_F(WindowsEvents, ClosingSettingsWhileThePopoverIsVisibleStaysRegular) {
    shell.window("popover").visible = true;
    shell.window("settings").visible = true;
    windows::dispatch_window_event(shell.window("settings"), windows::WindowEvent::CloseRequested);
    EXPECT_FALSE(shell.window("settings").visible);
    EXPECT_TRUE(shell.window("popover").visible);
    EXPECT_EQ(shell.desktop().policy(), ActivationPolicy::Regular);
    EXPECT_FALSE(std::filesystem::exists(config::config_path()));  // only the popover saves
}

TEST_F(WindowsEvents, APageHidingItsOwnWindowReEvaluatesTheRule) {
    shell.window("settings").visible = true;
    windows::sync_app_visibility_chrome(app);
    EXPECT_EQ(shell.desktop().policy(), ActivationPolicy::Regular);
    // The field is cleared directly because the page hides the window without going through the
    // program's own hide path. The Hidden event is then the only sign that the policy must be
    // worked out again.
    shell.window("settings").visible = false;
    windows::dispatch_window_event(shell.window("settings"), windows::WindowEvent::Hidden);
    EXPECT_EQ(shell.desktop().policy(), ActivationPolicy::Accessory);
}

TEST_F(WindowsEvents, TrayMenuAndReopenShowThePopoverAndQuitExitsWithZero) {
    // The flag is set here because this fixture does not reset it, and its value would otherwise
    // depend on which tests ran before.
    windows::popover::POPOVER_SHOWN_ONCE = true;
    auto& popover = shell.window("popover");
    windows::handle_menu_event(app, "apps");
    EXPECT_TRUE(popover.visible);
    popover.log.clear();
    windows::handle_icon_activate(app);  // visible: focus only, never a hide
    windows::handle_reopen(app);
    EXPECT_EQ(popover.log, (std::vector<std::string>{"focus", "focus"}));
    // An unknown menu id is ignored. It is sent before quit so that an exit caused by it would
    // show up in the still empty list.
    windows::handle_menu_event(app, "something-else");
    EXPECT_TRUE(shell.desktop().exit_codes.empty());
    windows::handle_menu_event(app, "quit");
    EXPECT_EQ(shell.desktop().exit_codes, (std::vector<int>{0}));
}

}  // namespace
