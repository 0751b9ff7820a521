// The popover: showing, focusing and hiding it, its first show once the page is ready, and the
// persistence of its position (physical outer top-left corner) and size (logical pixels) in the
// configuration's `ui`. Nothing of the geometry is kept in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"
#include "windows/desktop.h"
#include "windows/window.h"

namespace seam {
class AppHandle;
}

namespace windows::popover {

inline constexpr std::uint32_t kDefaultPanelWidth = 480;
inline constexpr std::uint32_t kDefaultWindowHeight = 640;

// Set by the first attempt to show the popover for the page; never reset.
extern std::atomic<bool> POPOVER_SHOWN_ONCE;

// The pending delayed position save, replaced by every move of the popover.
struct PopoverPositionSave {
    std::mutex lock;  // "position debounce lock"
    std::optional<TaskId> pending;
};

// The slot made managed by the set-up step; null before, so earlier moves are ignored.
void make_position_save_managed();
[[nodiscard]] std::shared_ptr<PopoverPositionSave> managed_position_save();

// Pure geometry -------------------------------------------------------------------------------

// The monitor with the largest overlap (ties: the later monitor) and the position that pulls the
// window's right/bottom edges inside it, then its left/top edges. No monitors: unchanged.
[[nodiscard]] PhysicalPosition clamp_to_monitors(const std::vector<Monitor>& monitors,
                                                 PhysicalPosition position, PhysicalSize outer);
struct LogicalSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const LogicalSize&) const = default;
};
// The size restored from the stored layout: main panel (+ log panel when open) x height.
[[nodiscard]] LogicalSize restored_size(const config::UiSettings& ui);
// Writes the hidden window's logical size into the layout: the height, and the width into the
// log panel's share when it is open (only when wider than the main panel), else the main panel.
void apply_logical_size(config::UiSettings& ui, LogicalSize size);
// physical / scale, halves away from zero, held inside 0..u32 max.
[[nodiscard]] LogicalSize to_logical(PhysicalSize physical, double scale_factor);

// Window operations ---------------------------------------------------------------------------

// Shows (or, when visible, only focuses) or hides the popover. Always succeeds.
void toggle_popover(seam::AppHandle& app, bool show);
void show_popover_window(seam::AppHandle& app, Window& window);
// The first show, once per process, whichever of "ui-ready" and the fallback timer comes first.
void show_popover_when_ui_ready(seam::AppHandle& app);
void restore_popover_window_size(Window& window);
[[nodiscard]] std::expected<void, std::string> save_popover_window_position();
[[nodiscard]] std::expected<void, std::string> save_popover_window_geometry();
[[nodiscard]] PhysicalPosition clamp_window_position_to_screen(const Window& window,
                                                               PhysicalPosition position,
                                                               PhysicalSize outer);
// Saves the position 300 ms after the last of a run of moves.
void schedule_save_popover_window_position(PopoverPositionSave& slot);
// The page's check after resizing the window: pulls it back inside a monitor and stores it.
// A size asked for but not yet in effect is the one clamped with, and checked again by
// `popover_resized` once it is.
[[nodiscard]] std::expected<void, std::string> ensure_popover_on_screen();
// A configure showed the popover at a new size.
void popover_resized(Window& window);

}  // namespace windows::popover
