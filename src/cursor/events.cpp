/*
 * Builds event records, turns them into JSON and delivers them. One path keeps the record in the
 * shared store and then broadcasts it, the other only broadcasts. Both use the same constructor
 * and the same event name, so a listener cannot tell them apart. The store's mutex guards the list
 * for writing, trimming and reading.
 */
#include "cursor/events.h"

#include "seam/app_handle.h"
#include "util/text.h"

namespace cursor {

util::Json to_json(const CursorAgentEvent& event) {
    util::Json out = util::Json::object();
    out["id"] = event.id;
    out["timestamp"] = event.timestamp;
    out["kind"] = event.kind;
    out["message"] = event.message;
    // The key is written even without an app, so readers find null rather than a missing field.
    out["appId"] = event.app_id ? util::Json(*event.app_id) : util::Json(nullptr);
    out["status"] = event.status;
    return out;
}

util::Json to_json(const std::vector<CursorAgentEvent>& events) {
    util::Json out = util::Json::array();
    for (const auto& event : events) out.push_back(to_json(event));
    return out;
}

std::shared_ptr<CursorState> make_cursor_state(
    seam::AppHandle& app, std::shared_ptr<process::ProcessManager> process_manager) {
    return std::make_shared<CursorState>(std::make_shared<EventStore>(), app,
                                         std::move(process_manager));
}

CursorAgentEvent make_event(std::string_view kind, std::string message,
                            std::optional<std::string> app_id, std::string_view status) {
    return CursorAgentEvent{util::uuid_v4(),    util::rfc3339_local_now(), std::string(kind),
                            std::move(message), std::move(app_id),         std::string(status)};
}

void push_event(CursorState& state, std::string_view kind, std::string message,
                std::optional<std::string> app_id, std::string_view status) {
    auto event = make_event(kind, std::move(message), std::move(app_id), status);
    // Built before the event is moved into the list, and before the lock is taken, so the lock
    // does not cover the conversion.
    auto payload = to_json(event);
    std::lock_guard lock(state.events->mutex);
    auto& list = state.events->events;
    list.push_back(std::move(event));
    // The 201st event triggers the cut: 201 - 150 = 51 of the oldest go, and the new one, at the
    // back, stays.
    if (list.size() > EVENT_STORE_LIMIT)
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - EVENT_STORE_KEEP));
    seam::emit_safely(state.app, "cursor-event", payload);
}

void push_event_static(seam::AppHandle& app, std::string_view kind, std::string message,
                       std::optional<std::string> app_id, std::string_view status) {
    auto event = make_event(kind, std::move(message), std::move(app_id), status);
    seam::emit_safely(app, "cursor-event", to_json(event));
}

std::vector<CursorAgentEvent> get_cursor_events(CursorState& state) {
    std::lock_guard lock(state.events->mutex);
    // The copy is made before the lock is released, so the caller's list is unaffected by later
    // pushes and trims.
    return state.events->events;
}

}  // namespace cursor
