// orvel-launcher: the tray program. Start-up only: build the application context, create the
// shell's four hidden windows when the loop is ready, run the set-up step, then live in the loop.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/recovery.h"
#include "backend/app_state.h"
#include "backend/start.h"
#include "commands/table.h"
#include "config/private_files.h"
#include "context/context.h"
#include "platform/appearance.h"
#include "platform/desktop_gtk.h"
#include "platform/engine_settings.h"
#include "platform/secret_store.h"
#include "platform/self_update.h"
#include "platform/shell.h"
#include "platform/shell_timeline.h"
#include "platform/tray.h"
#include "project/scan.h"
#include "seam/app_handle.h"
#include "secrets/credentials.h"
#include "updater/install.h"
#include "util/descriptor_limit.h"
#include "util/own_environment.h"
#include "util/spawn.h"
#include "util/try.h"
#include "windows/activation.h"
#include "windows/appearance.h"
#include "windows/desktop.h"
#include "windows/popover_geometry.h"
#include "windows/tray_menu.h"
#include "windows/window.h"
#include "windows/window_events.h"

#ifdef ORVEL_UPDATE_TEST_FEED
#include "util/fs.h"
#endif

namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;
// A page that never says "ui-ready" still gets its popover shown, this long after its load ended:
// shown before, the window would show an empty view until the page arrives.
constexpr guint kFirstShowFallbackMs = 1200;
// The latest the first show waits for the page's load at all, from the set-up step.
constexpr guint kLoadFallbackMs = 8000;
// The projects' caches are first measured this long after the popover is first shown, when its
// first paint is done: the measurement's end makes the page render its rows again.
constexpr guint kCacheSizesAfterShowMs = 1500;
// The most loop turns taken for the engine's own work between the windows' creation and the rest
// of the start-up.
constexpr int kEngineTurns = 16;

struct Program {
    std::optional<context::AppContext> context;
    std::unique_ptr<platform::Shell> shell;
    std::shared_ptr<backend::AppState> state;
    std::shared_ptr<platform::Tray> tray;
    bool ready = false;
    bool cache_sizes_scheduled = false;
};

Program& program() {
    static Program p;
    return p;
}

[[noreturn]] void fail(const std::string& text, int status = 101) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    ::_exit(status);
}

// The generated context is large; it is assembled on a thread of its own with a big stack.
[[nodiscard]] std::expected<context::AppContext, std::string> build_context_on_big_stack() {
    struct Job {
        std::expected<context::AppContext, std::string> result = std::unexpected(std::string());
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->result = context::build_context(context::embedded_context_inputs());
            } catch (const std::exception& e) {
                job->result = std::unexpected(std::string(e.what()));
            } catch (...) {
                job->result = std::unexpected(std::string("unknown failure"));
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

gboolean start_cache_sizes(gpointer) {
    Program& p = program();
    backend::start_cache_sizes(p.shell->handle(), p.state);
    return G_SOURCE_REMOVE;
}

// Once, at the popover's first show, whichever way it comes.
void popover_first_shown() {
    Program& p = program();
    if (p.cache_sizes_scheduled) return;
    p.cache_sizes_scheduled = true;
    g_timeout_add(kCacheSizesAfterShowMs, start_cache_sizes, nullptr);
}

gboolean show_popover_fallback(gpointer) {
    windows::popover::show_popover_when_ui_ready(program().shell->handle());
    popover_first_shown();
    return G_SOURCE_REMOVE;
}

// The fallback's clock starts once the popover's page has loaded (or failed to).
void on_popover_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_popover_load_changed),
                                         nullptr);
    g_timeout_add(kFirstShowFallbackMs, show_popover_fallback, nullptr);
}
#ifdef ORVEL_UPDATE_TEST_FEED
// Only the desktop tests' own build of the program, never installed or released, has this: it
// takes the update feed, the authority behind the feed's certificate and the key that signs the
// releases from its environment, so that a test can serve and sign an update of its own.
void use_test_update_source() {
    const char* feed = std::getenv("ORVEL_TEST_UPDATE_FEED");
    if (!feed || !*feed) return;
    const char* ca = std::getenv("ORVEL_TEST_UPDATE_CA");
    const char* key_file = std::getenv("ORVEL_TEST_UPDATE_PUBKEY");
    if (!ca || !*ca || !key_file || !*key_file)
        fail(
            "orvel-launcher: ORVEL_TEST_UPDATE_FEED needs ORVEL_TEST_UPDATE_CA and "
            "ORVEL_TEST_UPDATE_PUBKEY");
    auto key = util::read_file(key_file, 4096);
    if (!key) fail("orvel-launcher: the test's signing key: " + key.error());
    platform::use_update_source({feed, *key, ca});
}
#endif

// The set-up step: everything that needs the windows, in its fixed order. Only starts work; the
// slow jobs run on threads of their own.
[[nodiscard]] std::expected<void, std::string> set_up(Program& p) {
    seam::AppHandle& app = p.shell->handle();
    windows::desktop().set_activation_policy(windows::ActivationPolicy::Accessory);

    p.tray = TRY(platform::install_tray(app));
    platform::mark_start_step("tray");
    windows::popover::make_position_save_managed();
    config::set_notice_sink([&app](std::string body) { app.notify(body); });

    // The hook endpoint and the editor hooks join here once the editor integration exists.
    p.shell->set_state(p.state);
    try {
        backend::start(app, p.state, {.cache_sizes = false});
    } catch (const std::exception& e) {
        fail(std::string("failed to spawn thread: ") + e.what());
    }
    platform::mark_start_step("backend");

    if (auto* popover = windows::find_window(windows::kPopover)) {
        windows::popover::restore_popover_window_size(*popover);
    }
    platform::start_appearance_watch([] { windows::handle_appearance_changed(); });
    windows::sync_all_window_backgrounds();

    p.shell->listen("ui-ready", [&app](const util::Json&) {
        platform::mark_start_step("ui-ready");
        windows::popover::show_popover_when_ui_ready(app);
        popover_first_shown();
    });
    if (WebKitWebView* view = p.shell->web_view(windows::kPopover))
        g_signal_connect(view, "load-changed", G_CALLBACK(on_popover_load_changed), nullptr);
    g_timeout_add(kLoadFallbackMs, show_popover_fallback, nullptr);
    return {};
}

void on_activate(GtkApplication* gtk_app, gpointer) {
    Program& p = program();
    if (p.ready) {
        // A second launch of the program: the running one shows its popover.
        windows::handle_reopen(p.shell->handle());
        return;
    }
    p.ready = true;
    platform::mark_start_step("registered");
    platform::remove_update_leftovers();
    // The application stays alive without a visible window: its windows only ever hide.
    g_application_hold(G_APPLICATION(gtk_app));
    // The windows exist already (see main); here the application takes them.
    if (auto created = p.shell->create_windows(gtk_app); !created) {
        fail("Failed to setup app: " + created.error());
    }
    if (auto done = set_up(p); !done) fail("Failed to setup app: " + done.error());
    platform::mark_start_step("set up");
}

}  // namespace

int main(int argc, char** argv) {
    platform::mark_start_step("main");
    util::raise_descriptor_limit();
    util::adopt_orphans();
    platform::prepare_web_engine();
    // GTK 3 can neither place nor read the position of windows on native Wayland.
    gdk_set_allowed_backends("x11");

    if (!gtk_init_check(&argc, &argv)) {
        fail("orvel-launcher: running the application failed: cannot open the display");
    }

    platform::mark_start_step("toolkit");

    Program& p = program();
    auto context = build_context_on_big_stack();
    if (!context) {
        fail("orvel-launcher: the generated application context failed during creation: " +
             context.error());
    }
    p.context = std::move(*context);
#ifdef ORVEL_UPDATE_TEST_FEED
    use_test_update_source();
#endif

    platform::ShellOptions options;
#ifdef ORVEL_DEV_SERVER
    options.dev_server_url = p.context->dev_url;
#endif
    p.shell = std::make_unique<platform::Shell>(*p.context, commands::command_table(), options);
    windows::install_desktop(platform::make_gtk_desktop(*p.shell));
    windows::set_window_event_handler(windows::make_window_event_handler(p.shell->handle()));
    // The popover's web process and page take longer than anything else at start, and they need
    // only the windows: those are made, and the popover's page load started, before all the rest
    // (the bus registration, the keyring, the process table, the tray).
    if (auto created = p.shell->create_windows(nullptr); !created) {
        fail("Failed to setup app: " + created.error());
    }
    // The engine hands the new web process its first messages (the page and its load) from the
    // loop: without these turns the process would wait for them until the start-up below is
    // done. Nothing of the page can be among them, since the process has not yet been told of
    // it; the page's first call is answered by the loop after the set-up step.
    for (int turn = 0; turn < kEngineTurns && g_main_context_pending(nullptr); ++turn)
        g_main_context_iteration(nullptr, FALSE);
    platform::mark_start_step("windows");

    secrets::set_credential_store(platform::make_secret_service_store());
    apps::install_lost_app_recovery();
    // The log store and the one supervisor exist before the loop starts (its first reading of
    // the process table is taken here).
    p.state = backend::make_app_state();

    GtkApplication* gtk_app =
        gtk_application_new("com.kelvane.OrvelLauncher", G_APPLICATION_DEFAULT_FLAGS);
    p.shell->set_quit_function([gtk_app] { g_application_quit(G_APPLICATION(gtk_app)); });
    g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), nullptr);
    // A termination request from the session or a terminal ends the program the way "Quit" does;
    // so does the hang-up of the terminal that started it, which would otherwise kill it outright.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                windows::handle_menu_event(program().shell->handle(), "quit");
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }

    int status = g_application_run(G_APPLICATION(gtk_app), argc, argv);
    // A clone still running would outlive us as an orphan session.
    project::stop_running_clones();
    // Command bodies still running on workers end before the state they use does.
    p.shell->stop_commands();
    // Every background worker ends and is joined; the supervised children go on running.
    p.state->shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    if (p.shell->relaunch_requested()) {
        // Replaces this process: its bus name, windows and descriptors go with it, and the apps
        // it started keep running, as after a Quit.
        // The path it was started from, not /proc/self/exe: after an update that names the
        // replaced (old) file, while the path now holds the new program.
        const auto& installed = updater::running_executable();
        // Without the settings made for this process's own web engine: the new one makes them
        // again, and would otherwise take them for the user's.
        std::vector<std::string> inherited;
        for (auto entry : util::inherited_environment()) inherited.emplace_back(entry);
        std::vector<char*> envp;
        for (auto& entry : inherited) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(installed.empty() ? "/proc/self/exe" : installed.c_str(), argv, envp.data());
        fail(std::string("orvel-launcher: relaunch failed: ") + std::strerror(errno));
    }
    if (status == 0) status = p.shell->exit_code();
    // The workers are joined; the toolkit's objects are left to the end of the process.
    ::_exit(status);
}
