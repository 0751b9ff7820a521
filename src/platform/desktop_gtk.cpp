#include "platform/desktop_gtk.h"

#include <gtk/gtk.h>

#include <map>

#include "platform/appearance.h"
#include "platform/shell.h"
#include "windows/window.h"

namespace platform {
namespace {

class GtkDesktop final : public windows::Desktop {
  public:
    explicit GtkDesktop(Shell& shell) : shell_(shell) {}

    // Linux has no Dock or application menu bar to switch; the state is kept so that turning
    // regular presents the first visible window, as activating an application would.
    void set_activation_policy(windows::ActivationPolicy policy) override {
        if (policy == windows::ActivationPolicy::Regular &&
            policy_ != windows::ActivationPolicy::Regular)
            turned_regular_ = true;
        if (policy != windows::ActivationPolicy::Regular) turned_regular_ = false;
        policy_ = policy;
    }

    // Only the turn to regular presents a window: a later activation (a second window shown
    // while the popover is up) must not raise the popover above the window just shown.
    void activate_ignoring_other_apps() override {
        if (policy_ != windows::ActivationPolicy::Regular || !turned_regular_) return;
        if (!g_main_context_is_owner(g_main_context_default())) return;
        turned_regular_ = false;
        for (auto label : windows::kWindowOrder) {
            GtkWindow* window = shell_.gtk_window(label);
            if (window && gtk_widget_get_visible(GTK_WIDGET(window))) {
                gtk_window_present_with_time(window, GDK_CURRENT_TIME);
                return;
            }
        }
    }

    windows::Appearance appearance() override { return current_appearance(); }

    windows::TaskId run_after(std::chrono::milliseconds delay,
                              std::function<void()> task) override {
        windows::TaskId id = ++next_id_;
        auto* call = new Pending{this, id, std::move(task)};
        guint source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Pending*>(data);
                call->desktop->sources_.erase(call->id);
                try {
                    call->task();
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<Pending*>(data); });
        sources_[id] = source;
        return id;
    }

    void cancel(windows::TaskId task) override {
        auto it = sources_.find(task);
        if (it == sources_.end()) return;
        g_source_remove(it->second);
        sources_.erase(it);
    }

    void exit(int code) override { shell_.request_exit(code); }

  private:
    struct Pending {
        GtkDesktop* desktop;
        windows::TaskId id;
        std::function<void()> task;
    };

    Shell& shell_;
    windows::ActivationPolicy policy_ = windows::ActivationPolicy::Accessory;
    bool turned_regular_ = false;
    windows::TaskId next_id_ = 0;
    std::map<windows::TaskId, guint> sources_;
};

}  // namespace

std::shared_ptr<windows::Desktop> make_gtk_desktop(Shell& shell) {
    return std::make_shared<GtkDesktop>(shell);
}

}  // namespace platform
