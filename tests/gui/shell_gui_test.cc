// The real shell under a display: the four windows, the embedded page, the bridge and its
// origin check. Run under xvfb-run and dbus-run-session (see cmake/gui.cmake), with HOME set to a
// fresh temporary folder before anything reads it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/app_state.h"
#include "commands/table.h"
#include "context/assets.h"
#include "context/context.h"
#include "logs/log_store.h"
#include "platform/desktop_gtk.h"
#include "platform/shell.h"
#include "project/served_images.h"
#include "secrets/credentials.h"
#include "util/json.h"
#include "windows/desktop.h"
#include "windows/window.h"

namespace {

using util::Json;
using Clock = std::chrono::steady_clock;

const char* const kLabels[] = {"popover", "log", "settings", "ports"};
// The desktop's font for the whole run, set before any view starts: one the default sans-serif
// family is not.
constexpr const char* kDesktopFontFamily = "DejaVu Serif";

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void spin_for(std::chrono::milliseconds span) {
    auto deadline = Clock::now() + span;
    spin_until([&] { return Clock::now() > deadline; }, span + std::chrono::seconds(1));
}

// Runs an async function body in a view and answers its result as JSON (the body must return a
// JSON-able value); a failed evaluation answers {"jsError": text}.
Json run_js(WebKitWebView* view, const std::string& body) {
    struct Call {
        std::optional<Json> result;
    } call;
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                call->result = Json{{"jsError", error ? error->message : "unknown"}};
                if (error) g_error_free(error);
                return;
            }
            char* text = jsc_value_to_string(value);
            auto parsed = util::parse_json_strict(text ? text : "null");
            call->result = parsed ? *parsed : Json{{"jsError", "unparsable result"}};
            g_free(text);
            g_object_unref(value);
        },
        &call);
    EXPECT_TRUE(spin_until([&] { return call.result.has_value(); }, std::chrono::seconds(20)))
        << "no answer to: " << body;
    return call.result.value_or(Json{{"jsError", "timeout"}});
}

// invoke() from the page, settled into {"ok": value} or {"err": message}.
Json page_invoke(WebKitWebView* view, const std::string& cmd, const Json& args) {
    return run_js(
        view,
        "try { return { ok: await window.__ORVEL__.invoke(" + util::to_compact_json(Json(cmd)) +
            ", " + util::to_compact_json(args) +
            ") }; } catch (e) { return { err: e instanceof Error ? e.message : String(e) }; }");
}

bool page_loaded(WebKitWebView* view) {
    return spin_until(
        [&] {
            return !webkit_web_view_is_loading(view) &&
                   run_js(view, "return typeof window.__ORVEL__;") == "object";
        },
        std::chrono::seconds(30));
}

// The popover's page loads at start, each other window's at its first show. Shows and hides every
// window once and answers whether each has its page.
bool load_every_page(platform::Shell& shell) {
    for (const auto& label : shell.labels()) {
        GtkWidget* window = GTK_WIDGET(shell.gtk_window(label));
        gtk_widget_show(window);
        gtk_widget_hide(window);
    }
    for (const auto& label : shell.labels())
        if (!page_loaded(shell.web_view(label))) return false;
    return true;
}

std::string embedded_index() {
    auto served = context::serve_asset(context::embedded_assets(), "/index.html");
    return served ? served->bytes : std::string();
}

class ShellEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("orvel-gui-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        g_object_set(gtk_settings_get_default(), "gtk-font-name",
                     (std::string(kDesktopFontFamily) + " 10").c_str(), nullptr);
        secrets::set_credential_store(std::make_shared<secrets::MemoryCredentialStore>());
        auto built = context::build_context(context::embedded_context_inputs());
        ASSERT_TRUE(built) << built.error();
        ctx.emplace(std::move(*built));
        shell = std::make_unique<platform::Shell>(*ctx, commands::command_table());
        auto created = shell->create_windows(nullptr);
        ASSERT_TRUE(created) << created.error();
        shell->set_state(backend::make_app_state());
        for (const char* label : kLabels) {
            WebKitWebView* view = shell->web_view(label);
            ASSERT_NE(view, nullptr) << label;
            if (webkit_web_view_get_uri(view)) loaded_at_start.emplace_back(label);
        }
        ASSERT_TRUE(load_every_page(*shell)) << "a window did not load the page";
    }

    void TearDown() override {
        shell.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::filesystem::path home;
    std::vector<std::string> loaded_at_start;
    std::optional<context::AppContext> ctx;
    std::unique_ptr<platform::Shell> shell;
};

ShellEnvironment* env = nullptr;

TEST(ShellGui, TheFourWindowsStartHiddenAndLoadThePageFromTheAssetTable) {
    // The popover's page loads alone at first, so that nothing holds up its first paint.
    EXPECT_EQ(env->loaded_at_start, std::vector<std::string>{"popover"});
    auto index = embedded_index();
    ASSERT_FALSE(index.empty());
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(env->shell->gtk_window(label))));
        WebKitWebView* view = env->shell->web_view(label);
        EXPECT_STREQ(webkit_web_view_get_uri(view), "orvel://localhost/index.html");
        EXPECT_EQ(run_js(view, "return window.__ORVEL__.label;"), label);
        // The document the view holds is byte for byte the table's, and a route of the page that
        // is no file answers with the same document.
        EXPECT_EQ(run_js(view, "return await (await fetch('/index.html')).text();"), index);
        EXPECT_EQ(run_js(view, "return await (await fetch('/some/view/route')).text();"), index);
    }
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(env->shell->gtk_window("popover")));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(env->shell->gtk_window("log")));
    EXPECT_FALSE(gtk_window_get_resizable(env->shell->gtk_window("settings")));
    EXPECT_TRUE(gtk_window_get_resizable(env->shell->gtk_window("ports")));
    EXPECT_NE(windows::find_window("ports"), nullptr);
}

// The widths of one text drawn with `classes` of the page's style sheet, in `family`, and in the
// default sans-serif family.
constexpr const char* kTextWidths = R"JS(
    const width = (apply) => {
        const span = document.createElement("span");
        span.textContent = "Hamburgefonstiv 0123 WWW iii";
        apply(span);
        document.body.appendChild(span);
        const w = span.getBoundingClientRect().width;
        span.remove();
        return w;
    };
    return [width((s) => { s.className = classes; }),
            width((s) => { s.style.fontFamily = JSON.stringify(family); }),
            width((s) => { s.style.fontFamily = "DejaVu Sans"; })];)JS";

TEST(ShellGui, EveryPageDrawsWithTheDesktopsFontAndTheSystemsMonospace) {
    // The environment names a desktop font unlike the one a missing first family falls back to,
    // so text drawn in any other family than the desktop's shows in its width.
    struct Case {
        const char* classes;
        const char* family;  // the family it must be drawn with
    };
    const Case cases[] = {{"", kDesktopFontFamily}, {"font-mono", "DejaVu Sans Mono"}};
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        WebKitWebView* view = env->shell->web_view(label);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.classes);
            auto widths = run_js(view, "const classes = " + Json(c.classes).dump() + ", family = " +
                                           Json(c.family).dump() + ";" + kTextWidths);
            ASSERT_TRUE(widths.is_array()) << widths.dump();
            EXPECT_EQ(widths[0], widths[1]) << widths.dump();
            EXPECT_NE(widths[1], widths[2]) << "the fonts compared are alike: " << widths.dump();
        }
    }
}

TEST(ShellGui, ACommandRoundTripsFromEveryWindow) {
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        auto answer = page_invoke(env->shell->web_view(label), "get_config", Json::object());
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const auto& config = answer["ok"];
        EXPECT_TRUE(config["apps"].is_array());
        EXPECT_TRUE(config["cursor"]["apiKey"].is_null());
        EXPECT_EQ(config["cursor"]["apiKeySet"], false);
    }
    // Several calls in flight at once each get their own answer.
    auto both =
        run_js(env->shell->web_view("popover"),
               "const [a, b] = await Promise.all([window.__ORVEL__.invoke('get_config', {}),"
               " window.__ORVEL__.invoke('get_config', {})]);"
               "return [Array.isArray(a.apps), Array.isArray(b.apps)];");
    EXPECT_EQ(both, Json::array({true, true}));
}

TEST(ShellGui, DecodingAndLookupErrorsReachThePageAsTheTablesExactText) {
    auto& table = commands::command_table();
    auto& app = env->shell->handle();
    struct Case {
        std::string cmd;
        Json args;
    };
    std::vector<Case> cases = {{"Get_config", Json::object()}, {"get_config ", Json::object()}};
    auto names = table.names();
    auto has = [&](const char* n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    for (const char* cmd : {"process_start", "reassign_app_port", "show_log_window", "get_logs"}) {
        if (!has(cmd)) continue;
        cases.push_back({cmd, Json::object()});
        cases.push_back({cmd, Json{{"appId", 5}}});
    }
    if (has("reassign_app_port"))
        cases.push_back({"reassign_app_port", Json{{"appId", "x"}, {"port", 70000}}});
    ASSERT_GT(cases.size(), 2u) << "no command with a required argument in the table";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto expected = table.handle(c.cmd, c.args, app);
        ASSERT_FALSE(expected);
        auto answer = page_invoke(env->shell->web_view("settings"), c.cmd, c.args);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_EQ(answer["err"], expected.error());
    }
    auto missing = page_invoke(env->shell->web_view("log"), "Get_config", Json::object());
    EXPECT_EQ(missing["err"], "Command Get_config not found");
}

TEST(ShellGui, AnEventReachesAllFourViewsInOrderEvenInAFlood) {
    for (const char* label : kLabels) {
        run_js(env->shell->web_view(label),
               "window.__got = []; window.__ORVEL__.listen('gui-test', p => window.__got.push(p));"
               "return null;");
    }
    constexpr int kCount = 6000;
    std::thread producer([] {
        for (int i = 0; i < kCount; ++i) env->shell->handle().emit("gui-test", Json{{"n", i}});
    });
    producer.join();
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        WebKitWebView* view = env->shell->web_view(label);
        ASSERT_TRUE(
            spin_until([&] { return run_js(view, "return window.__got.length;") == kCount; },
                       std::chrono::seconds(30)));
        EXPECT_EQ(run_js(view, "return window.__got.every((p, i) => p.n === i);"), true);
    }
    // A listener that is removed hears nothing more; others still do.
    run_js(env->shell->web_view("ports"),
           "window.__other = 0; const stop = window.__ORVEL__.listen('gui-two', () => {"
           " throw new Error('listener failure must not stop the others'); });"
           "window.__ORVEL__.listen('gui-two', () => window.__other++); window.__stop = stop; "
           "return null;");
    env->shell->handle().emit("gui-two", nullptr);
    WebKitWebView* ports = env->shell->web_view("ports");
    ASSERT_TRUE(spin_until([&] { return run_js(ports, "return window.__other;") == 1; },
                           std::chrono::seconds(10)));
}

// A page's listener body that keeps a log's lines in `window[list]` as the page keeps them: cut
// to the newest 4000 past 5000. Listeners stay for the page's life: each test keeps its own list.
std::string keep_line(const std::string& list) {
    const std::string at = "window." + list;
    return " " + at + ".push(p.text); if (" + at + ".length > 5000) " + at + " = " + at +
           ".slice(-4000);";
}

// The list such a listener ends with after `texts`.
Json kept_as_the_page(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    for (const auto& text : texts) {
        kept.push_back(text);
        if (kept.size() > 5000) kept.erase(kept.begin(), kept.end() - 4000);
    }
    return kept;
}

// A flood of one log's lines may reach a view with lines left out, but never one the page would
// still show: a list kept as the page keeps it ends the same, and every other event arrives.
TEST(ShellGui, AFloodOfLogLinesLeavesEveryViewShowingTheSameLines) {
    for (const char* label : kLabels) {
        run_js(
            env->shell->web_view(label),
            "window.__list = []; window.__others = 0; window.__ORVEL__.listen('log-line', p => {" +
                keep_line("__list") +
                "});"
                "window.__ORVEL__.listen('gui-other', () => window.__others++); return null;");
    }
    constexpr int kCount = 40000;
    std::thread producer([] {
        auto& app = env->shell->handle();
        auto prefix = logs::log_line_prefix("flood", "dev", "stdout");
        auto group = logs::log_line_group("flood", "dev");
        for (int i = 0; i < kCount; ++i) {
            app.emit_serialized("log-line", logs::log_line_json(prefix, std::to_string(i), i),
                                group);
            if (i % 10000 == 9999) app.emit("gui-other", nullptr);
        }
    });
    producer.join();
    std::vector<std::string> texts;
    for (int i = 0; i < kCount; ++i) texts.push_back(std::to_string(i));
    const Json want = kept_as_the_page(texts);
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        WebKitWebView* view = env->shell->web_view(label);
        ASSERT_TRUE(spin_until([&] { return run_js(view, "return window.__others;") == 4; },
                               std::chrono::seconds(60)));
        EXPECT_EQ(run_js(view, "return window.__list;"), want);
    }
}

// The lines of one read reach each page in one call, never split between two, and a flood of
// such runs still leaves every view showing the lines the page would keep.
TEST(ShellGui, TheLinesOfOneReadReachEachPageInOneCall) {
    for (const char* label : kLabels) {
        run_js(env->shell->web_view(label),
               "window.__runs = []; window.__calls = {}; window.__call = 0; window.__open = false;"
               "window.__ORVEL__.listen('log-line', p => {"
               " if (!window.__open) { window.__open = true; window.__call++;"
               "   queueMicrotask(() => { window.__open = false; }); }"
               " const run = p.text.split('-')[0];"
               " (window.__calls[run] = window.__calls[run] || new Set()).add(window.__call);" +
                   keep_line("__runs") + "}); return null;");
    }
    constexpr int kRuns = 1000;
    constexpr int kRunLines = 37;
    std::thread producer([] {
        auto& app = env->shell->handle();
        auto prefix = logs::log_line_prefix("flood", "dev", "stdout");
        auto group = logs::log_line_group("flood", "dev");
        std::string payloads;
        std::vector<std::size_t> ends;
        for (int r = 0; r < kRuns; ++r) {
            payloads.clear();
            ends.clear();
            for (int k = 0; k < kRunLines; ++k) {
                auto id = std::to_string(r * kRunLines + k);
                logs::append_log_line_json(payloads, prefix,
                                           std::to_string(r) + "-" + std::to_string(k), id);
                ends.push_back(payloads.size());
            }
            app.emit_serialized_run("log-line", payloads, ends, group);
        }
    });
    producer.join();
    std::vector<std::string> texts;
    for (int r = 0; r < kRuns; ++r)
        for (int k = 0; k < kRunLines; ++k)
            texts.push_back(std::to_string(r) + "-" + std::to_string(k));
    const Json want = kept_as_the_page(texts);
    const std::string last = "'" + texts.back() + "'";
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        WebKitWebView* view = env->shell->web_view(label);
        ASSERT_TRUE(spin_until(
            [&] { return run_js(view, "return window.__runs.at(-1) === " + last + ";") == true; },
            std::chrono::seconds(60)));
        EXPECT_EQ(run_js(view, "return window.__runs;"), want);
        EXPECT_EQ(
            run_js(view, "return Object.values(window.__calls).filter(s => s.size > 1).length;"),
            0);
    }
}

TEST(ShellGui, ShellOperationsFollowThePermissionList) {
    WebKitWebView* view = env->shell->web_view("popover");
    GtkWindow* popover = env->shell->gtk_window("popover");

    EXPECT_TRUE(page_invoke(view, "plugin:window|show", Json::object()).contains("ok"));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(popover)); },
                           std::chrono::seconds(5)));
    auto close = page_invoke(view, "plugin:window|close", Json::object());
    ASSERT_TRUE(close.contains("err"));
    EXPECT_NE(close["err"].get<std::string>().find("plugin:window|close"), std::string::npos);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(popover)));
    EXPECT_TRUE(page_invoke(view, "plugin:window|hide", Json::object()).contains("ok"));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popover)));

    EXPECT_EQ(page_invoke(view, "plugin:window|scale_factor", Json::object())["ok"], 1);
    const Json no_update = {{"ok", nullptr}};
    EXPECT_EQ(page_invoke(view, "plugin:updater|check", Json{{"timeout", 60000}}), no_update);
    EXPECT_TRUE(
        page_invoke(view, "plugin:window|set_background_color", Json{{"color", {5, 5, 5, 255}}})
            .contains("ok"));
    auto file_url =
        page_invoke(view, "plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
    ASSERT_TRUE(file_url.contains("err"));
    EXPECT_NE(file_url["err"].get<std::string>().find("file:///etc/passwd"), std::string::npos);
    auto with_app = page_invoke(view, "plugin:opener|open_url",
                                Json{{"url", "https://example.com"}, {"with", "firefox"}});
    EXPECT_TRUE(with_app.contains("err"));
    EXPECT_TRUE(page_invoke(view, "plugin:shell|execute", Json::object()).contains("err"));
}

// A stand-in for the desktop's opener first on PATH, ending with a given status, for one test.
class StandInOpener {
  public:
    StandInOpener()
        : bin_(std::filesystem::temp_directory_path() /
               ("orvel-opener-" + std::to_string(::getpid()))),
          saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::filesystem::create_directories(bin_);
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    }
    ~StandInOpener() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(bin_, ec);
    }
    StandInOpener(const StandInOpener&) = delete;
    StandInOpener& operator=(const StandInOpener&) = delete;

    void exits_with(int code) const {
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nexit " << code << "\n";
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }

  private:
    std::filesystem::path bin_;
    std::string saved_path_;
};

TEST(ShellGui, OpeningAnswersWithTheOpenersFailure) {
    StandInOpener opener;
    WebKitWebView* view = env->shell->web_view("popover");
    const std::string url = "http://localhost:41234";
    struct Case {
        int status;
        const char* operation;
        Json args;
        Json answer;
    };
    const Case cases[] = {
        {0, "plugin:opener|open_url", {{"url", url}}, {{"ok", nullptr}}},
        {3,
         "plugin:opener|open_url",
         {{"url", url}},
         {{"err", "No application is set up to open " + url}}},
        {4,
         "plugin:opener|open_url",
         {{"url", url}},
         {{"err", "The application that opens " + url + " failed"}}},
        {3,
         "plugin:opener|open_path",
         {{"path", "/tmp"}},
         {{"err", "No application is set up to open /tmp"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status));
        opener.exits_with(c.status);
        EXPECT_EQ(page_invoke(view, c.operation, c.args), c.answer);
    }
}

TEST(ShellGui, PageEventsResizesAndRelaunchReachTheShell) {
    std::vector<Json> pings;
    env->shell->listen("gui-ping", [&](const Json& payload) { pings.push_back(payload); });
    run_js(env->shell->web_view("log"), "window.__ORVEL__.emit('gui-ping', {n: 1}); return null;");
    ASSERT_TRUE(spin_until([&] { return !pings.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(pings.front(), (Json{{"n", 1}}));

    // A resize reaches only the view of the resized window, in physical pixels.
    WebKitWebView* view = env->shell->web_view("ports");
    GtkWindow* window = env->shell->gtk_window("ports");
    gtk_widget_show(GTK_WIDGET(window));
    spin_for(std::chrono::milliseconds(200));
    for (const char* label : kLabels) {
        run_js(env->shell->web_view(label),
               "window.__sizes = []; window.__ORVEL__.listen('shell:window-resized', p => "
               "window.__sizes.push(p)); return null;");
    }
    EXPECT_TRUE(page_invoke(view, "plugin:window|set_size", Json{{"width", 640.4}, {"height", 500}})
                    .contains("ok"));
    ASSERT_TRUE(spin_until(
        [&] {
            auto last = run_js(view, "return window.__sizes[window.__sizes.length - 1] || null;");
            return last == Json{{"width", 640}, {"height", 500}};
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(run_js(env->shell->web_view("log"), "return window.__sizes.length;"), 0);
    EXPECT_TRUE(page_invoke(view, "plugin:window|hide", Json::object()).contains("ok"));

    // The page's relaunch ends the loop with the relaunch asked for, after answering the call.
    bool quit = false;
    env->shell->set_quit_function([&] { quit = true; });
    auto answer =
        page_invoke(env->shell->web_view("popover"), "plugin:process|restart", Json::object());
    EXPECT_TRUE(answer.contains("ok"));
    ASSERT_TRUE(spin_until([&] { return quit; }, std::chrono::seconds(5)));
    EXPECT_TRUE(env->shell->relaunch_requested());
    env->shell->set_quit_function(nullptr);
}

TEST(ShellGui, CtrlQInEveryWindowAndThePagesExitEndTheLoopAsTheTraysQuitDoes) {
    windows::install_desktop(platform::make_gtk_desktop(*env->shell));
    int quits = 0;
    env->shell->set_quit_function([&] { ++quits; });
    for (const char* label : kLabels) {
        GtkWindow* window = env->shell->gtk_window(label);
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_q, GDK_CONTROL_MASK))
            << label;
        EXPECT_EQ(quits, 1) << label;
        EXPECT_EQ(env->shell->exit_code(), 0);
        EXPECT_FALSE(env->shell->relaunch_requested());
        quits = 0;
    }
    // A plain q, and Ctrl with another letter, are the page's.
    GtkWindow* popover = env->shell->gtk_window("popover");
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(popover), GDK_KEY_q, GdkModifierType(0)));
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(popover), GDK_KEY_w, GDK_CONTROL_MASK));
    EXPECT_EQ(quits, 0);

    // The toolbar menu's Quit: answered first, then the loop ends with status 0, no relaunch.
    auto answer =
        page_invoke(env->shell->web_view("popover"), "plugin:process|exit", Json{{"code", 0}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    ASSERT_TRUE(spin_until([&] { return quits == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(env->shell->exit_code(), 0);
    EXPECT_FALSE(env->shell->relaunch_requested());
    env->shell->set_quit_function(nullptr);
    windows::install_desktop(nullptr);
}

TEST(ShellGui, LocalImagesAreServedToTheOwnPageThroughTheFileScheme) {
    auto icon = std::string(ORVEL_SOURCE_DIR) + "/app/icons/128x128.png";
    auto copy = env->home / "an icon #1.png";
    std::filesystem::copy_file(icon, copy, std::filesystem::copy_options::overwrite_existing);
    WebKitWebView* view = env->shell->web_view("settings");
    auto load = [&](const std::filesystem::path& path) {
        return run_js(view, "const img = new Image(); img.src = window.__ORVEL__.convertFileSrc(" +
                                util::to_compact_json(Json(path.string())) +
                                "); await new Promise(r => { img.onload = r; img.onerror = r; });"
                                "return img.naturalWidth;");
    };
    // An image nobody handed to the page stays unread; once the run has handed it out, it loads.
    EXPECT_EQ(load(copy), 0);
    project::remember_served_image(copy);
    auto loaded =
        run_js(view, "const img = new Image(); img.src = window.__ORVEL__.convertFileSrc(" +
                         util::to_compact_json(Json(copy.string())) +
                         "); await new Promise(r => { img.onload = r; img.onerror = r; });"
                         "return img.naturalWidth;");
    EXPECT_EQ(loaded, 128);
    auto missing = run_js(
        view,
        "const img = new Image(); img.src = window.__ORVEL__.convertFileSrc('/no/such.png');"
        "await new Promise(r => { img.onload = r; img.onerror = r; }); return img.naturalWidth;");
    EXPECT_EQ(missing, 0);
}

TEST(ShellGui, NavigationToAnotherOriginAndNewWindowsAreRefused) {
    WebKitWebView* view = env->shell->web_view("log");
    run_js(view, "location.href = 'http://127.0.0.1:9/elsewhere'; return null;");
    spin_for(std::chrono::milliseconds(500));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "orvel://localhost/index.html");
    EXPECT_EQ(run_js(view, "return window.open('https://example.com/') === null;"), true);
    EXPECT_EQ(run_js(view, "return typeof window.__ORVEL__;"), "object");
}

// A page of another origin in one of the program's windows: navigation is let through here on
// purpose, so that the bridge's own check is what refuses.
TEST(ShellGui, APageOfAnotherOriginCanCallNothing) {
    context::AppContext one = *env->ctx;
    one.windows.resize(1);  // "popover", whose own page may call everything
    platform::Shell foreign(one, commands::command_table(),
                            {.refuse_foreign_navigation = false, .dev_server_url = {}});
    ASSERT_TRUE(foreign.create_windows(nullptr));
    foreign.set_state(backend::make_app_state());
    WebKitWebView* view = foreign.web_view("popover");
    webkit_web_view_load_html(view, "<!doctype html><title>elsewhere</title><p>hi</p>",
                              "http://foreign.invalid/");
    ASSERT_TRUE(spin_until(
        [&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri &&
                   std::string_view(uri) == "http://foreign.invalid/";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(run_js(view, "return typeof window.__ORVEL__;"), "undefined");

    auto post = [&](const std::string& cmd, const Json& args) {
        return run_js(view,
                      "try { const h = window.webkit.messageHandlers.orvel;"
                      " return { ok: await h.postMessage({ kind: 'invoke', secret: '', cmd: " +
                          util::to_compact_json(Json(cmd)) +
                          ", args: " + util::to_compact_json(Json(util::to_compact_json(args))) +
                          " }) }; } catch (e) { return { err: e instanceof Error ? e.message : "
                          "String(e) }; }");
    };
    for (const char* cmd :
         {"get_config", "plugin:window|hide", "plugin:updater|check", "plugin:opener|open_url"}) {
        SCOPED_TRACE(cmd);
        auto answer = post(cmd, Json{{"url", "https://example.com"}});
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_NE(answer["err"].get<std::string>().find(cmd), std::string::npos) << answer.dump();
    }
    auto emitted =
        run_js(view,
               "try { await window.webkit.messageHandlers.orvel.postMessage({ kind: 'emit',"
               " secret: '', event: 'ui-ready', payload: 'null' }); return 'accepted'; }"
               " catch (e) { return 'refused'; }");
    EXPECT_EQ(emitted, "refused");
    // Local files are not served to it either.
    auto icon = std::string(ORVEL_SOURCE_DIR) + "/app/icons/128x128.png";
    auto width = run_js(view,
                        "const img = new Image(); img.src = 'orvel-asset://localhost/' + "
                        "encodeURIComponent(" +
                            util::to_compact_json(Json(icon)) +
                            "); await new Promise(r => { img.onload = r; img.onerror = r; });"
                            " return img.naturalWidth;");
    EXPECT_EQ(width, 0);
}

// A development server stand-in on 127.0.0.1: answers every request with one small page.
class TinyPageServer {
  public:
    explicit TinyPageServer(std::string page = "<!doctype html><title>dev page</title><p>dev</p>")
        : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            while (!stop_) {
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                const std::string& body = page_;
                std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~TinyPageServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ShellGui, ADevelopmentBuildTreatsTheDevServerAsTheOwnPage) {
    TinyPageServer server;
    {
        context::AppContext one = *env->ctx;
        one.windows.resize(1);
        platform::Shell dev(one, commands::command_table(),
                            {.refuse_foreign_navigation = true, .dev_server_url = server.url()});
        ASSERT_TRUE(dev.create_windows(nullptr));
        dev.set_state(backend::make_app_state());
        WebKitWebView* view = dev.web_view("popover");
        ASSERT_TRUE(spin_until(
            [&] {
                return !webkit_web_view_is_loading(view) &&
                       run_js(view, "return typeof window.__ORVEL__;") == "object";
            },
            std::chrono::seconds(20)))
            << "the bridge is missing on the development server's page";
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), server.url());
        auto answer = page_invoke(view, "get_config", Json::object());
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        // Another port of the same host is another origin.
        TinyPageServer other;
        run_js(view,
               "location.href = " + util::to_compact_json(Json(other.url())) + "; return null;");
        spin_for(std::chrono::milliseconds(500));
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), server.url());
    }
    // The shell made for a while gave the windows back to the program's own shell.
    ASSERT_NE(windows::find_window("ports"), nullptr);
    EXPECT_EQ(windows::find_window("ports")->label(), "ports");
}

// A shell of its own over some of the program's windows, with its own command table.
struct OwnShell {
    context::AppContext context;
    std::unique_ptr<platform::Shell> shell;
};

std::unique_ptr<OwnShell> own_shell(const commands::CommandTable& table,
                                    std::vector<std::string> labels) {
    auto own = std::make_unique<OwnShell>(OwnShell{*env->ctx, nullptr});
    std::erase_if(own->context.windows, [&](const context::WindowDefinition& d) {
        return std::find(labels.begin(), labels.end(), d.label) == labels.end();
    });
    own->shell = std::make_unique<platform::Shell>(own->context, table);
    EXPECT_TRUE(own->shell->create_windows(nullptr));
    own->shell->set_state(backend::make_app_state());
    return own;
}

// The window's page loads at its first show and no sooner, and what the backend sends the window
// right after showing it (as "open-settings" is sent) reaches the page once it listens.
TEST(ShellGui, AHiddenWindowLoadsItsPageAtItsFirstShowAndGetsWhatCameWhileItLoaded) {
    std::atomic<int> configs_asked{0};
    commands::CommandTable table;
    table.add("get_config", [&](const commands::Call&) -> commands::Answer {
        ++configs_asked;
        return Json{{"apps", Json::array({Json{
                                 {"id", "held"}, {"name", "Held Probe"}, {"path", "/tmp"}}})}};
    });
    auto own = own_shell(table, {"popover", "settings"});
    auto& shell = *own->shell;
    ASSERT_TRUE(page_loaded(shell.web_view("popover")));
    GtkWidget* popover = GTK_WIDGET(shell.gtk_window("popover"));
    gtk_widget_show(popover);
    EXPECT_TRUE(
        page_invoke(shell.web_view("popover"), "get_config", Json::object()).contains("ok"));
    gtk_widget_hide(popover);
    EXPECT_EQ(webkit_web_view_get_uri(shell.web_view("settings")), nullptr);

    // The settings page asks for the configuration only when it is told which app to show.
    int before = configs_asked;
    GtkWidget* settings = GTK_WIDGET(shell.gtk_window("settings"));
    gtk_widget_show(settings);
    shell.handle().emit("open-settings", Json{{"appId", "held"}});
    EXPECT_TRUE(spin_until([&] { return configs_asked > before; }, std::chrono::seconds(30)));
    // The hidden popover's own refresh may ask too, so the proof is the settings page showing
    // the app the event named.
    EXPECT_TRUE(spin_until(
        [&] {
            return run_js(shell.web_view("settings"),
                          "return document.body ? document.body.innerText.includes("
                          "'App settings — Held Probe') : false;") == true;
        },
        std::chrono::seconds(30)))
        << "the settings page never heard the event sent while it loaded";
    EXPECT_EQ(run_js(shell.web_view("settings"), "return window.__ORVEL__.label;"), "settings");
    gtk_widget_hide(settings);
}

// The popover's page lays out first while its window is hidden. Its metric cards must then take the
// height their figures need at the width the window shows with, as cards made at that width do: a
// card left as tall as in the hidden layout shrinks at the next change of a figure (the first start
// of an app) and moves every row of the list under the pointer.
TEST(ShellGui, TheMetricCardsOfAPageLaidOutHiddenAreAsHighAsFreshOnesOnceItShows) {
    auto own = own_shell(commands::command_table(), {"popover"});
    auto& shell = *own->shell;
    WebKitWebView* view = shell.web_view("popover");
    ASSERT_TRUE(page_loaded(view));
    const std::string heights =
        "return [...document.querySelectorAll('[data-metric]')].map("
        "c => Math.round(c.getBoundingClientRect().height));";
    ASSERT_TRUE(
        spin_until([&] { return run_js(view, heights).size() == 4; }, std::chrono::seconds(30)))
        << "the popover never showed its metric cards";
    GtkWidget* popover = GTK_WIDGET(shell.gtk_window("popover"));
    gtk_widget_show(popover);
    int width = 0;
    gtk_window_get_size(GTK_WINDOW(popover), &width, nullptr);
    ASSERT_TRUE(spin_until([&] { return run_js(view, "return innerWidth;") == width; },
                           std::chrono::seconds(10)));
    // Copies of the cards' grid, made now, are laid out at this width from the start.
    auto cards = run_js(view, R"(
        await new Promise(requestAnimationFrame);
        const grid = document.querySelector('[data-metric]').parentElement;
        const copy = grid.cloneNode(true);
        grid.after(copy);
        const measure = (g) => [...g.children].map(c => Math.round(c.getBoundingClientRect().height));
        const answer = { shown: measure(grid), fresh: measure(copy) };
        copy.remove();
        return answer;)");
    EXPECT_EQ(cards["shown"], cards["fresh"]) << cards;
    gtk_widget_hide(popover);
}

// Each view is sent only the events its page listens to: a flood of log lines reaches the views
// that show lines and costs the settings and ports views nothing, yet every view still gets what
// it listens to, in order.
TEST(ShellGui, AViewIsSentOnlyTheEventsItsPageListensTo) {
    auto probe_path = env->home / "probe.jsonl";
    ::setenv("ORVEL_EVENT_PROBE", probe_path.c_str(), 1);
    auto own = own_shell(commands::command_table(), {"popover", "log", "settings", "ports"});
    auto& shell = *own->shell;
    ASSERT_TRUE(load_every_page(shell));
    for (const char* label : kLabels)
        run_js(shell.web_view(label),
               "window.__marks = 0; window.__ORVEL__.listen('gui-mark', () => window.__marks++);"
               "return null;");
    constexpr int kLines = 300;
    auto prefix = logs::log_line_prefix("quiet", "dev", "stdout");
    auto group = logs::log_line_group("quiet", "dev");
    for (int i = 0; i < kLines; ++i)
        shell.handle().emit_serialized("log-line", logs::log_line_json(prefix, "x", i), group);
    shell.handle().emit("gui-mark", nullptr);
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(
            spin_until([&] { return run_js(shell.web_view(label), "return window.__marks;") == 1; },
                       std::chrono::seconds(30)));
    }
    ::unsetenv("ORVEL_EVENT_PROBE");
    // The probe writes, for each view, the events of the queue it has passed and those it was
    // sent.
    auto sent = [&](const Json& report, const char* label) -> std::int64_t {
        const auto& views = report["views"];
        return views.contains(label) ? views[label][1].get<std::int64_t>() : -1;
    };
    Json report;
    EXPECT_TRUE(spin_until(
        [&] {
            std::ifstream in(probe_path);
            std::string line, last;
            while (std::getline(in, line))
                if (!line.empty()) last = line;
            auto parsed = util::parse_json_strict(last);
            if (!parsed) return false;
            report = *parsed;
            return sent(report, "log") >= kLines + 1 && sent(report, "settings") >= 1 &&
                   sent(report, "ports") >= 1;
        },
        std::chrono::seconds(10)))
        << report.dump();
    EXPECT_EQ(sent(report, "settings"), 1) << report.dump();
    EXPECT_EQ(sent(report, "ports"), 1) << report.dump();
    // The views that show lines have them all (beside whatever else their pages listen to).
    EXPECT_GE(sent(report, "log"), kLines + 1) << report.dump();
    EXPECT_GE(sent(report, "popover"), kLines + 1) << report.dump();
}

// Work the shell left on the main loop (an event's flush, a body's answer, a quit) finds no shell
// once it is gone, and does nothing; the sanitizer build sees any touch of the freed shell.
TEST(ShellGui, WorkPendingOnTheLoopWhenTheShellGoesTouchesNothing) {
    auto own = own_shell(commands::command_table(), {"popover"});
    own->shell->handle().emit("gui-after", Json{{"n", 1}});
    own->shell->handle().post_to_main([] {});
    own.reset();
    bool turned = false;
    // Due after every idle turn the shell had asked for.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &turned, nullptr);
    EXPECT_TRUE(spin_until([&] { return turned; }, std::chrono::seconds(10)));
}

// A table whose "slow" body runs on a worker until it is let go (or asked to stop), beside a fast
// body on the main thread; for the tests of the call order and of quitting mid-call.
struct HeldBody {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> on_main{false};
    std::thread::id main_thread = std::this_thread::get_id();

    commands::CommandTable table() {
        commands::CommandTable t;
        t.add("slow", commands::Runs::OffMain, [this](const commands::Call& c) -> commands::Answer {
            on_main = std::this_thread::get_id() == main_thread;
            started = true;
            while (!release) {
                if (c.stop_token().stop_requested()) {
                    saw_stop = true;
                    return std::unexpected(std::string("stopped"));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return Json("slow done");
        });
        t.add("fast", [](const commands::Call& c) -> commands::Answer { return c.text("n"); });
        t.add("off_main_text", commands::Runs::OffMain,
              [](const commands::Call& c) -> commands::Answer { return c.text("n"); });
        return t;
    }
};

// A shell of its own over the popover and log windows, with its pages loaded.
std::unique_ptr<OwnShell> held_shell(const commands::CommandTable& table) {
    auto held = own_shell(table, {"popover", "log"});
    EXPECT_TRUE(load_every_page(*held->shell));
    return held;
}

TEST(ShellGuiCalls, ALongBodyKeepsItsViewsOrderWhileWindowCommandsAndOtherViewsAreAnswered) {
    HeldBody held;
    auto table = held.table();
    auto held_windows = held_shell(table);
    auto& shell = held_windows->shell;
    WebKitWebView* popover = shell->web_view("popover");
    run_js(popover,
           "window.__order = [];"
           "window.__ORVEL__.invoke('slow', {}).then(v => __order.push(v));"
           "window.__ORVEL__.invoke('fast', {n: 'fast done'}).then(v => __order.push(v));"
           "return null;");
    ASSERT_TRUE(spin_until([&] { return held.started.load(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(held.on_main.load());

    // While the body runs: the other view's call and this view's window command are answered,
    // and the fast call behind the slow one still waits for it.
    EXPECT_EQ(page_invoke(shell->web_view("log"), "fast", Json{{"n", "other"}}),
              (Json{{"ok", "other"}}));
    EXPECT_EQ(page_invoke(popover, "plugin:window|scale_factor", Json::object()),
              (Json{{"ok", 1}}));
    spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run_js(popover, "return __order;"), Json::array());

    held.release = true;
    ASSERT_TRUE(spin_until([&] { return run_js(popover, "return __order.length;") == 2; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(run_js(popover, "return __order;"), Json::array({"slow done", "fast done"}));
    // A decoding error of a body off the main thread reaches the page as the table's text.
    auto expected = table.handle("off_main_text", Json::object(), shell->handle());
    ASSERT_FALSE(expected);
    EXPECT_EQ(page_invoke(popover, "off_main_text", Json::object()),
              (Json{{"err", expected.error()}}));
}

TEST(ShellGuiCalls, QuittingWhileABodyRunsStopsItAndDropsWhatWasWaiting) {
    {
        HeldBody held;
        auto table = held.table();
        auto held_windows = held_shell(table);
        auto& shell = held_windows->shell;
        run_js(shell->web_view("popover"),
               "window.__ORVEL__.invoke('slow', {}); window.__ORVEL__.invoke('fast', {n: 'x'});"
               "return null;");
        ASSERT_TRUE(spin_until([&] { return held.started.load(); }, std::chrono::seconds(10)));
        shell->stop_commands();
        EXPECT_TRUE(held.saw_stop.load());
        // After the stop a call is still answered, on the main thread.
        EXPECT_EQ(page_invoke(shell->web_view("log"), "fast", Json{{"n", "late"}}),
                  (Json{{"ok", "late"}}));
    }
    {
        // A body that ends just as the shell goes: its answer is posted to a shell no longer
        // there, and the loop turning afterwards must drop it.
        HeldBody held;
        auto table = held.table();
        auto held_windows = held_shell(table);
        auto& shell = held_windows->shell;
        run_js(shell->web_view("popover"), "window.__ORVEL__.invoke('slow', {}); return null;");
        ASSERT_TRUE(spin_until([&] { return held.started.load(); }, std::chrono::seconds(10)));
        held.release = true;
        shell.reset();
        spin_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(windows::find_window("ports"), nullptr);
}

// A keyring that keeps every lookup waiting until it is let go (at most 20 s, so that a loop it
// blocked still ends the test with a failure instead of a hang).
class WaitingKeyring final : public secrets::CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view) override {
        ++waiting;
        ++active;
        auto limit = Clock::now() + std::chrono::seconds(20);
        while (!release && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --active;
        return std::optional<std::string>{};
    }
    std::expected<void, std::string> store(std::string_view, std::string_view) override {
        return {};
    }
    std::expected<void, std::string> clear(std::string_view) override { return {}; }

    std::atomic<int> waiting{0};
    std::atomic<int> active{0};
    std::atomic<bool> release{false};
};

TEST(ShellGuiCalls, TheConfigAskedForWhileThePageLoadsIsAnsweredAndASlowKeyringHoldsNoLoop) {
    // The page asks while its document is still being parsed, as the popover's first refresh does.
    TinyPageServer server(
        "<!doctype html><title>early</title><script>window.__first = null;"
        "window.__ORVEL__.invoke('get_config', {}).then("
        "c => { window.__first = {ok: Array.isArray(c.apps), apiKeySet: c.cursor.apiKeySet}; },"
        "e => { window.__first = {err: String(e)}; });</script><p>early</p>");
    auto keyring = std::make_shared<WaitingKeyring>();
    secrets::set_credential_store(keyring);
    {
        context::AppContext two = *env->ctx;
        two.windows.resize(2);
        platform::Shell shell(two, commands::command_table(),
                              {.refuse_foreign_navigation = true, .dev_server_url = server.url()});
        ASSERT_TRUE(shell.create_windows(nullptr));
        shell.set_state(backend::make_app_state());
        ASSERT_TRUE(
            spin_until([&] { return keyring->waiting.load() >= 1; }, std::chrono::seconds(30)))
            << "the page's first call never reached the keyring";
        // The keyring still waits, and the loop answers a window command of the other view
        // (whose page loads at its first show).
        gtk_widget_show(GTK_WIDGET(shell.gtk_window("log")));
        gtk_widget_hide(GTK_WIDGET(shell.gtk_window("log")));
        WebKitWebView* log = shell.web_view("log");
        ASSERT_TRUE(page_loaded(log));
        EXPECT_EQ(page_invoke(log, "plugin:window|scale_factor", Json::object()),
                  (Json{{"ok", 1}}));
        EXPECT_GT(keyring->active.load(), 0) << "the loop was held until the keyring answered";

        keyring->release = true;
        WebKitWebView* popover = shell.web_view("popover");
        ASSERT_TRUE(spin_until([&] { return run_js(popover, "return window.__first;") != nullptr; },
                               std::chrono::seconds(20)));
        EXPECT_EQ(run_js(popover, "return window.__first;"),
                  (Json{{"ok", true}, {"apiKeySet", false}}));
    }
    secrets::set_credential_store(std::make_shared<secrets::MemoryCredentialStore>());
}

TEST(ShellGuiOrigin, OwnPageUrisAndOriginsAreTold) {
    EXPECT_TRUE(platform::is_own_page_uri("orvel://localhost/index.html"));
    EXPECT_TRUE(platform::is_own_page_uri("orvel://localhost"));
    EXPECT_FALSE(platform::is_own_page_uri("orvel://localhost.evil/index.html"));
    EXPECT_FALSE(platform::is_own_page_uri("orvel://other/index.html"));
    EXPECT_FALSE(platform::is_own_page_uri("http://localhost/"));
    EXPECT_EQ(platform::url_origin("http://127.0.0.1:1420/a/b?c"), "http://127.0.0.1:1420");
    EXPECT_EQ(platform::url_origin("http://127.0.0.1:1420"), "http://127.0.0.1:1420");
    EXPECT_EQ(platform::url_origin("mailto:x"), "");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    env = static_cast<ShellEnvironment*>(::testing::AddGlobalTestEnvironment(new ShellEnvironment));
    return RUN_ALL_TESTS();
}
