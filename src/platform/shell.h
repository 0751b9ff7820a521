// The desktop shell: the four WebKitGTK windows of the application context, the page served from
// our own scheme out of the asset table, the bridge between the page and the command table, and
// the application handle the backend uses to reach all of it.
//
// Everything here runs on the GTK main thread, except what AppHandle promises to take from any
// thread (emit, post_to_main, notify, the popover mirror, state).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "seam/app_handle.h"
#include "util/json.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace commands {
class CommandTable;
}

namespace platform {

struct ShellOptions {
    // Off only in the tests of the bridge's own origin check, which must load a foreign page.
    bool refuse_foreign_navigation = true;
    // A development build loads the page from the web build's development server instead of the
    // asset table; that server's origin then counts as the program's own page. Empty: embedded.
    std::string dev_server_url;
};

class Shell {
  public:
    Shell(const context::AppContext& context, const commands::CommandTable& table,
          ShellOptions options = {});
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates every window whose definition asks for it, in list order, hidden; the popover's
    // page starts loading as soon as its window exists. Installs the window lookup of
    // windows::find_window. With `app`, the application takes every window it does not hold
    // yet, also those of an earlier call; `app` may be null (before the application is
    // registered, and in tests).
    [[nodiscard]] std::expected<void, std::string> create_windows(GtkApplication* app);

    [[nodiscard]] seam::AppHandle& handle();
    [[nodiscard]] std::shared_ptr<seam::AppHandle> shared_handle();
    void set_state(std::shared_ptr<backend::AppState> state);

    // At quit, before the state goes: asks the command bodies still running on workers to stop,
    // waits for them, and answers the calls still waiting as dropped. Later calls are answered
    // on the main thread.
    void stop_commands();

    // Events the page emits (only "ui-ready" today); listeners stay for the life of the shell.
    void listen(std::string event, std::function<void(const util::Json& payload)> listener);

    // Ends the event loop with an exit code; with `relaunch`, the program starts itself again
    // once the loop has ended.
    void request_exit(int code, bool relaunch = false);
    [[nodiscard]] int exit_code() const;
    [[nodiscard]] bool relaunch_requested() const;
    // How the loop is ended (set by main: g_application_quit, or a nested loop in tests).
    void set_quit_function(std::function<void()> quit);

    [[nodiscard]] const context::AppContext& context() const;

    // For tests and the platform pieces that need the toolkit objects.
    [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;
    [[nodiscard]] GtkWindow* gtk_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::string> labels() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether a URI is a document of the program's own page (scheme and host).
[[nodiscard]] bool is_own_page_uri(std::string_view uri);
// "http://127.0.0.1:1420/x" -> "http://127.0.0.1:1420"; empty when the text has no authority.
[[nodiscard]] std::string url_origin(std::string_view url);

}  // namespace platform
