// The four windows as the backend sees them: a plain interface the desktop shell implements
// (platform/) and tests replace with doubles. Every call belongs on the main thread; code on
// another thread posts to it through AppHandle::post_to_main.
//
// Units: positions are physical pixels of the outer frame in desktop coordinates, sizes given to
// `set_size` are logical pixels of the content, sizes read back are physical.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace windows {

inline constexpr std::string_view kPopover = "popover";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kPorts = "ports";

// The order in which every operation over all windows visits them.
inline constexpr std::string_view kWindowOrder[] = {kPopover, kLog, kSettings, kPorts};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// One monitor's full frame (not its work area), physical pixels in desktop coordinates.
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

class Window {
  public:
    virtual ~Window() = default;

    [[nodiscard]] virtual std::string_view label() const = 0;

    [[nodiscard]] virtual bool is_visible() const = 0;
    [[nodiscard]] virtual bool is_focused() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void center() = 0;

    // Logical pixels of the content area.
    virtual void set_size(std::uint32_t width, std::uint32_t height) = 0;
    // Physical pixels, outer top-left corner.
    virtual void set_position(PhysicalPosition position) = 0;

    [[nodiscard]] virtual std::expected<PhysicalPosition, std::string> outer_position() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, std::string> outer_size() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, std::string> inner_size() const = 0;
    [[nodiscard]] virtual std::expected<double, std::string> scale_factor() const = 0;
    // The outer size the window takes once its last `set_size` has taken effect: the toolkit,
    // the X server and the window manager apply a size some time after it was asked for, and
    // until then `outer_size` answers the old one. None when no size request is outstanding.
    [[nodiscard]] virtual std::optional<PhysicalSize> pending_outer_size() const {
        return std::nullopt;
    }
    [[nodiscard]] virtual std::expected<std::vector<Monitor>, std::string> available_monitors()
        const = 0;

    // The window's own background, then its web view's; each answers whether it took effect.
    virtual bool set_background_color(Rgba color) = 0;
    virtual bool set_webview_background_color(Rgba color) = 0;
};

// The windows the shell created, looked up by label; null when there is none (tests, headless).
[[nodiscard]] Window* find_window(std::string_view label);

// Installed by the shell once it has created its windows; replaces any earlier set and answers
// it, so that a shell made for a while (tests) can put the earlier one back.
std::function<Window*(std::string_view)> set_window_lookup(
    std::function<Window*(std::string_view)> lookup);

// Events of the windows that the program acts on (the rest are not delivered).
enum class WindowEvent {
    CloseRequested,  // the close is always cancelled by the shell; the handler decides the rest
    Moved,
    ThemeChanged,
    FocusChanged,
    Shown,
    Hidden,
    Resized,  // a configure showed the window at a new size
};

using WindowEventHandler = std::function<void(Window&, WindowEvent)>;

// The handler the shell calls on the main thread for every window event above. Until one is
// installed, a close request simply hides the window.
void set_window_event_handler(WindowEventHandler handler);
void dispatch_window_event(Window& window, WindowEvent event);

}  // namespace windows
