// Editor events: every step of the editor integration is announced to the windows as one
// "cursor-event"; only those made while answering a hook call are also kept, in a bounded list.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace process {
class ProcessManager;
}

namespace cursor {

struct CursorAgentEvent {
    std::string id;  // a fresh UUID v4 per event
    std::string timestamp;
    std::string kind;
    std::string message;
    std::optional<std::string> app_id;
    std::string status;  // "running", "success", "error" or "received"
    bool operator==(const CursorAgentEvent&) const = default;
};

// {"id", "timestamp", "kind", "message", "appId", "status"}; `appId` null when no app is known.
[[nodiscard]] util::Json to_json(const CursorAgentEvent& event);
[[nodiscard]] util::Json to_json(const std::vector<CursorAgentEvent>& events);

// A list past the limit is cut to the newest `EVENT_STORE_KEEP` at once, so trimming happens once
// every 51 events rather than on each one.
inline constexpr std::size_t EVENT_STORE_LIMIT = 200;
inline constexpr std::size_t EVENT_STORE_KEEP = 150;

struct EventStore {
    std::mutex mutex;
    std::vector<CursorAgentEvent> events;  // oldest first
};

// Shared by the application state and the hook endpoint. The handle outlives the state.
struct CursorState {
    std::shared_ptr<EventStore> events;
    seam::AppHandle& app;
    std::shared_ptr<process::ProcessManager> process_manager;
    // The pipelines started by hook calls and the fix runs they hand on. Last, so that every run
    // has been joined before anything it uses goes.
    util::Workers runs;
};

[[nodiscard]] std::shared_ptr<CursorState> make_cursor_state(
    seam::AppHandle& app, std::shared_ptr<process::ProcessManager> process_manager);

[[nodiscard]] CursorAgentEvent make_event(std::string_view kind, std::string message,
                                          std::optional<std::string> app_id,
                                          std::string_view status);

// Stores the event and broadcasts it with the store's lock held, so listeners see stored events
// in store order. The broadcast only queues (the handle's emit never waits for the main thread),
// so the main thread's read of the store is never held up for long.
void push_event(CursorState& state, std::string_view kind, std::string message,
                std::optional<std::string> app_id, std::string_view status);
// Broadcasts without storing; takes no lock, for any thread.
void push_event_static(seam::AppHandle& app, std::string_view kind, std::string message,
                       std::optional<std::string> app_id, std::string_view status);

[[nodiscard]] std::vector<CursorAgentEvent> get_cursor_events(CursorState& state);

}  // namespace cursor
