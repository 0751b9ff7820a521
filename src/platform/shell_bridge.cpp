// The page's calls: the bridge message, its access checks, the per-view lanes that answer a
// view's calls in order, the bodies sent off the main loop, and the replies. Kept apart from
// event delivery: calls go page to backend and are answered once, events go the other way.
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell_impl.h"
#include "platform/shell_timeline.h"

namespace platform {

namespace {

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string js_string_property(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object)) return {};
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string out;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
}

context::Caller caller_of(const Shell::Impl& shell, ShellWindow& window, std::string_view secret) {
    const char* uri = webkit_web_view_get_uri(window.view());
    std::string url = uri ? uri : "";
    bool local = shell.is_own_page(url) && equal_constant_time(secret, window.secret());
    return {std::string(window.label()), std::string(window.label()), local, url};
}

void settle(const ReplyPtr& reply, const commands::Answer& answer) {
    if (!answer) return reply->reject(answer.error());
    reply->resolve(*answer);
}

}  // namespace

void on_page_message(Shell::Impl& shell, ShellWindow& window, JSCValue* message,
                     const ReplyPtr& reply) {
    if (!window.first_call_marked) {
        window.first_call_marked = true;
        mark_start_step(std::string(window.label()) + " first call");
    }
    auto caller = caller_of(shell, window, js_string_property(message, "secret"));
    auto kind = js_string_property(message, "kind");
    if (kind == "emit") {
        if (!caller.local)
            return reply->reject("events are accepted only from the program's own page");
        auto name = js_string_property(message, "event");
        auto payload = util::parse_json_strict(js_string_property(message, "payload"));
        reply->resolve(nullptr);
        shell.deliver_page_event(name, payload ? *payload : util::Json(nullptr));
        return;
    }
    if (kind == "subscribe") {
        if (!caller.local) return reply->reject("events are sent only to the program's own page");
        auto list = util::parse_json_strict(js_string_property(message, "events"));
        std::vector<std::string> events;
        if (list && list->is_array())
            for (const auto& name : *list)
                if (name.is_string()) events.push_back(name.get<std::string>());
        reply->resolve(nullptr);
        shell.events.subscribe(window.label(), std::move(events),
                               !js_string_property(message, "ready").empty());
        return;
    }
    if (kind != "invoke") return reply->reject("unknown bridge message");
    auto cmd = js_string_property(message, "cmd");
    auto args_text = js_string_property(message, "args");

    if (cmd.starts_with("plugin:")) {
        auto grants = context::check_access(shell.context.permissions, cmd, caller);
        if (!grants) return reply->reject(grants.error());
        auto args = util::parse_json_strict(args_text);
        run_shell_operation(shell, window, cmd, args ? *args : util::Json::object(), *grants,
                            reply);
        return;
    }
    if (auto allowed = context::check_own_command(shell.context.permissions, cmd, caller);
        !allowed) {
        return reply->reject(allowed.error());
    }
    auto args = util::parse_json_strict(args_text);
    if (!args) {
        // Not a JSON argument object: the table reports it against the first key it needs.
        args = util::Json(nullptr);
    }
    shell.calls.queue(std::string(window.label()), std::move(cmd), std::move(*args), reply);
}

// ---------------------------------------------------------------------------------------------
// The call lanes

struct CallLanes::State {
    struct PendingCall {
        std::string cmd;
        util::Json args;
        ReplyPtr reply;
    };
    struct Lane {
        std::deque<PendingCall> waiting;
        bool busy = false;
    };

    explicit State(Shell::Impl& s) : shell(s) {}

    Shell::Impl& shell;
    std::map<std::string, Lane, std::less<>> lanes;
    // Set at quit: an answer that comes back after it belongs to a call already dropped.
    bool stopped = false;
    // The bodies that walk folders or wait on children; joined before the windows go.
    util::Workers workers;

    void run(const std::string& label, Lane& lane);
    // The body runs on a worker and its answer comes back through the main loop; the reply
    // itself never leaves the main thread. False when no worker could be had.
    bool start_off_main(const std::string& label, const PendingCall& call);
    void finish_off_main(const std::string& label, commands::Answer answer);
};

CallLanes::CallLanes(Shell::Impl& shell) : state_(std::make_unique<State>(shell)) {}

CallLanes::~CallLanes() {
    stop();
}

util::Workers& CallLanes::workers() {
    return state_->workers;
}

void CallLanes::queue(std::string label, std::string cmd, util::Json args, const ReplyPtr& reply) {
    auto& lane = state_->lanes[label];
    lane.waiting.push_back({std::move(cmd), std::move(args), reply});
    if (!lane.busy) state_->run(label, lane);
}

void CallLanes::State::run(const std::string& label, Lane& lane) {
    while (!lane.busy && !lane.waiting.empty()) {
        if (shell.table.runs(lane.waiting.front().cmd) == commands::Runs::OffMain &&
            start_off_main(label, lane.waiting.front())) {
            lane.busy = true;
            return;
        }
        auto call = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        // Busy while the body runs: a body that turns the loop itself must not let a later
        // call of the same view start inside it.
        lane.busy = true;
        auto answer = shell.table.handle(call.cmd, call.args, shell);
        lane.busy = false;
        settle(call.reply, answer);
    }
}

bool CallLanes::State::start_off_main(const std::string& label, const PendingCall& call) {
    return workers.spawn(
        [&shell = shell, label, cmd = call.cmd, args = call.args](std::stop_token stop) mutable {
            commands::Answer answer = std::unexpected(std::string("the call failed"));
            try {
                answer = shell.table.handle(cmd, args, shell, stop);
            } catch (...) {
                // handle() answers every exception of a body; this keeps the lane from waiting
                // forever on one that cannot even be described.
            }
            shell.post_to_self([label, answer = std::move(answer)](Shell::Impl& self) mutable {
                self.calls.state_->finish_off_main(label, std::move(answer));
            });
        });
}

void CallLanes::State::finish_off_main(const std::string& label, commands::Answer answer) {
    if (stopped) return;
    auto it = lanes.find(label);
    if (it == lanes.end() || it->second.waiting.empty()) return;
    auto& lane = it->second;
    auto call = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.busy = false;
    settle(call.reply, answer);
    run(label, lane);
}

void CallLanes::stop() {
    state_->stopped = true;
    state_->workers.stop_and_join();
    state_->lanes.clear();
}

// ---------------------------------------------------------------------------------------------
// Replies

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* js)
    : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

Reply::~Reply() {
    if (!done_) webkit_script_message_reply_return_error_message(reply_, "the call was dropped");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
}

void Reply::resolve(const util::Json& value) {
    if (done_) return;
    done_ = true;
    std::string text;
    try {
        text = util::to_compact_json(value);
    } catch (const std::exception& e) {
        webkit_script_message_reply_return_error_message(reply_, e.what());
        return;
    }
    JSCValue* js_value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, js_value);
    g_object_unref(js_value);
}

void Reply::reject(const std::string& text) {
    if (done_) return;
    done_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
}

}  // namespace platform
