// Doubles for the window logic: windows that record what was done to them, a desktop with a
// manual clock, and an application handle that records events and runs posted work on demand.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seam/app_handle.h"
#include "util/json.h"
#include "windows/desktop.h"
#include "windows/window.h"

namespace windows_testing {

using windows::Monitor;
using windows::PhysicalPosition;
using windows::PhysicalSize;
using windows::Rgba;

// Setters write the public fields and the getters answer from them. A test can therefore arrange
// any state by plain assignment, which leaves no entry in the log, and then compare the log with
// exactly the calls the code under test made.
class FakeWindow final : public windows::Window {
  public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    std::string_view label() const override { return label_; }
    bool is_visible() const override { return visible; }
    bool is_focused() const override { return focused; }
    void show() override {
        visible = true;
        log.push_back("show");
    }
    // Focus goes together with visibility, whereas show leaves focus alone, so showing and
    // focusing appear as two separate log entries.
    void hide() override {
        visible = false;
        focused = false;
        log.push_back("hide");
    }
    void set_focus() override {
        focused = true;
        log.push_back("focus");
    }
    void center() override {
        position = centered_at;
        log.push_back("center");
    }
    // Only the request is kept: outer, inner and pending stay as they were. A test in which the
    // frame must really change size assigns those fields itself.
    void set_size(std::uint32_t width, std::uint32_t height) override {
        logical_size = {width, height};
        log.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_position(PhysicalPosition p) override {
        position = p;
        log.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    // While an error text is set the read fails with it, and position keeps its value. Resetting
    // the optional makes the read succeed again.
    std::expected<PhysicalPosition, std::string> outer_position() const override {
        if (position_error) return std::unexpected(*position_error);
        return position;
    }
    // One error field serves both the outer and the inner size, so a test cannot make just one of
    // them fail.
    std::expected<PhysicalSize, std::string> outer_size() const override {
        if (size_error) return std::unexpected(*size_error);
        return outer;
    }
    std::expected<PhysicalSize, std::string> inner_size() const override {
        if (size_error) return std::unexpected(*size_error);
        return inner;
    }
    std::expected<double, std::string> scale_factor() const override {
        if (scale_error) return std::unexpected(*scale_error);
        return scale;
    }
    std::optional<PhysicalSize> pending_outer_size() const override { return pending; }
    std::expected<std::vector<Monitor>, std::string> available_monitors() const override {
        if (monitors_error) return std::unexpected(*monitors_error);
        return monitors;
    }
    // A refused colour leaves the earlier background in place. Neither colour setter writes to the
    // log, so exact log comparisons are not disturbed by painting.
    bool set_background_color(Rgba color) override {
        if (!background_takes) return false;
        background = color;
        return true;
    }
    bool set_webview_background_color(Rgba color) override {
        webview_background = color;
        return true;
    }

    bool visible = false;
    bool focused = false;
    PhysicalPosition position{};
    // This matches a 480x640 window on the default 1600x900 monitor: (1600-480)/2 = 560 and
    // (900-640)/2 = 130. It is a fixed value and does not follow changes to the monitors or sizes.
    PhysicalPosition centered_at{560, 130};
    // The frame is 28 taller than the content, so a test can tell which of the two heights was
    // used.
    PhysicalSize outer{480, 668};
    PhysicalSize inner{480, 640};
    std::optional<PhysicalSize> pending;  // a size asked for that has not reached the window
    double scale = 1.0;
    std::vector<Monitor> monitors{Monitor{{0, 0}, {1600, 900}, 1.0}};
    std::pair<std::uint32_t, std::uint32_t> logical_size{0, 0};
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
    bool background_takes = true;
    std::optional<std::string> position_error, size_error, scale_error, monitors_error;
    std::vector<std::string> log;

  private:
    std::string label_;
};

// Timers run only when the test advances the clock.
class FakeDesktop final : public windows::Desktop {
  public:
    void set_activation_policy(windows::ActivationPolicy p) override { policies.push_back(p); }
    void activate_ignoring_other_apps() override { ++activations; }
    windows::Appearance appearance() override { return current_appearance; }
    windows::TaskId run_after(std::chrono::milliseconds delay,
                              std::function<void()> task) override {
        // Ids start at 1 and grow. The due time is absolute on the fake clock, and even a task
        // with no delay waits for advance.
        const windows::TaskId id = ++next_id;
        timers.emplace(id, Timer{now + delay, std::move(task)});
        return id;
    }
    // Cancelling an id that has already run, or was not handed out, erases nothing.
    void cancel(windows::TaskId id) override { timers.erase(id); }
    void exit(int code) override { exit_codes.push_back(code); }

    // Runs, in due order, every timer due by `now + by`; answers how many ran.
    int advance(std::chrono::milliseconds by) {
        // The clock jumps the whole way before a task runs. A task that schedules another 100ms
        // timer during advance(1s) gets one due 100ms after the new time, so it stays for a later
        // call.
        now += by;
        int ran = 0;
        for (;;) {
            auto due = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                // The strict comparison keeps the first match among equal due times. The map is
                // ordered by id, so such timers run in the order they were scheduled.
                if (it->second.at <= now && (due == timers.end() || it->second.at < due->second.at))
                    due = it;
            }
            if (due == timers.end()) return ran;
            // The task is moved out and its entry erased before it runs, because it may itself add
            // or cancel timers. The search then starts afresh, so no iterator is held across the
            // call.
            auto task = std::move(due->second.task);
            timers.erase(due);
            task();
            ++ran;
        }
    }

    // An empty answer means that no policy was set at all, which differs from having been set to
    // Accessory.
    [[nodiscard]] std::optional<windows::ActivationPolicy> policy() const {
        if (policies.empty()) return std::nullopt;
        return policies.back();
    }

    windows::Appearance current_appearance = windows::Appearance::Light;
    std::vector<windows::ActivationPolicy> policies;
    int activations = 0;
    std::vector<int> exit_codes;

  private:
    struct Timer {
        std::chrono::milliseconds at;
        std::function<void()> task;
    };
    std::chrono::milliseconds now{0};
    windows::TaskId next_id = 0;
    std::map<windows::TaskId, Timer> timers;
};

class RecordingApp final : public seam::AppHandle {
  public:
    void emit(std::string_view event, const util::Json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    void post_to_main(std::function<void()> work) override { posted.push_back(std::move(work)); }
    void notify(std::string_view body) override { notices.emplace_back(body); }
    // Only the body is kept. The action's callback is dropped, so it cannot be triggered through
    // this double.
    void notify_with_action(std::string body, std::string, std::function<void()>) override {
        notices.push_back(std::move(body));
    }
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }

    void run_posted() {
        // The queue is taken out first because work may post more work. That lands in the emptied
        // member and waits for the next run_posted, instead of growing the vector being walked.
        auto work = std::move(posted);
        posted.clear();
        for (auto& w : work) w();
    }

    std::vector<std::pair<std::string, util::Json>> events;
    std::vector<std::function<void()>> posted;
    std::vector<std::string> notices;
};

// The four windows (or some of them) installed as the program's, with a fake desktop.
class FakeShell {
  public:
    explicit FakeShell(std::vector<std::string> labels = {"popover", "log", "settings", "ports"}) {
        for (auto& label : labels) windows_.emplace(label, std::make_unique<FakeWindow>(label));
        // A label that was not passed to the constructor answers null, which is how tests act out
        // a missing window. The lambda holds this object's address.
        windows::set_window_lookup([this](std::string_view label) -> windows::Window* {
            auto it = windows_.find(std::string(label));
            return it == windows_.end() ? nullptr : it->second.get();
        });
        windows::install_desktop(desktop_);
    }
    // The hooks are global and outlive a test, so they are cleared here. Otherwise the lookup
    // would keep pointing at destroyed windows.
    ~FakeShell() {
        windows::set_window_lookup(nullptr);
        windows::set_window_event_handler(nullptr);
        windows::install_desktop(nullptr);
    }
    // A copy would not be the object the installed lookup points to, and its destructor would
    // clear the hooks while the original was still in use.
    FakeShell(const FakeShell&) = delete;
    FakeShell& operator=(const FakeShell&) = delete;

    // An unknown label throws std::out_of_range rather than answering null.
    FakeWindow& window(const std::string& label) { return *windows_.at(label); }
    FakeDesktop& desktop() { return *desktop_; }

  private:
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
};

}  // namespace windows_testing
