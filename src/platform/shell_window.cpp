// The windows::Window operations on a GTK window. GTK 3 works in application (logical) pixels;
// the backend's positions and read sizes are physical, so they are scaled here.
#include <fmt/format.h>

#include <cmath>

#include "platform/shell_impl.h"

namespace platform {
namespace {

// Carries out the backend's window operations on GTK and reads the window's geometry back.
// Positions and read sizes are multiplied by a whole-number scale of at least 1, while set_size
// takes logical pixels. A resize takes effect later, so set_size records what it asked for,
// pending_outer_size predicts the outer size from that, and resized_to drops the record once a
// matching configure arrives. Reads work on hidden windows too, by falling back to what GTK
// remembers.
int scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// Tries the monitor under the window, then the primary one, then the first in the list. A window
// not yet realized has no GdkWindow and starts at the second choice; null comes back when the
// display has no monitor at all.
GdkMonitor* monitor_of(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

}  // namespace

bool ShellWindow::is_visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool ShellWindow::is_focused() const {
    return gtk_window_is_active(window_);
}

// The "show" signal runs on_shown before this returns, so the first show also requests the page.
// On a window already visible GTK does nothing and no signal follows.
void ShellWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}

void ShellWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

// Presenting also shows a hidden window and restores a minimized one. No input event is at hand
// here, hence GDK_CURRENT_TIME.
void ShellWindow::set_focus() {
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void ShellWindow::center() {
    GdkMonitor* monitor = monitor_of(window_);
    if (!monitor) {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // The monitor's origin is added because all monitors share one coordinate space: an 800x600
    // window on a 1920x1080 monitor at (1920, 0) goes to (2480, 240). A window larger than the
    // monitor gets offset 0, which keeps its top left corner on screen.
    gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
}

void ShellWindow::set_size(std::uint32_t width, std::uint32_t height) {
    // The clamp comes before the cast, so 4,000,000,000 turns into 32767 and not a negative int.
    // Zero is raised to 1 below, since GTK wants positive sizes.
    int w = static_cast<int>(std::min<std::uint32_t>(width, 32767));
    int h = static_cast<int>(std::min<std::uint32_t>(height, 32767));
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(window_, std::max(1, w), std::max(1, h));
    // GTK sends the new size to X at its next layout, and the window manager applies it later
    // still; until a configure shows it, reads answer the old size.
    requested_size_ = std::pair{std::max(1, w), std::max(1, h)};
}

// Gives the outer size the window will have once the last set_size is applied, or nullopt when
// nothing is pending or the current size cannot be read.
std::optional<windows::PhysicalSize> ShellWindow::pending_outer_size() const {
    if (!requested_size_) return std::nullopt;
    auto outer = outer_size();
    auto inner = inner_size();
    if (!outer || !inner) return std::nullopt;
    const auto scale = static_cast<std::uint32_t>(scale_of(window_));
    // At scale 2 a request for 900x700 is 1800x1400 physical. With inner 1600x1200 and outer
    // 1620x1250 the frame adds 20 and 50, so the answer is 1820x1450. The std::min below keeps the
    // unsigned subtraction from wrapping if inner exceeds outer.
    const windows::PhysicalSize asked{static_cast<std::uint32_t>(requested_size_->first) * scale,
                                      static_cast<std::uint32_t>(requested_size_->second) * scale};
    if (asked == *inner) return std::nullopt;
    // The frame around the content keeps its thickness.
    return windows::PhysicalSize{
        asked.width + (outer->width - std::min(outer->width, inner->width)),
        asked.height + (outer->height - std::min(outer->height, inner->height))};
}

void ShellWindow::resized_to(int width, int height) {
    // Sizes are logical on both sides. The request is cleared before the event goes out, so a
    // Resized handler no longer finds it pending; a configure with some other size leaves it in
    // place.
    if (requested_size_ && *requested_size_ == std::pair{width, height}) requested_size_.reset();
    windows::dispatch_window_event(*this, windows::WindowEvent::Resized);
}

void ShellWindow::set_position(windows::PhysicalPosition position) {
    int scale = scale_of(window_);
    // Integer division drops the remainder: 101 at scale 2 is placed at 50, which reads back as
    // 100.
    gtk_window_move(window_, position.x / scale, position.y / scale);
}

std::expected<windows::PhysicalPosition, std::string> ShellWindow::outer_position() const {
    int scale = scale_of(window_);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return windows::PhysicalPosition{frame.x * scale, frame.y * scale};
    }
    // Hidden: the window manager's last placement is what the next show restores.
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return windows::PhysicalPosition{x * scale, y * scale};
}

// Includes the window manager's frame while the window is visible. When it is hidden or the frame
// is empty this equals inner_size, and pending_outer_size then adds no frame.
std::expected<windows::PhysicalSize, std::string> ShellWindow::outer_size() const {
    int scale = scale_of(window_);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        if (frame.width > 0 && frame.height > 0) {
            return windows::PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                                         static_cast<std::uint32_t>(frame.height * scale)};
        }
    }
    return inner_size();
}

std::expected<windows::PhysicalSize, std::string> ShellWindow::inner_size() const {
    int scale = scale_of(window_);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    if (width <= 0 || height <= 0) return std::unexpected("the window has no size yet");
    return windows::PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                 static_cast<std::uint32_t>(height * scale)};
}

std::expected<double, std::string> ShellWindow::scale_factor() const {
    return static_cast<double>(scale_of(window_));
}

std::expected<std::vector<windows::Monitor>, std::string> ShellWindow::available_monitors() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return std::unexpected("no display");
    std::vector<windows::Monitor> out;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // Each monitor is converted with its own scale: 1920x1080 at x = 1920 with scale 2 is
        // reported as 3840x2160 at x = 3840.
        int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back({{area.x * scale, area.y * scale},
                       {static_cast<std::uint32_t>(std::max(0, area.width) * scale),
                        static_cast<std::uint32_t>(std::max(0, area.height) * scale)},
                       static_cast<double>(scale)});
    }
    return out;
}

bool ShellWindow::set_background_color(windows::Rgba color) {
    // CSS takes colour channels as 0 to 255 but alpha as 0 to 1, so alpha 128 is written as
    // 0.5020. Loading replaces the provider's previous rule, so one provider serves every change.
    auto css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", color.r,
                           color.g, color.b, color.a / 255.0);
    GError* error = nullptr;
    gtk_css_provider_load_from_data(css_, css.c_str(), static_cast<gssize>(css.size()), &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;
}

bool ShellWindow::set_webview_background_color(windows::Rgba color) {
    GdkRGBA rgba{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return true;
}

void ShellWindow::toggle_maximize() {
    // The window manager could otherwise enlarge a window whose content is held to a fixed size.
    if (!resizable_) return;
    if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
    else
        gtk_window_maximize(window_);
}

void ShellWindow::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // The drag needs the pointer's position on the root window, and no button event is passed in,
    // so the device is asked. Button 1 is taken to be the one held.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace platform
