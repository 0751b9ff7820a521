/*
 * Shows an auxiliary window and tells its page what to display. Each command finds its window by
 * label, brings it up, emits its event and last brings the activation state in line. Settings and
 * ports share one path, which schedules a second emit and reports a missing window as an error;
 * the log window has its own, which emits once.
 */
#include "windows/auxiliary.h"

#include <chrono>

#include "seam/app_handle.h"
#include "util/json.h"
#include "windows/activation.h"
#include "windows/appearance.h"
#include "windows/desktop.h"
#include "windows/window.h"

namespace windows {
namespace {

using namespace std::chrono_literals;

void bring_up(Window& window) {
    // The colour is set before the window is shown, so that it does not come up in a stale one.
    sync_window_background(window);
    window.show();
    window.set_focus();
}

// The page of a window shown for the first time may not listen yet when the first event comes.
void emit_now_and_again(seam::AppHandle& app, std::string event, util::Json payload) {
    // This emit has to come before the timer is set, because the task below takes `event` and
    // `payload` over by move.
    app.emit(event, payload);
    desktop().run_after(100ms, [&app, event = std::move(event), payload = std::move(payload)] {
        app.emit(event, payload);
    });
}

[[nodiscard]] std::expected<void, std::string> show_with_event(seam::AppHandle& app,
                                                               std::string_view label,
                                                               std::string_view missing,
                                                               std::string event,
                                                               util::Json payload) {
    Window* window = find_window(label);
    if (!window) return std::unexpected(std::string(missing));
    bring_up(*window);
    emit_now_and_again(app, std::move(event), std::move(payload));
    // Must follow the show, since it reads which windows are visible.
    sync_app_visibility_chrome(app);
    return {};
}

}  // namespace

std::expected<void, std::string> show_log_window(seam::AppHandle& app, const std::string& app_id,
                                                 const std::string& mode) {
    Window* window = find_window(kLog);
    if (!window) return {};
    bring_up(*window);
    util::Json payload = util::Json::object();
    payload["appId"] = app_id;
    payload["mode"] = mode;
    app.emit("open-log", payload);
    sync_app_visibility_chrome(app);
    return {};
}

std::expected<void, std::string> show_settings_window(seam::AppHandle& app,
                                                      const std::optional<std::string>& app_id) {
    util::Json payload = util::Json::object();
    // The key is present even without an id, so the page receives an explicit null.
    payload["appId"] = app_id ? util::Json(*app_id) : util::Json(nullptr);
    return show_with_event(app, kSettings, "Settings window not found", "open-settings",
                           std::move(payload));
}

std::expected<void, std::string> show_ports_window(seam::AppHandle& app) {
    return show_with_event(app, kPorts, "Ports window not found", "open-ports",
                           util::Json::object());
}

}  // namespace windows
