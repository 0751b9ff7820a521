// The one seam between the backend and the desktop shell. The GTK shell implements it; the
// headless host and the tests use their own. Everything here may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace backend {
struct AppState;
}

namespace seam {

// Payloads their sender writes itself, one after the other, wherever the handle gathers them:
// a handle that frames events in an output buffer of its own takes each straight there.
class PayloadRun {
  public:
    virtual ~PayloadRun() = default;
    [[nodiscard]] virtual std::size_t count() const = 0;
    // At least the bytes of every payload together.
    [[nodiscard]] virtual std::size_t most_bytes() const = 0;
    // Appends the next payloads' compact JSON texts to `out`, each between `head` and `tail`,
    // until `out` holds `until` bytes or every payload is written, and at least one; answers
    // how many. Called until count() are written, and only then.
    virtual std::size_t append_some(std::string& out, std::string_view head, std::string_view tail,
                                    std::size_t until) = 0;

    // The sender's room for a handle that takes the payloads back to back, kept from run to run.
    std::string payloads;
    std::vector<std::size_t> ends;
};

class AppHandle : public std::enable_shared_from_this<AppHandle> {
  public:
    virtual ~AppHandle() = default;

    // Broadcasts a named event with its payload to every window. Failures are dropped.
    virtual void emit(std::string_view event, const util::Json& payload) = 0;

    // The same for a payload written as compact JSON text already, so a sender of many events
    // (every line of a chatty child) writes each once for every window. Events of one `group`
    // are lines that the page keeps only the newest few thousand of; a handle may leave out
    // older ones that no window would still show. The default reads the text back and emits it.
    virtual void emit_serialized(std::string_view event, std::string payload_json,
                                 std::string_view group = {}) {
        (void)group;
        emit(event, util::Json::parse(payload_json));
    }

    // Several events of one name at once, their payloads' texts back to back in `payloads`, each
    // ending at its entry of `ends`: the lines of one read of a child's output. This is the one
    // way a run of events crosses the seam; a handle keeps the run together (the shell hands it
    // to each page in one call, the headless host writes it under one hold of its output). The
    // default emits them one by one; a failed one is dropped and the others still go.
    virtual void emit_serialized_run(std::string_view event, std::string_view payloads,
                                     std::span<const std::size_t> ends,
                                     std::string_view group = {}) {
        std::size_t begin = 0;
        for (auto end : ends) {
            try {
                emit_serialized(event, std::string(payloads.substr(begin, end - begin)), group);
            } catch (...) {
            }
            begin = end;
        }
    }

    // The same for payloads that `run` writes; the default writes them back to back into the
    // run's own room and hands them to emit_serialized_run.
    virtual void emit_payload_run(std::string_view event, PayloadRun& run,
                                  std::string_view group = {}) {
        run.payloads.clear();
        run.ends.clear();
        run.payloads.reserve(run.most_bytes());
        run.ends.reserve(run.count());
        for (std::size_t left = run.count(); left > 0; --left) {
            (void)run.append_some(run.payloads, {}, {}, 0);
            run.ends.push_back(run.payloads.size());
        }
        emit_serialized_run(event, run.payloads, run.ends, group);
    }

    // Runs `work` on the main thread later; never waits for it.
    virtual void post_to_main(std::function<void()> work) = 0;

    // A notification titled "Orvel Launcher" with this body; never waits.
    virtual void notify(std::string_view body) = 0;

    // A notification with one action button; `on_action` runs off the main thread, once, only
    // when the user presses the button.
    virtual void notify_with_action(std::string body, std::string action_label,
                                    std::function<void()> on_action) = 0;

    // Whether the popover is visible and has the focus. Answers at once from any thread (the shell
    // keeps a mirror of the main thread's state), so no caller ever waits for the main thread.
    virtual bool popover_focused_and_visible() = 0;

    // The managed application state; null until the set-up step has made it managed.
    virtual std::shared_ptr<backend::AppState> state() = 0;
};

// A share of the handle for a worker that reports through it. A handle nobody shares (the shell's
// and the headless host's, which outlive the backend) is lent without ownership.
inline std::shared_ptr<AppHandle> share_handle(AppHandle& app) {
    if (auto shared = app.weak_from_this().lock()) return shared;
    return std::shared_ptr<AppHandle>(&app, [](AppHandle*) {});
}

// Emits and drops any failure of the shell: a lost event must never end the worker that sent it.
inline void emit_safely(AppHandle& app, std::string_view event,
                        const util::Json& payload) noexcept {
    try {
        app.emit(event, payload);
    } catch (...) {
    }
}

}  // namespace seam
