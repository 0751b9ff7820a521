// The shell's private parts, shared by its files (schemes, page calls, event delivery, window
// wiring, operations); not for use outside src/platform/. Each part keeps its own state: the
// event delivery's lives in shell_events.cpp, the call lanes' in shell_bridge.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "context/permissions.h"
#include "platform/shell.h"
#include "seam/app_handle.h"
#include "util/json.h"
#include "util/workers.h"
#include "windows/window.h"

namespace platform {

// One answer to one page call; resolves or rejects exactly once, now or later.
class Reply {
  public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* js);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void resolve(const util::Json& value);
    void reject(const std::string& text);

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    bool done_ = false;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A window of the shell: the toolkit window, its web view, and the backend's view of it.
class ShellWindow final : public windows::Window {
  public:
    ShellWindow(Shell::Impl& shell, const context::WindowDefinition& definition);
    ~ShellWindow() override;

    std::string_view label() const override { return label_; }
    bool is_visible() const override;
    bool is_focused() const override;
    void show() override;
    void hide() override;
    void set_focus() override;
    void center() override;
    void set_size(std::uint32_t width, std::uint32_t height) override;
    void set_position(windows::PhysicalPosition position) override;
    [[nodiscard]] std::expected<windows::PhysicalPosition, std::string> outer_position()
        const override;
    [[nodiscard]] std::expected<windows::PhysicalSize, std::string> outer_size() const override;
    [[nodiscard]] std::expected<windows::PhysicalSize, std::string> inner_size() const override;
    [[nodiscard]] std::expected<double, std::string> scale_factor() const override;
    [[nodiscard]] std::optional<windows::PhysicalSize> pending_outer_size() const override;
    [[nodiscard]] std::expected<std::vector<windows::Monitor>, std::string> available_monitors()
        const override;
    bool set_background_color(windows::Rgba color) override;
    bool set_webview_background_color(windows::Rgba color) override;

    void toggle_maximize();
    void start_dragging();
    // A configure-event showed the window at this size (application pixels): ends a size
    // request it fulfils and tells the backend.
    void resized_to(int width, int height);
    // Starts loading the page once; later calls do nothing.
    void load_page();
    // The documents the user content is for: the program's own page and, in a development
    // build, the development server's; null-terminated, as WebKit takes them.
    [[nodiscard]] std::array<const char*, 3> allowed_documents() const;

    GtkWindow* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const std::string& secret() const { return secret_; }
    Shell::Impl& shell() const { return shell_; }
    bool resizable() const { return resizable_; }

    // Last reported geometry, to tell moves from resizes in configure events.
    int last_x = INT32_MIN, last_y = INT32_MIN, last_width = -1, last_height = -1;
    // Whether the page's first call has gone into the start-up timeline.
    bool first_call_marked = false;

  private:
    Shell::Impl& shell_;
    std::string label_;
    std::string secret_;
    std::string dev_pattern_;  // the development server's documents, for the user content
    bool resizable_;
    bool page_requested_ = false;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    // The content size last asked for (application pixels) until a configure shows it.
    std::optional<std::pair<int, int>> requested_size_;
};

// The backend's events on their way to the views: queued from any thread, handed to each view
// as one batch script per idle turn with only the events its page takes (shell_events.cpp).
class ShellEvents {
  public:
    explicit ShellEvents(Shell::Impl& shell);
    ~ShellEvents();
    ShellEvents(const ShellEvents&) = delete;
    ShellEvents& operator=(const ShellEvents&) = delete;

    // Any thread. `entry` is the batch entry `["name",payload]`, or a run's entries comma
    // separated with `ends` saying where each ends.
    void enqueue(std::string name, std::string entry, std::vector<std::size_t> ends,
                 std::string group);

    // Main thread. The page of `label` is being loaded afresh: what comes is held for it until
    // it says it is ready.
    void page_loading(std::string_view label);
    // The page of `label` takes these events from now on; with `ready` it has set up its
    // listeners, and what was held for it goes.
    void subscribe(std::string_view label, std::vector<std::string> events, bool ready);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The page calls of each view, answered in the order they came: a call starts only once the one
// before it has answered; views do not wait for each other. Bodies that walk folders or wait on
// children run on the shell's workers and are joined at quit (shell_bridge.cpp). Main thread
// only, but for the workers.
class CallLanes {
  public:
    explicit CallLanes(Shell::Impl& shell);
    ~CallLanes();
    CallLanes(const CallLanes&) = delete;
    CallLanes& operator=(const CallLanes&) = delete;

    void queue(std::string label, std::string cmd, util::Json args, const ReplyPtr& reply);
    // Ends the calls at quit: running bodies are asked to stop and joined, waiting calls are
    // answered as dropped. Idempotent.
    void stop();
    // The shell's own joined workers, for other waits of a call (the desktop opener).
    util::Workers& workers();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A bridge message of a view: a call, a page event or the page's events.
void on_page_message(Shell::Impl& shell, ShellWindow& window, JSCValue* message,
                     const ReplyPtr& reply);

struct Shell::Impl final : public seam::AppHandle {
    Impl(const context::AppContext& ctx, const commands::CommandTable& t, ShellOptions opts);
    ~Impl() override;

    const context::AppContext& context;
    const commands::CommandTable& table;
    ShellOptions options;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::multimap<std::string, std::function<void(const util::Json&)>, std::less<>> page_listeners;
    std::function<void()> quit;
    std::function<windows::Window*(std::string_view)> previous_lookup;
    bool lookup_installed = false;
    int exit_status = 0;
    bool relaunch = false;
    std::atomic<bool> popover_active{false};
    std::mutex state_mutex;
    std::shared_ptr<backend::AppState> app_state;

    // What work handed to the main loop (an idle flush, a batch's end, a body's answer) finds:
    // this shell, or null once it is gone. Read and cleared on the main thread only.
    std::shared_ptr<Impl*> lifeline = std::make_shared<Impl*>(this);
    // Runs `work` on the main loop with this shell, unless the shell is gone by then.
    void post_to_self(std::function<void(Impl&)> work);

    ShellEvents events{*this};
    CallLanes calls{*this};

    // The page's own documents: our scheme, and in a development build the dev server's origin.
    bool is_own_page(std::string_view uri) const;
    ShellWindow* find(std::string_view label) const;
    void refresh_popover_mirror();
    void deliver_page_event(const std::string& name, const util::Json& payload);
    // Ends the loop on the next main-loop turn (after the current call has been answered).
    void request_exit_soon(int code, bool relaunch);

    // --- AppHandle (events: shell_events.cpp; the rest: shell.cpp) ---------------------------
    void emit(std::string_view event, const util::Json& payload) override;
    void emit_serialized(std::string_view event, std::string payload_json,
                         std::string_view group) override;
    void emit_serialized_run(std::string_view event, std::string_view payloads,
                             std::span<const std::size_t> ends, std::string_view group) override;
    void post_to_main(std::function<void()> work) override;
    void notify(std::string_view body) override;
    void notify_with_action(std::string body, std::string action_label,
                            std::function<void()> on_action) override;
    bool popover_focused_and_visible() override;
    std::shared_ptr<backend::AppState> state() override;

    // --- Schemes (shell_schemes.cpp) ----------------------------------------------------------
    void serve_page(WebKitURISchemeRequest* request);
    void serve_local_file(WebKitURISchemeRequest* request);
    void setup_web_context();
};

// Runs one shell operation ("plugin:window|hide" ...) for a call that passed the access check.
void run_shell_operation(Shell::Impl& shell, ShellWindow& window, std::string_view operation,
                         const util::Json& args, const std::vector<const context::Grant*>& grants,
                         const ReplyPtr& reply);

// The self-updater's operations ("check", "download_and_install"); answers later, on the main
// loop, and sends the download's progress to the calling view.
void run_updater_operation(Shell::Impl& shell, ShellWindow& window, std::string_view op,
                           const ReplyPtr& reply);

// Events only the calling view receives (resizes, updater progress).
void emit_to_view(ShellWindow& window, std::string_view event, const util::Json& payload);

}  // namespace platform
