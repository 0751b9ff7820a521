#include "windows/popover_geometry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "config/store.h"
#include "seam/app_handle.h"
#include "util/try.h"
#include "windows/activation.h"
#include "windows/appearance.h"

namespace windows::popover {

std::atomic<bool> POPOVER_SHOWN_ONCE{false};

namespace {

using namespace std::chrono_literals;

constexpr PhysicalSize kFallbackOuterSize{kDefaultPanelWidth, kDefaultWindowHeight};

std::mutex& managed_lock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<PopoverPositionSave>& managed_slot() {
    static std::shared_ptr<PopoverPositionSave> slot;
    return slot;
}

// The far edge of a span, exact: 64 bits hold every 32-bit start plus length, and stopping at
// the largest 32-bit coordinate instead would leave a window placed near it partly off-screen.
std::int64_t far_edge(std::int32_t start, std::uint32_t length) {
    return std::int64_t{start} + length;
}

std::uint64_t overlap(std::int64_t a_start, std::int64_t a_end, std::int64_t b_start,
                      std::int64_t b_end) {
    const std::int64_t length = std::min(a_end, b_end) - std::max(a_start, b_start);
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

std::int32_t to_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t to_logical_length(std::uint32_t physical, double scale) {
    const double logical = std::round(static_cast<double>(physical) / scale);
    if (!(logical > 0)) return 0;
    if (logical >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(logical);
}

}  // namespace

void make_position_save_managed() {
    std::lock_guard guard(managed_lock());
    if (!managed_slot()) managed_slot() = std::make_shared<PopoverPositionSave>();
}

std::shared_ptr<PopoverPositionSave> managed_position_save() {
    std::lock_guard guard(managed_lock());
    return managed_slot();
}

PhysicalPosition clamp_to_monitors(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                   PhysicalSize outer) {
    if (monitors.empty()) return position;
    const std::int64_t right = far_edge(position.x, outer.width);
    const std::int64_t bottom = far_edge(position.y, outer.height);

    const Monitor* best = nullptr;
    std::uint64_t best_area = 0;
    for (const Monitor& monitor : monitors) {
        const std::int64_t m_right = far_edge(monitor.position.x, monitor.size.width);
        const std::int64_t m_bottom = far_edge(monitor.position.y, monitor.size.height);
        // Each factor is below 2^32, so the product fits in 64 bits.
        const std::uint64_t area = overlap(position.x, right, monitor.position.x, m_right) *
                                   overlap(position.y, bottom, monitor.position.y, m_bottom);
        // ">=": on equal overlaps the later monitor wins, so a window on no monitor lands on the
        // last one.
        if (!best || area >= best_area) {
            best = &monitor;
            best_area = area;
        }
    }
    const std::int64_t m_right = far_edge(best->position.x, best->size.width);
    const std::int64_t m_bottom = far_edge(best->position.y, best->size.height);
    const std::int64_t x = std::max<std::int64_t>(
        position.x + std::min<std::int64_t>(0, m_right - right), best->position.x);
    const std::int64_t y = std::max<std::int64_t>(
        position.y + std::min<std::int64_t>(0, m_bottom - bottom), best->position.y);
    return {to_i32(x), to_i32(y)};
}

LogicalSize restored_size(const config::UiSettings& ui) {
    std::uint32_t width = ui.main_panel_width.value_or(kDefaultPanelWidth);
    if (ui.log_panel_open == true)
        width = saturating_add(width, ui.log_panel_width.value_or(kDefaultPanelWidth));
    return {width, ui.window_height.value_or(kDefaultWindowHeight)};
}

void apply_logical_size(config::UiSettings& ui, LogicalSize size) {
    ui.window_height = size.height;
    if (ui.log_panel_open == true) {
        const std::uint32_t main = ui.main_panel_width.value_or(kDefaultPanelWidth);
        if (size.width > main) ui.log_panel_width = size.width - main;
    } else {
        ui.main_panel_width = size.width;
    }
}

LogicalSize to_logical(PhysicalSize physical, double scale_factor) {
    // A scale the toolkit cannot have meant is read as 1 rather than dividing by it.
    const double scale = std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
    return {to_logical_length(physical.width, scale), to_logical_length(physical.height, scale)};
}

PhysicalPosition clamp_window_position_to_screen(const Window& window, PhysicalPosition position,
                                                 PhysicalSize outer) {
    auto monitors = window.available_monitors();
    if (!monitors) return position;
    return clamp_to_monitors(*monitors, position, outer);
}

void restore_popover_window_size(Window& window) {
    const auto config = config::load_config();
    const LogicalSize size = restored_size(config.ui);
    window.set_size(size.width, size.height);
}

namespace {

[[nodiscard]] std::expected<Window*, std::string> popover_window() {
    if (Window* window = find_window(kPopover)) return window;
    return std::unexpected(std::string("Popover window not found"));
}

}  // namespace

std::expected<void, std::string> save_popover_window_position() {
    Window* window = TRY(popover_window());
    auto position = window->outer_position();
    if (!position) return std::unexpected("Failed to read window position: " + position.error());
    TRY(config::update_config([&](config::LauncherConfig& config) {
        config.ui.window_x = position->x;
        config.ui.window_y = position->y;
    }));
    return {};
}

std::expected<void, std::string> save_popover_window_geometry() {
    TRY(save_popover_window_position());
    Window* window = TRY(popover_window());
    auto scale = window->scale_factor();
    if (!scale) return std::unexpected("Failed to read scale factor: " + scale.error());
    // The content size, not the frame's: it is what restoring sets, so a hide and show cycle
    // never grows the window by its title bar.
    auto size = window->inner_size();
    if (!size) return std::unexpected("Failed to read window size: " + size.error());
    const LogicalSize logical = to_logical(*size, *scale);
    TRY(config::update_config(
        [&](config::LauncherConfig& config) { apply_logical_size(config.ui, logical); }));
    return {};
}

void show_popover_window(seam::AppHandle& app, Window& window) {
    sync_window_background(window);
    restore_popover_window_size(window);
    const auto config = config::load_config();
    if (config.ui.window_x && config.ui.window_y) {
        const PhysicalPosition stored{*config.ui.window_x, *config.ui.window_y};
        const PhysicalSize outer = window.outer_size().value_or(kFallbackOuterSize);
        const PhysicalPosition clamped = clamp_window_position_to_screen(window, stored, outer);
        window.set_position(clamped);
        if (clamped != stored) (void)save_popover_window_position();
    } else {
        window.center();
        (void)save_popover_window_position();
    }
    window.show();
    window.set_focus();
    sync_app_visibility_chrome(app);
}

void toggle_popover(seam::AppHandle& app, bool show) {
    Window* window = find_window(kPopover);
    if (!window) return;
    if (show) {
        if (window->is_visible()) {
            window->set_focus();
            return;
        }
        show_popover_window(app, *window);
        return;
    }
    (void)save_popover_window_geometry();
    window->hide();
    sync_app_visibility_chrome(app);
}

void show_popover_when_ui_ready(seam::AppHandle& app) {
    if (POPOVER_SHOWN_ONCE.exchange(true)) return;
    if (Window* window = find_window(kPopover)) show_popover_window(app, *window);
}

void schedule_save_popover_window_position(PopoverPositionSave& slot) {
    std::lock_guard guard(slot.lock);
    Desktop& shell = desktop();
    if (slot.pending) shell.cancel(*slot.pending);
    slot.pending = shell.run_after(300ms, [] { (void)save_popover_window_position(); });
}

namespace {

// Set while the popover was kept on screen with a size it did not have yet; the resize that
// brings that size checks again with the size the window really took (a window manager may
// grant another, or move it on its own while applying it).
std::atomic<bool> recheck_after_resize{false};

}  // namespace

std::expected<void, std::string> ensure_popover_on_screen() {
    Window* window = TRY(popover_window());
    auto position = window->outer_position();
    if (!position) return std::unexpected("Failed to read window position: " + position.error());
    auto outer = window->outer_size();
    if (!outer) return std::unexpected("Failed to read window size: " + outer.error());
    // The page asks for this right after resizing: clamping with the size read back would use
    // the old one whenever the new one has not reached the window yet.
    const std::optional<PhysicalSize> pending = window->pending_outer_size();
    recheck_after_resize = pending.has_value();
    const PhysicalPosition clamped =
        clamp_window_position_to_screen(*window, *position, pending.value_or(*outer));
    if (clamped != *position) {
        window->set_position(clamped);
        (void)save_popover_window_position();
    }
    return {};
}

void popover_resized(Window& window) {
    if (window.pending_outer_size()) return;
    if (recheck_after_resize.exchange(false)) (void)ensure_popover_on_screen();
}

}  // namespace windows::popover
