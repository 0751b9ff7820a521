// The shell's state, seen by the files that each own a part of its work (schemes, page calls,
// event delivery, window wiring); not for use outside src/platform/.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "platform/shell_internal.h"
#include "util/workers.h"

namespace platform {

// For the benchmark of event delivery only: with ORVEL_EVENT_PROBE naming a file, the shell
// appends to it twice a second what each view has taken so far and the longest gap between two
// turns of the main loop, found by a high-priority timeout that is due every few milliseconds.
struct EventProbe {
    static constexpr guint kTickMs = 5;
    std::FILE* out = nullptr;
    guint source = 0;
    gint64 last_tick = 0;
    gint64 last_report = 0;
    gint64 longest_gap = 0;  // since the last report
    gint64 longest_ever = 0;
    gint64 longest_flush = 0;  // the longest turn spent handing batches to the views
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> views;  // covered, sent

    static std::unique_ptr<EventProbe> from_environment();
    ~EventProbe();
    static gboolean tick(gpointer data);
};

struct Shell::Impl final : public seam::AppHandle,
                           public std::enable_shared_from_this<Shell::Impl> {
    Impl(const context::AppContext& ctx, const commands::CommandTable& t, ShellOptions opts);

    const context::AppContext& context;
    const commands::CommandTable& table;
    ShellOptions options;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::multimap<std::string, std::function<void(const util::Json&)>, std::less<>> page_listeners;
    std::function<void()> quit;
    std::function<windows::Window*(std::string_view)> previous_lookup;
    bool lookup_installed = false;
    int exit_status = 0;
    bool relaunch = false;
    GThread* main_thread = g_thread_self();

    // Events wait here until the main loop's next idle turn sends them as one batch per view.
    // Each is written once, as the batch entry `["name",payload]`, whatever number of views
    // takes it. The events of a run (the lines of one read) are one item, their entries comma
    // separated, so a run is never split between two of a view's batches.
    struct QueuedEvent {
        std::string name;
        std::string entry;
        std::vector<std::size_t> ends;  // of a run: where each of its entries ends in `entry`
        std::string group;              // see AppHandle::emit_serialized; empty for most events
        std::size_t count() const { return ends.empty() ? 1 : ends.size(); }
    };
    std::mutex events_mutex;
    std::deque<QueuedEvent> incoming;  // filled by any thread
    bool flush_scheduled = false;
    // Main thread only. A view is handed its next batch only once its page has run the last one,
    // so a page that cannot keep up gets fewer, larger batches instead of a backlog of scripts
    // in front of the user's clicks. `queue` holds what some view still has to get.
    struct ViewFeed {
        std::uint64_t next = 0;  // sequence number of the first event the view has not got
        bool busy = false;
        // The page has said which events it takes; until then what comes is held for it (a
        // window shown for the first time is told what to show while its page still loads).
        bool ready = false;
        gint64 requested = 0;  // monotonic time its page was asked for; 0: not yet
        std::set<std::string, std::less<>> events;
    };
    // A page that never says what it takes holds the queue for at most this long.
    static constexpr gint64 kHoldForPageUs = 20'000'000;
    std::deque<QueuedEvent> queue;
    std::uint64_t queue_start = 0;  // sequence number of queue.front()
    std::map<std::string, ViewFeed, std::less<>> feeds;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<EventProbe> probe;
    bool probe_checked = false;

    ~Impl() override;

    std::atomic<bool> popover_active{false};
    std::mutex state_mutex;
    std::shared_ptr<backend::AppState> app_state;

    // The page calls of one view, answered in the order they came: a call starts only once the
    // one before it has answered. Views do not wait for each other. Main thread only.
    struct PendingCall {
        std::string cmd;
        util::Json args;
        ReplyPtr reply;
    };
    struct CallLane {
        std::deque<PendingCall> waiting;
        bool busy = false;
    };
    std::map<std::string, CallLane, std::less<>> lanes;
    // What an answer coming back from a worker finds; emptied when the calls are stopped, so an
    // answer posted after that is dropped instead of reaching a shell that is gone.
    std::shared_ptr<Impl*> lifeline = std::make_shared<Impl*>(this);
    // The bodies that walk folders or wait on children; joined before the windows go.
    util::Workers command_workers;

    // The page's own documents: our scheme, and in a development build the dev server's origin.
    bool is_own_page(std::string_view uri) const;

    ShellWindow* find(std::string_view label) const;
    void refresh_popover_mirror();

    // --- AppHandle: events (shell_events.cpp) -------------------------------------------------
    void emit(std::string_view event, const util::Json& payload) override;
    void emit_serialized(std::string_view event, std::string payload_json,
                         std::string_view group) override;
    void emit_serialized_run(std::string_view event, std::string_view payloads,
                             std::span<const std::size_t> ends, std::string_view group) override;
    void enqueue(QueuedEvent queued);
    void schedule_flush();
    void request_flush();  // unless one is due already
    void flush_events();
    ViewFeed& feed_of(std::string_view label);
    // The page of `label` takes these events from now on; with `ready` it has set up its
    // listeners, and what was held for it goes.
    void subscribe(std::string_view label, std::vector<std::string> events, bool ready);
    // The page of `label` is being loaded afresh: what comes is held until it says it is ready.
    void page_loading(std::string_view label);

    // The script for queue[first, last), which holds `events` events: one call of the bridge's
    // batch dispatcher, with only the events the view takes and without the log lines the page
    // would cut away again within that same call. Answers the script and the number of events it
    // carries.
    std::pair<std::string, std::size_t> batch_script(std::size_t first, std::size_t last,
                                                     std::size_t events, const ViewFeed& feed);

    struct FeedDone {
        std::shared_ptr<bool> alive;
        Impl* shell;
        std::string label;
        std::uint64_t covered;  // events of the queue the batch stood for
        std::size_t sent;       // events it carried
    };

    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data);

    // --- AppHandle: the rest (shell.cpp) ------------------------------------------------------
    void post_to_main(std::function<void()> work) override;
    void notify(std::string_view body) override;
    void notify_with_action(std::string body, std::string action_label,
                            std::function<void()> on_action) override;
    bool popover_focused_and_visible() override;
    std::shared_ptr<backend::AppState> state() override;

    // --- Page calls (shell_bridge.cpp) --------------------------------------------------------
    context::Caller caller_of(ShellWindow& window, std::string_view secret) const;
    void on_message(ShellWindow& window, JSCValue* message, const ReplyPtr& reply);
    static void settle(const ReplyPtr& reply, const commands::Answer& answer);
    void queue_call(std::string label, std::string cmd, util::Json args, const ReplyPtr& reply);
    void run_lane(const std::string& label, CallLane& lane);

    // The body runs on a worker and its answer comes back through the main loop; the reply
    // itself never leaves the main thread. False when no worker could be had.
    bool start_off_main(const std::string& label, const PendingCall& call);
    void finish_off_main(const std::string& label, commands::Answer answer);

    // Ends the calls at quit: running bodies are asked to stop and joined, waiting calls are
    // answered as dropped. Idempotent.
    void stop_calls();

    void deliver_page_event(const std::string& name, const util::Json& payload);

    // --- Schemes (shell_schemes.cpp) ----------------------------------------------------------
    void serve_page(WebKitURISchemeRequest* request);
    void serve_local_file(WebKitURISchemeRequest* request);
    void setup_web_context();
};

}  // namespace platform
