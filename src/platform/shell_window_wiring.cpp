// Building a shell window and answering its toolkit signals: where a view gets its bridge script
// and secret, and where the page is held to the program's own documents. Apart from the Window
// operations (shell_window.cpp), which the backend drives, because this side is driven by GTK
// and WebKit.
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/bridge_script.h"
#include "platform/shell_impl.h"
#include "platform/shell_timeline.h"
#include "windows/tray_menu.h"
#include "windows/window.h"

namespace platform {

namespace {

// Builds each window around a WebKit view and turns GTK and WebKit signals into backend events,
// page messages and policy answers. The constructor makes the secret, puts it in a script limited
// to allowed documents, creates view and window, and connects the handlers, which get the
// ShellWindow as their data pointer. The page is not loaded then: the first show leads through
// on_shown to load_page. The destructor disconnects the handlers before it destroys the widgets.
// The secret is 32 random bytes written as 64 hex digits, and a failing random source throws, so
// no window is built without one.
std::string random_secret() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it
        // stopped. An interrupted call is repeated; any other failure ends in the throw.
        auto got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            throw std::runtime_error("no secure random source for the bridge secret");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // Nothing is hidden here; that is left to whoever handles CloseRequested. The TRUE below stops
    // GTK's default, which would destroy the window while its ShellWindow still points to it.
    windows::dispatch_window_event(*window, windows::WindowEvent::CloseRequested);
    return TRUE;  // the program's windows are never closed by the user: they hide
}

// GTK sends configure events for moves and resizes alike, so the last geometry is compared to tell
// them apart. Returning FALSE lets GTK do its own handling.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    bool moved = event->x != window->last_x || event->y != window->last_y;
    bool resized = event->width != window->last_width || event->height != window->last_height;
    // A negative last_width means no configure has been seen. The first one reports a resize but
    // no move, since there was no earlier position to move from. This must be read before the
    // fields are overwritten.
    bool first = window->last_width < 0;
    window->last_x = event->x;
    window->last_y = event->y;
    window->last_width = event->width;
    window->last_height = event->height;
    if (moved && !first) windows::dispatch_window_event(*window, windows::WindowEvent::Moved);
    if (resized) {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->gtk()));
        int w = 0, h = 0;
        gtk_window_get_size(window->gtk(), &w, &h);
        // The page gets physical pixels: a content width of 800 at scale 2 is sent as 1600.
        // resized_to gets the event's logical size, which it compares with the requested one.
        emit_to_view(*window, "shell:window-resized",
                     util::Json{{"width", w * scale}, {"height", h * scale}});
        window->resized_to(event->width, event->height);
    }
    return FALSE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // The mirror is refreshed before the event is dispatched, so backend handlers run after it has
    // caught up. on_shown and on_hidden keep the same order.
    window->shell().refresh_popover_mirror();
    windows::dispatch_window_event(*window, windows::WindowEvent::FocusChanged);
}

void on_shown(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    mark_start_step(std::string(window->label()) + " shown");
    // A window's page loads at its first show (the popover's at start).
    window->load_page();
    window->shell().refresh_popover_mirror();
    windows::dispatch_window_event(*window, windows::WindowEvent::Shown);
}

void on_hidden(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->shell().refresh_popover_mirror();
    windows::dispatch_window_event(*window, windows::WindowEvent::Hidden);
}

// A desktop without a tray host offers no other way out: Ctrl+Q in any window ends the program
// as the tray's "Quit" does.
gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    windows::handle_menu_event(static_cast<ShellWindow*>(data)->shell(), "quit");
    return TRUE;
}

// Hands a page's call to on_page_message and makes sure a thrown error still reaches the page as a
// rejection. The reply is shared, so a handler can keep it and answer after this returns; TRUE
// tells WebKit the reply is taken care of.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
    // An exception must not unwind through GLib's C frames, so both kinds are caught here.
    try {
        on_page_message(window->shell(), *window, value, answer);
    } catch (const std::exception& e) {
        answer->reject(e.what());
    } catch (...) {
        answer->reject("the call failed");
    }
    return TRUE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. New windows are
// refused whatever the options say; other navigation is restricted only when
// refuse_foreign_navigation is set.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Response decisions are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (!window->shell().options.refuse_foreign_navigation) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view target = uri ? uri : "";
    // The two about: addresses are what empty and inline frames load, and they are compared whole,
    // so "about:blank#x" does not pass by this test. A null URI is judged as an empty string.
    if (window->shell().is_own_page(target) || target == "about:blank" || target == "about:srcdoc")
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        mark_start_step(std::string(window->label()) + " page committed");
    if (event == WEBKIT_LOAD_FINISHED)
        mark_start_step(std::string(window->label()) + " page loaded");
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // The new web process starts without the old page's state, so the backend is told that the
    // page is loading again before the reload begins. load_page would not help here, because it
    // acts once per window.
    window->shell().events.page_loading(window->label());
    webkit_web_view_reload(view);
}

// A list of what stays: any stock action not named here, and any custom item, is removed from the
// menu.
bool is_edit_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            return true;
        default:
            return false;
    }
}

// The browser's own menu (back, forward, reload ...) would let a click throw the page's state
// away; only a text field keeps its editing items.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
    // TRUE suppresses the menu altogether, which is the answer for anything but an editable field.
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    // Items are removed during the walk, so it runs over a copy of the list; the menu's own list
    // would change under the iterator.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool previous_kept_separator = true;  // no separator at the top
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(it->data);
        bool separator = webkit_context_menu_item_is_separator(item);
        // A separator stays only if the last kept item was not one. Back, separator, Cut, Copy,
        // separator, Reload, separator becomes Cut, Copy, separator: dropped items do not touch
        // the flag, so the gap left by Reload does not produce two separators in a row.
        bool keep = separator ? !previous_kept_separator
                              : is_edit_action(webkit_context_menu_item_get_stock_action(item));
        if (keep)
            previous_kept_separator = separator;
        else
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    guint left = webkit_context_menu_get_n_items(menu);
    // The walk can leave one separator at the end, as in that example, and it is taken off here. A
    // menu left with no items is then suppressed.
    if (left > 0) {
        auto* last = webkit_context_menu_get_item_at_position(menu, left - 1);
        if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The development server's documents as a user-content pattern. The patterns cannot name a
// port; the script itself checks the development origin.
std::string dev_documents_pattern(const std::string& dev_origin) {
    if (dev_origin.empty()) return {};
    auto scheme_end = dev_origin.find("://");
    auto host = dev_origin.substr(scheme_end + 3);
    auto colon = host.rfind(':');
    auto bracket = host.find(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host.resize(colon);
    }
    return dev_origin.substr(0, scheme_end + 3) + host + "/*";
}

void configure_view(WebKitWebView* view, const context::WindowDefinition& d, ShellWindow* window) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The page is a small, flat UI: painted on the CPU it shows sooner after start and its web
    // process needs about a third less memory than with a GL compositor (a software one where
    // there is no GPU, as under Xvfb), and no graphics driver can leave the view blank.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript(settings, d.javascript);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(view, "create", G_CALLBACK(on_create), window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    // This handler needs no window, so it gets null as its data.
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

void configure_window(GtkWindow* window, GtkWidget* view, const context::WindowDefinition& d,
                      const std::string& role) {
    gtk_window_set_title(window, d.title.c_str());
    // The default size applies to the first show and yields to later resizes, so it does not pin a
    // resizable window.
    gtk_window_set_default_size(window, static_cast<int>(d.width), static_cast<int>(d.height));
    gtk_window_set_resizable(window, d.resizable);
    if (!d.resizable) {
        // A window that cannot be resized takes its child's size request, not its default size.
        gtk_widget_set_size_request(view, static_cast<int>(d.width), static_cast<int>(d.height));
    }
    gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, d.skip_taskbar);
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    gtk_window_set_keep_above(window, d.always_on_top);
    // A window with d.focus false does not take the focus when it appears, but it can still
    // receive it later, by a click for instance.
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, d.focus);
    gtk_window_set_role(window, role.c_str());
}

void connect_window_signals(GtkWindow* gtk, ShellWindow* window) {
    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), window);
    g_signal_connect(gtk, "configure-event", G_CALLBACK(on_configure), window);
    g_signal_connect(gtk, "notify::is-active", G_CALLBACK(on_active_changed), window);
    g_signal_connect(gtk, "show", G_CALLBACK(on_shown), window);
    g_signal_connect(gtk, "hide", G_CALLBACK(on_hidden), window);
    // Accelerators come before the focused widget: the page never sees this key.
    GtkAccelGroup* keys = gtk_accel_group_new();
    // The closure borrows the window pointer and has no destroy notify, so it does not keep the
    // ShellWindow alive.
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_quit_key), window, nullptr));
    // The window takes its own reference to the group, so the local one is released right after.
    gtk_window_add_accel_group(gtk, keys);
    g_object_unref(keys);
}

}  // namespace

// The documents of the program's own page, for the views' user script and style sheets.
constexpr const char* kOwnPagePattern = "orvel://localhost/*";

// The order of steps matters: the script needs label_ and secret_, the view needs content_, the
// window needs the view, and the colours need css_ and view_.
ShellWindow::ShellWindow(Shell::Impl& shell, const context::WindowDefinition& d)
    : shell_(shell), label_(d.label), secret_(random_secret()), resizable_(d.resizable) {
    content_ = webkit_user_content_manager_new();
    auto dev_origin = url_origin(shell.options.dev_server_url);
    auto script_text = bridge_script(label_, secret_, dev_origin);
    // Only documents of the program's own page get the bridge (and with it the view's secret).
    dev_pattern_ = dev_documents_pattern(dev_origin);
    auto allow = allowed_documents();
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // the top-frame limit keeps it out of embedded frames.
    WebKitUserScript* script =
        webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                           nullptr);
    // The signal's detail is the handler's name, so it has to match the name registered just above
    // or no message arrives.
    g_signal_connect(content_, "script-message-with-reply-received::orvel", G_CALLBACK(on_message),
                     this);

    // The first window's view is created on the shell's web context; later ones are related to it,
    // which gives them the same context and lets them share its web process.
    WebKitWebView* related = shell.windows.empty() ? nullptr : shell.windows.front()->view();
    if (related) {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                             "user-content-manager", content_, nullptr));
    }
    // New widgets carry a floating reference. Sinking it makes this object an owner, so the view
    // outlives its removal from the window until the destructor drops it; window_ is treated the
    // same way.
    g_object_ref_sink(view_);
    configure_view(view_, d, this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    configure_window(window_, GTK_WIDGET(view_), d, label_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Showing the window does not show its child, so the view is made visible once here.
    gtk_widget_show(GTK_WIDGET(view_));

    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    set_background_color({d.background.r, d.background.g, d.background.b, d.background.a});
    set_webview_background_color({d.background.r, d.background.g, d.background.b, d.background.a});

    // Connected last, so the window's handlers find view_, window_ and css_ already set.
    connect_window_signals(window_, this);
}

std::array<const char*, 3> ShellWindow::allowed_documents() const {
    // WebKit expects a list that ends in null. Without a development pattern the second entry is
    // already null and ends the list early.
    return {kOwnPagePattern, dev_pattern_.empty() ? nullptr : dev_pattern_.c_str(), nullptr};
}

ShellWindow::~ShellWindow() {
    // Destroying a visible window emits "hide", which would call on_hidden on an object being torn
    // down, so the handlers go first.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    // GTK keeps its own reference to a toplevel, so an unref alone would not close it. Destroying
    // it releases that one, and the calls below drop the references taken in the constructor.
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(css_);
}

void ShellWindow::load_page() {
    // on_shown calls this at every show; the flag makes later shows keep the page and its state.
    if (page_requested_) return;
    page_requested_ = true;
    mark_start_step(label_ + " page requested");
    // The backend hears of the load before it starts, so this notice comes ahead of any message
    // from the new page.
    shell_.events.page_loading(label_);
    std::string url = shell_.options.dev_server_url.empty()
                          ? std::string(kPageOrigin) + "/" + "index.html"
                          : shell_.options.dev_server_url;
    webkit_web_view_load_uri(view_, url.c_str());
}

}  // namespace platform
