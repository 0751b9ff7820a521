/*
 * Decides between the light and the dark appearance and paints windows to match. The two deciding
 * functions work from their arguments: one maps the portal's number, the other looks for a sign of
 * dark in the toolkit's settings and answers light when it finds none. Painting does not call them
 * but asks the current desktop for its appearance.
 */
#include "windows/appearance.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace windows {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char may hold.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<Appearance> appearance_from_color_scheme(std::uint32_t scheme) {
    if (scheme == 1) return Appearance::Dark;
    if (scheme == 2) return Appearance::Light;
    return std::nullopt;
}

Appearance appearance_from_toolkit(bool prefer_dark_theme, std::string_view theme_name,
                                   std::string_view gtk_theme_env) {
    if (prefer_dark_theme) return Appearance::Dark;
    if (ascii_lower(theme_name).ends_with("-dark")) return Appearance::Dark;
    // GTK_THEME=Name:variant overrides the theme and its variant for this process.
    if (auto colon = gtk_theme_env.rfind(':'); colon != std::string_view::npos) {
        // "Adwaita:dark" leaves "dark" after the last colon; the variant must match as a whole, in
        // any case.
        if (ascii_lower(gtk_theme_env.substr(colon + 1)) == "dark") return Appearance::Dark;
    } else if (ascii_lower(gtk_theme_env).ends_with("-dark")) {
        return Appearance::Dark;
    }
    return Appearance::Light;
}

void sync_window_background(Window& window) {
    const Rgba color = background_color(desktop().appearance());
    if (window.set_background_color(color)) (void)window.set_webview_background_color(color);
}

void sync_all_window_backgrounds() {
    for (auto label : kWindowOrder) {
        if (Window* window = find_window(label)) sync_window_background(*window);
    }
}

}  // namespace windows
