#include "windows/window.h"

#include <utility>

namespace windows {
namespace {

// Both are set and read on the main thread only, so they need no lock.
std::function<Window*(std::string_view)>& lookup_slot() {
    static std::function<Window*(std::string_view)> slot;
    return slot;
}

WindowEventHandler& handler_slot() {
    static WindowEventHandler slot;
    return slot;
}

}  // namespace

Window* find_window(std::string_view label) {
    const auto& lookup = lookup_slot();
    return lookup ? lookup(label) : nullptr;
}

std::function<Window*(std::string_view)> set_window_lookup(
    std::function<Window*(std::string_view)> lookup) {
    return std::exchange(lookup_slot(), std::move(lookup));
}

void set_window_event_handler(WindowEventHandler handler) {
    handler_slot() = std::move(handler);
}

void dispatch_window_event(Window& window, WindowEvent event) {
    if (const auto& handler = handler_slot()) {
        try {
            handler(window, event);
        } catch (...) {
            // Window handling is secondary: its failures are dropped.
        }
        return;
    }
    if (event == WindowEvent::CloseRequested) window.hide();
}

}  // namespace windows
