// Notices go through libnotify on the main loop: action signals are delivered by the loop, and
// libnotify's calls are kept on the one thread that owns it.
#include "platform/notifier.h"

#include <glib.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "seam/notify.h"
#include "util/workers.h"
#include "windows/notice.h"

#ifndef ORVEL_PROJECT_DIR
#define ORVEL_PROJECT_DIR ""
#endif

namespace platform {
namespace {

constexpr const char* kActionKey = "orvel-action";

std::string title() {
    return std::string(seam::kTitle);
}

// Registers the program with the notification server once per process; its answer is ignored
// and a failed registration is not retried.
void ensure_notification_application() {
    static std::once_flag once;
    std::call_once(once, [] { (void)notify_init("orvel-launcher"); });
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

// Installed data: <prefix>/share/orvel-launcher beside <prefix>/bin.
std::optional<std::filesystem::path> resource_dir(const std::optional<std::filesystem::path>& exe) {
    if (!exe) return std::nullopt;
    auto dir = exe->parent_path().parent_path() / "share" / "orvel-launcher";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::string icon_text() {
    const auto exe = executable_path();
    windows::IconBases bases{resource_dir(exe), exe, std::filesystem::path(ORVEL_PROJECT_DIR)};
    auto found = windows::resolve_orvel_icon_path(bases);
    return found ? windows::icon_path_text(*found) : std::string();
}

bool server_has_actions() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* it = caps; it; it = it->next) {
        if (g_strcmp0(static_cast<const char*>(it->data), "actions") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

// Runs `work` on the main loop: at once when already there, else queued.
void on_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A notice is secondary: its failures are dropped.
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

NotifyNotification* new_notice(const std::string& body, const std::string& icon) {
    const std::string heading = title();
    return notify_notification_new(heading.c_str(), body.c_str(),
                                   icon.empty() ? nullptr : icon.c_str());
}

void show_and_forget(NotifyNotification* notice) {
    GError* error = nullptr;
    if (!notify_notification_show(notice, &error) && error) g_error_free(error);
}

// What a pending notice with an action keeps alive until the server closes it.
struct PendingAction {
    std::function<void()> on_action;
    std::atomic<bool> used{false};
};

// The actions' threads, joined when the program ends.
util::Workers& action_workers() {
    static util::Workers workers;
    return workers;
}

void run_off_main(std::function<void()> action) {
    // Without a thread the action is dropped rather than run on the main thread.
    (void)action_workers().spawn([action = std::move(action)](std::stop_token) { action(); });
}

void on_action_pressed(NotifyNotification*, char* action, gpointer data) {
    auto* pending = static_cast<std::shared_ptr<PendingAction>*>(data);
    if (g_strcmp0(action, kActionKey) != 0) return;
    if ((*pending)->used.exchange(true)) return;
    run_off_main(std::move((*pending)->on_action));
}

void on_closed(NotifyNotification* notice, gpointer) {
    g_object_unref(notice);
}

}  // namespace

void send_notice(std::string_view body) {
    ensure_notification_application();
    std::string text(body);
    std::string icon = icon_text();
    on_main([text = std::move(text), icon = std::move(icon)] {
        NotifyNotification* notice = new_notice(text, icon);
        show_and_forget(notice);
        g_object_unref(notice);
    });
}

void send_notice_with_action(std::string body, std::string action_label,
                             std::function<void()> on_action) {
    ensure_notification_application();
    std::string icon = icon_text();
    auto pending = std::make_shared<PendingAction>();
    pending->on_action = std::move(on_action);
    on_main([body = std::move(body), label = std::move(action_label), icon = std::move(icon),
             pending] {
        NotifyNotification* notice = new_notice(body, icon);
        if (server_has_actions()) {
            // A body click is the "default" action; without one, servers such as dunst hand a
            // body click to the only action there is, and a click would stop the app.
            notify_notification_add_action(
                notice, "default", "Dismiss", on_action_pressed,
                new std::shared_ptr<PendingAction>(pending),
                [](gpointer data) { delete static_cast<std::shared_ptr<PendingAction>*>(data); });
            notify_notification_add_action(
                notice, kActionKey, label.c_str(), on_action_pressed,
                new std::shared_ptr<PendingAction>(pending),
                [](gpointer data) { delete static_cast<std::shared_ptr<PendingAction>*>(data); });
            // The reference is dropped when the server reports the notice closed, so the action
            // can still arrive until then.
            g_signal_connect(notice, "closed", G_CALLBACK(on_closed), nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(notice, &error)) {
                if (error) g_error_free(error);
                g_object_unref(notice);
            }
            return;
        }
        show_and_forget(notice);
        g_object_unref(notice);
    });
}

}  // namespace platform
