// The appearance comes from the settings portal when it states a preference, else from the GTK
// settings. A portal preference is written into GtkSettings' dark-variant switch, which is what
// the web views' prefers-color-scheme follows; the user's own value is put back when the portal
// stops stating one.
#include "platform/appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "windows/appearance.h"

namespace platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// Without a portal the bus answers at once; a hung one must not stall the start-up for long.
constexpr int kPortalTimeoutMs = 500;

struct Watch {
    std::function<void()> on_changed;
    std::optional<std::uint32_t> portal_scheme;
    bool user_prefer_dark = false;  // the dark-variant switch as the user's settings have it
    bool writing = false;           // our own write to GtkSettings is under way
    windows::Appearance current = windows::Appearance::Light;
    bool started = false;
};

Watch& watch() {
    static Watch w;
    return w;
}

// Portal values arrive as a variant, and from Read as a variant inside a variant.
std::optional<std::uint32_t> unwrap_scheme(GVariant* value) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    std::optional<std::uint32_t> scheme;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    return scheme;
}

windows::Appearance toolkit_appearance(const Watch& w) {
    GtkSettings* settings = gtk_settings_get_default();
    gchar* theme = nullptr;
    if (settings) g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    const char* env = std::getenv("GTK_THEME");
    auto appearance =
        windows::appearance_from_toolkit(w.user_prefer_dark, theme ? theme : "", env ? env : "");
    g_free(theme);
    return appearance;
}

void write_prefer_dark(Watch& w, bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (bool(now) == dark) return;
    w.writing = true;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    w.writing = false;
}

// Recomputes the appearance, keeps the toolkit in step and reports a change.
void settle(Watch& w, bool report) {
    const auto from_portal =
        w.portal_scheme ? windows::appearance_from_color_scheme(*w.portal_scheme) : std::nullopt;
    if (from_portal) {
        write_prefer_dark(w, *from_portal == windows::Appearance::Dark);
    } else {
        write_prefer_dark(w, w.user_prefer_dark);
    }
    const auto appearance = from_portal ? *from_portal : toolkit_appearance(w);
    const bool changed = appearance != w.current;
    w.current = appearance;
    if (changed && report && w.on_changed) {
        try {
            w.on_changed();
        } catch (...) {
            // Recolouring is secondary.
        }
    }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0) {
        Watch& w = watch();
        w.portal_scheme = unwrap_scheme(value);
        settle(w, true);
    }
    g_variant_unref(value);
}

void on_toolkit_setting(GObject*, GParamSpec* param, gpointer) {
    Watch& w = watch();
    if (w.writing) return;
    if (g_strcmp0(g_param_spec_get_name(param), "gtk-application-prefer-dark-theme") == 0) {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        w.user_prefer_dark = dark;
    }
    settle(w, true);
}

std::optional<std::uint32_t> read_portal_scheme(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
        g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    auto scheme = unwrap_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return scheme;
}

}  // namespace

void start_appearance_watch(std::function<void()> on_changed) {
    Watch& w = watch();
    if (w.started) return;
    w.started = true;
    w.on_changed = std::move(on_changed);

    if (GtkSettings* settings = gtk_settings_get_default()) {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        w.user_prefer_dark = dark;
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(on_toolkit_setting), nullptr);
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_toolkit_setting),
                         nullptr);
    }
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // Any sender: a portal started later (or restarted) is heard as well.
        g_dbus_connection_signal_subscribe(bus, nullptr, kSettingsInterface, "SettingChanged",
                                           kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           on_setting_changed, nullptr, nullptr);
        w.portal_scheme = read_portal_scheme(bus);
        // The connection is kept for the life of the program, for the subscription.
    }
    settle(w, false);
}

windows::Appearance current_appearance() {
    return watch().current;
}

}  // namespace platform
