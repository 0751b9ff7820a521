// The tray icon through AppIndicator: the item is exported on the session bus as a
// StatusNotifierItem with a dbusmenu, which the desktop's tray host shows.
#include "platform/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "seam/app_handle.h"
#include "util/fs.h"
#include "windows/tray_menu.h"

namespace platform {
namespace {

// A 36 x 36 full-colour RGBA image: a rounded yellow-to-orange square with darker edges and a
// white pair of code brackets.
constexpr unsigned char kTrayPng[] = {
#include "platform/tray_image.inc"
#include "util/try.h"
};
constexpr const char* kTrayImageName = "tray-color.png";
constexpr const char* kTrayIconName = "orvel-launcher-tray-color";

[[noreturn]] void fail_hard(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The embedded image must decode; a broken build would otherwise show an empty tray slot.
void check_image_decodes() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool ok = loader && gdk_pixbuf_loader_write(loader, kTrayPng, sizeof kTrayPng, &error) &&
              gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
    std::string reason = error ? error->message : "not an image";
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
    if (!ok) fail_hard(std::string(kTrayImageName) + ": " + reason);
}

// The tray host loads the image by name from a theme folder of ours, outside the configuration
// folder: the per-user runtime folder, else the cache folder.
[[nodiscard]] std::expected<std::string, std::string> write_icon_theme_dir() {
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / "orvel-launcher" / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected("cannot create the tray icon folder: " + util::os_error_text(ec));
    TRY(util::write_file_atomic(
        dir / (std::string(kTrayIconName) + ".png"),
        std::string_view(reinterpret_cast<const char*>(kTrayPng), sizeof kTrayPng)));
    return dir.string();
}

class AppIndicatorTray final : public Tray, public std::enable_shared_from_this<AppIndicatorTray> {
  public:
    AppIndicatorTray(seam::AppHandle& app, AppIndicator* indicator, GtkWidget* menu)
        : app_(app), indicator_(indicator), menu_(menu) {}
    ~AppIndicatorTray() override {
        g_object_unref(indicator_);
        g_object_unref(menu_);
    }

    void reassert() override {
        check_image_decodes();
        app_indicator_set_icon_full(indicator_, kTrayIconName,
                                    std::string(windows::kTrayTooltip).c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    seam::AppHandle& app() { return app_; }

  private:
    seam::AppHandle& app_;
    AppIndicator* indicator_;
    GtkWidget* menu_;
};

struct ItemBinding {
    seam::AppHandle* app;
    std::string id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<ItemBinding*>(data);
    try {
        windows::handle_menu_event(*binding->app, binding->id);
    } catch (...) {
        // The popover toggle's answer and failures are dropped.
    }
}

// The look is applied twice more shortly after start-up: some tray hosts miss an item that
// registers while they are still starting.
void schedule_reassert(const std::shared_ptr<AppIndicatorTray>& tray) {
    // Timers of the main loop rather than a thread: the look is applied on the main thread
    // anyway, and nothing is left running when the loop ends.
    for (guint delay_ms : {300u, 1800u}) {
        auto* weak = new std::weak_ptr<AppIndicatorTray>(tray);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, delay_ms,
            [](gpointer data) -> gboolean {
                if (auto alive = static_cast<std::weak_ptr<AppIndicatorTray>*>(data)->lock())
                    alive->reassert();
                return G_SOURCE_REMOVE;
            },
            weak,
            [](gpointer data) { delete static_cast<std::weak_ptr<AppIndicatorTray>*>(data); });
    }
}

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> install_tray(seam::AppHandle& app) {
    // Items are made "quit" first, then "apps", and shown in the menu's order.
    GtkWidget* items[windows::kTrayMenu.size()] = {};
    for (std::size_t i = windows::kTrayMenu.size(); i-- > 0;) {
        const auto& item = windows::kTrayMenu[i];
        items[i] = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        if (!items[i])
            return std::unexpected("failed to build the tray menu item " + std::string(item.id));
        auto* binding = new ItemBinding{&app, std::string(item.id)};
        g_signal_connect_data(
            items[i], "activate", G_CALLBACK(on_item_activated), binding,
            [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
            GConnectFlags(0));
    }
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("failed to build the tray menu"));
    g_object_ref_sink(menu);
    for (GtkWidget* item : items) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }

    check_image_decodes();
    auto theme_dir = write_icon_theme_dir();
    if (!theme_dir) {
        g_object_unref(menu);
        return std::unexpected("failed to build the tray icon: " + theme_dir.error());
    }
    const std::string id(windows::kTrayId);
    AppIndicator* indicator = app_indicator_new_with_path(
        id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_dir->c_str());
    if (!indicator) {
        g_object_unref(menu);
        return std::unexpected(std::string("failed to build the tray icon"));
    }
    const std::string tooltip(windows::kTrayTooltip);
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_icon_full(indicator, kTrayIconName, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Hosts open the menu on a left click; the middle click is the item's own activation.
    app_indicator_set_secondary_activate_target(indicator, items[0]);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    auto tray = std::make_shared<AppIndicatorTray>(app, indicator, menu);
    schedule_reassert(tray);
    return tray;
}

}  // namespace platform
