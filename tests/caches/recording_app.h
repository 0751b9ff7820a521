// An application handle that records what the backend sends to the windows and the desktop, and
// lets a test wait for an event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/app_state.h"
#include "seam/app_handle.h"
#include "util/json.h"

namespace testing_support {

class RecordingApp final : public seam::AppHandle {
  public:
    struct Event {
        std::string name;
        util::Json payload;
    };
    struct Notice {
        std::string body;
        std::string action;  // empty for a plain notification
        std::function<void()> on_action;
    };

    explicit RecordingApp(std::shared_ptr<backend::AppState> state = backend::make_app_state())
        : state_(std::move(state)) {}

    void emit(std::string_view event, const util::Json& payload) override {
        // Notified under the lock: a waiting test may destroy this handle as soon as it wakes.
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
        changed_.notify_all();
    }
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view body) override {
        std::lock_guard lock(mutex_);
        notices_.push_back({std::string(body), {}, {}});
    }
    void notify_with_action(std::string body, std::string action_label,
                            std::function<void()> on_action) override {
        std::lock_guard lock(mutex_);
        notices_.push_back({std::move(body), std::move(action_label), std::move(on_action)});
    }
    bool popover_focused_and_visible() override { return popover_front_; }
    std::shared_ptr<backend::AppState> state() override { return state_; }

    void set_popover_front(bool front) { popover_front_ = front; }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

    // Waits until at least `count` events of that name have arrived.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_)
                if (e.name == name) ++n;
            return n >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Notice> notices_;
    bool popover_front_ = false;
    std::shared_ptr<backend::AppState> state_;
};

}  // namespace testing_support
