// Pieces shared by the shell's files; not for use outside src/platform/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/permissions.h"
#include "platform/shell.h"
#include "seam/app_handle.h"
#include "util/json.h"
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

// Runs one shell operation ("plugin:window|hide" ...) for a call that passed the access check.
void run_shell_operation(Shell::Impl& shell, ShellWindow& window, std::string_view operation,
                         const util::Json& args, const std::vector<const context::Grant*>& grants,
                         const ReplyPtr& reply);

// What the operations need of the shell's state (defined in shell.cpp).
const context::AppContext& shell_context(Shell::Impl& shell);
void shell_deliver_page_event(Shell::Impl& shell, const std::string& name,
                              const util::Json& payload);
// Ends the loop on the next main-loop turn (after the current call has been answered).
void shell_request_exit(Shell::Impl& shell, int code, bool relaunch);

// The shell as the backend's application handle (posting to the main loop, events).
seam::AppHandle& shell_handle(Shell::Impl& shell);

// The self-updater's operations ("check", "download_and_install"); answers later, on the main
// loop, and sends the download's progress to the calling view.
void run_updater_operation(Shell::Impl& shell, ShellWindow& window, std::string_view op,
                           const ReplyPtr& reply);

// Events only the calling view receives (resizes, updater progress).
void emit_to_view(ShellWindow& window, std::string_view event, const util::Json& payload);

}  // namespace platform
