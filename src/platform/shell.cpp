// The shell as its callers see it, and the state the shell's other files lean on: the windows,
// the page listeners, posting to the main loop, notices and exit. What grew around that state
// has a file of its own (schemes, window wiring, operations), and the two parts with state of
// their own keep it there: the event delivery (shell_events.cpp) and the call lanes
// (shell_bridge.cpp).
#include "platform/shell.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge_script.h"
#include "platform/notifier.h"
#include "platform/shell_impl.h"
#include "windows/window.h"

namespace platform {

bool is_own_page_uri(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    auto rest = uri.substr(kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string url_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    auto path = url.find_first_of("/?#", scheme_end + 3);
    auto origin = url.substr(0, path);
    if (origin.size() == scheme_end + 3) return {};
    return std::string(origin);
}

// ---------------------------------------------------------------------------------------------
// The shell's state and the application handle.

Shell::Impl::Impl(const context::AppContext& ctx, const commands::CommandTable& t,
                  ShellOptions opts)
    : context(ctx), table(t), options(opts) {}

Shell::Impl::~Impl() {
    // First, before any part goes: work still pending on the main loop finds no shell.
    *lifeline = nullptr;
}

void Shell::Impl::post_to_self(std::function<void(Impl&)> work) {
    post_to_main([line = lifeline, work = std::move(work)] {
        if (Impl* impl = *line) work(*impl);
    });
}

void Shell::Impl::request_exit_soon(int code, bool relaunch_after) {
    post_to_self([code, relaunch_after](Impl& impl) {
        impl.exit_status = code;
        impl.relaunch = relaunch_after;
        if (impl.quit) impl.quit();
    });
}

void Shell::Impl::deliver_page_event(const std::string& name, const util::Json& payload) {
    auto [first, last] = page_listeners.equal_range(name);
    std::vector<std::function<void(const util::Json&)>> targets;
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
    for (auto& listener : targets) {
        try {
            listener(payload);
        } catch (...) {
        }
    }
}

bool Shell::Impl::is_own_page(std::string_view uri) const {
    if (is_own_page_uri(uri)) return true;
    auto dev = url_origin(options.dev_server_url);
    if (dev.empty() || !uri.starts_with(dev)) return false;
    auto rest = uri.substr(dev.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

ShellWindow* Shell::Impl::find(std::string_view label) const {
    for (const auto& w : windows) {
        if (w->label() == label) return w.get();
    }
    return nullptr;
}

void Shell::Impl::refresh_popover_mirror() {
    auto* popover = find(windows::kPopover);
    popover_active.store(popover && popover->is_visible() && popover->is_focused());
}

void Shell::Impl::post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    auto run = [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
            (*fn)();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvel-launcher: posted work failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "orvel-launcher: posted work failed\n");
        }
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    // Always deferred, also from the main thread itself, so the poster never runs the work
    // inside its own call (and never waits for it).
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run, boxed, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void Shell::Impl::notify(std::string_view body) {
    send_notice(body);
}

void Shell::Impl::notify_with_action(std::string body, std::string action_label,
                                     std::function<void()> on_action) {
    send_notice_with_action(std::move(body), std::move(action_label), std::move(on_action));
}

bool Shell::Impl::popover_focused_and_visible() {
    return popover_active.load();
}

std::shared_ptr<backend::AppState> Shell::Impl::state() {
    std::lock_guard lock(state_mutex);
    return app_state;
}

// ---------------------------------------------------------------------------------------------
// Shell

Shell::Shell(const context::AppContext& context, const commands::CommandTable& table,
             ShellOptions options)
    : impl_(std::make_unique<Impl>(context, table, options)) {}

Shell::~Shell() {
    impl_->calls.stop();
    if (impl_->lookup_installed) windows::set_window_lookup(std::move(impl_->previous_lookup));
    impl_->windows.clear();
    if (impl_->web_context) g_object_unref(impl_->web_context);
}

namespace {

// The program's icon for every window without one of its own (taskbar, window switcher).
void set_default_window_icon(std::string_view png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
            gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
}

}  // namespace

std::expected<void, std::string> Shell::create_windows(GtkApplication* app) {
    if (!impl_->web_context) {
        impl_->setup_web_context();
        set_default_window_icon(impl_->context.default_window_icon_png);
    }
    for (const auto& definition : impl_->context.windows) {
        if (!definition.create) continue;
        ShellWindow* window = impl_->find(definition.label);
        if (!window) {
            impl_->windows.push_back(std::make_unique<ShellWindow>(*impl_, definition));
            window = impl_->windows.back().get();
            // Only the popover's page loads now, and before the next window is made: the user
            // waits for it, and its load starts the web process. Each other window loads its
            // page when it is first shown, so no copy of the page runs in a window nobody has
            // opened; what is sent to it while it loads is held for it (see flush_events).
            if (definition.label == windows::kPopover) window->load_page();
        }
        if (app && !gtk_window_get_application(window->gtk()))
            gtk_application_add_window(app, window->gtk());
    }
    if (impl_->windows.empty()) return std::unexpected("no window could be created");
    Impl* impl = impl_.get();
    if (!impl->lookup_installed) {
        impl->previous_lookup = windows::set_window_lookup(
            [impl](std::string_view label) -> windows::Window* { return impl->find(label); });
        impl->lookup_installed = true;
    }
    return {};
}

seam::AppHandle& Shell::handle() {
    return *impl_;
}

std::shared_ptr<seam::AppHandle> Shell::shared_handle() {
    return std::shared_ptr<seam::AppHandle>(impl_.get(), [](seam::AppHandle*) {});
}

void Shell::set_state(std::shared_ptr<backend::AppState> state) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->app_state = std::move(state);
}

void Shell::stop_commands() {
    impl_->calls.stop();
}

void Shell::listen(std::string event, std::function<void(const util::Json&)> listener) {
    impl_->page_listeners.emplace(std::move(event), std::move(listener));
}

void Shell::request_exit(int code, bool relaunch) {
    impl_->exit_status = code;
    impl_->relaunch = relaunch;
    if (impl_->quit) impl_->quit();
}

int Shell::exit_code() const {
    return impl_->exit_status;
}
bool Shell::relaunch_requested() const {
    return impl_->relaunch;
}
void Shell::set_quit_function(std::function<void()> quit) {
    impl_->quit = std::move(quit);
}
const context::AppContext& Shell::context() const {
    return impl_->context;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    auto* w = impl_->find(label);
    return w ? w->view() : nullptr;
}

GtkWindow* Shell::gtk_window(std::string_view label) const {
    auto* w = impl_->find(label);
    return w ? w->gtk() : nullptr;
}

std::vector<std::string> Shell::labels() const {
    std::vector<std::string> out;
    for (const auto& w : impl_->windows) out.emplace_back(w->label());
    return out;
}

}  // namespace platform
