// The main loop while a long command body runs: the real shell and command table, the popover
// shown, and `scan_projects` walking a tree of 200,000 entries from the popover's page. Measured
// meanwhile: the longest gap between two turns of the main loop, the latency of a window command
// of the popover ("plugin:window|outer_position") and of a command of a second window (the log
// window's `get_config`). The same figures without a scan running are the peer; the ratios are
// printed beside the load average, and the gap of the same scan run on the main loop itself.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- build-dev/bench-loop_gap [entries]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/app_state.h"
#include "commands/table.h"
#include "context/context.h"
#include "platform/engine_settings.h"
#include "platform/shell.h"
#include "secrets/credentials.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The longest time between two runs of a 1 ms timer: how long the loop was kept from turning.
struct GapMeter {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    guint source = 0;

    void start() {
        last = Clock::now();
        longest = {};
        source = g_timeout_add(
            1,
            [](gpointer self) -> gboolean {
                auto* m = static_cast<GapMeter*>(self);
                auto now = Clock::now();
                m->longest = std::max(m->longest, now - m->last);
                m->last = now;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    double stop() {
        g_source_remove(source);
        return ms(longest);
    }
};

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Whether the view's document has the bridge yet (the program's own page has begun to load).
bool has_bridge(WebKitWebView* view) {
    struct Ask {
        bool done = false;
        bool yes = false;
    } ask;
    const char* body = "return typeof window.__ORVEL__ === 'object';";
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* ask = static_cast<Ask*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
            ask->yes = value && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            ask->done = true;
        },
        &ask);
    spin_until([&] { return ask.done; }, std::chrono::seconds(60));
    return ask.yes;
}

// Starts a page call in a view; `done` is set when the page has the answer.
void page_call(WebKitWebView* view, const std::string& cmd, const Json& args, bool* done) {
    std::string body = "await window.__ORVEL__.invoke(" + util::to_compact_json(Json(cmd)) + ", " +
                       util::to_compact_json(args) + "); return 1;";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) {
                std::fprintf(stderr, "call failed: %s\n", error->message);
                g_error_free(error);
            }
            *static_cast<bool*>(data) = true;
        },
        done);
}

double call_latency(WebKitWebView* view, const std::string& cmd) {
    bool done = false;
    auto begun = Clock::now();
    page_call(view, cmd, Json::object(), &done);
    spin_until([&] { return done; }, std::chrono::seconds(60));
    return ms(Clock::now() - begun);
}

void make_tree(const std::filesystem::path& root, std::size_t entries) {
    constexpr std::size_t kPerFolder = 100;
    std::size_t made = 0;
    for (std::size_t folder = 0; made < entries; ++folder) {
        auto dir = root / ("f" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        ++made;
        if (folder % 50 == 0) {
            std::ofstream(dir / "package.json")
                << R"({"name":"p)" << folder << R"(","scripts":{"dev":"vite"}})";
            ++made;
        }
        for (std::size_t i = 0; i + 1 < kPerFolder && made < entries; ++i, ++made)
            std::ofstream(dir / ("file" + std::to_string(i) + ".txt"));
    }
}

struct Figures {
    double gap_ms = 0;
    double window_ms = 0;  // the longest of the window command's latencies
    double other_ms = 0;   // the longest of the second window's command latencies
    double span_ms = 0;
};

// Measures while `running` holds (or for `span` when nothing runs), calling both commands in
// turn.
Figures measure(WebKitWebView* popover, WebKitWebView* log, const std::function<bool()>& running,
                std::chrono::milliseconds span) {
    Figures f;
    GapMeter meter;
    auto begun = Clock::now();
    meter.start();
    do {
        f.window_ms = std::max(f.window_ms, call_latency(popover, "plugin:window|outer_position"));
        f.other_ms = std::max(f.other_ms, call_latency(log, "get_config"));
        auto pause = Clock::now() + std::chrono::milliseconds(20);
        while (Clock::now() < pause) g_main_context_iteration(nullptr, FALSE);
    } while (running ? running() : Clock::now() - begun < span);
    f.gap_ms = meter.stop();
    f.span_ms = ms(Clock::now() - begun);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    auto home = std::filesystem::temp_directory_path() / ("orvel-gap-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // The web engine as the program sets it up (without it, a second view shown under Xvfb can
    // take the shared web process down).
    platform::prepare_web_engine();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    secrets::set_credential_store(std::make_shared<secrets::MemoryCredentialStore>());
    auto tree = home / "tree";
    make_tree(tree, entries);

    auto ctx = context::build_context(context::embedded_context_inputs());
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 1;
    }
    int status = 0;
    {
        platform::Shell shell(*ctx, commands::command_table());
        if (!shell.create_windows(nullptr)) return 1;
        auto state = backend::make_app_state();
        shell.set_state(state);
        WebKitWebView* popover = shell.web_view("popover");
        WebKitWebView* log = shell.web_view("log");
        // A window's page loads at its first show (the popover's at start): the log window is
        // shown once so that its page is there too.
        gtk_widget_show(GTK_WIDGET(shell.gtk_window("popover")));
        gtk_widget_show(GTK_WIDGET(shell.gtk_window("log")));
        gtk_widget_hide(GTK_WIDGET(shell.gtk_window("log")));
        for (auto* view : {popover, log}) {
            spin_until([&] { return has_bridge(view); }, std::chrono::seconds(60));
            call_latency(view, "get_config");
        }
        spin_until([] { return false; }, std::chrono::seconds(1));

        // The peer: the same calls with nothing else running.
        auto idle = measure(popover, log, nullptr, std::chrono::milliseconds(2000));

        bool scanned = false;
        auto scan_begun = Clock::now();
        page_call(popover, "scan_projects", Json{{"folderPath", tree.string()}}, &scanned);
        auto busy = measure(popover, log, [&] { return !scanned; }, {});
        double scan_ms = ms(Clock::now() - scan_begun);

        // What the loop went through when the body ran on it: the same walk on the main thread.
        GapMeter blocking;
        blocking.start();
        g_main_context_iteration(nullptr, FALSE);
        auto inline_begun = Clock::now();
        (void)commands::command_table().handle("scan_projects", Json{{"folderPath", tree.string()}},
                                               shell.handle());
        double inline_ms = ms(Clock::now() - inline_begun);
        spin_until([] { return true; }, std::chrono::seconds(1));
        g_main_context_iteration(nullptr, FALSE);
        double inline_gap = blocking.stop();

        std::string load;
        std::getline(std::ifstream("/proc/loadavg"), load);
        std::printf("scan_projects over %zu entries took %.0f ms (load %s)\n", entries, scan_ms,
                    load.c_str());
        std::printf("longest main-loop gap: %.1f ms during the scan, %.1f ms idle, ratio %.2f\n",
                    busy.gap_ms, idle.gap_ms, busy.gap_ms / idle.gap_ms);
        std::printf("popover window command, longest: %.1f ms during, %.1f ms idle, ratio %.2f\n",
                    busy.window_ms, idle.window_ms, busy.window_ms / idle.window_ms);
        std::printf("second window's command, longest: %.1f ms during, %.1f ms idle, ratio %.2f\n",
                    busy.other_ms, idle.other_ms, busy.other_ms / idle.other_ms);
        std::printf(
            "the same scan run on the main loop: %.0f ms, loop gap %.1f ms; "
            "off it: gap ratio %.3f\n",
            inline_ms, inline_gap, busy.gap_ms / inline_gap);
        if (!scanned) status = 1;
        shell.stop_commands();
        state->shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return status;
}
