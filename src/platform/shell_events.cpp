// The backend's events on their way to the views: queued from any thread, handed to each view
// as one batch script per idle turn with only the events its page takes, and measured by the probe
// the delivery benchmark reads. One place, so the batching rules are read together.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logs/log_store.h"
#include "platform/shell_impl.h"

namespace platform {

namespace {

// Of the queue, at most this many events go into one view's batch.
constexpr std::size_t kMaxEventsPerTurn = 25000;
// A page that never says what it takes holds the queue for at most this long.
constexpr gint64 kHoldForPageUs = 20'000'000;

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

    void batch(const std::string& label, std::uint64_t covered, std::size_t sent) {
        auto& counts = views[label];
        counts.first += covered;
        counts.second += sent;
    }
};

std::unique_ptr<EventProbe> EventProbe::from_environment() {
    const char* path = std::getenv("ORVEL_EVENT_PROBE");
    if (!path || !*path) return nullptr;
    auto probe = std::make_unique<EventProbe>();
    probe->out = std::fopen(path, "a");
    if (!probe->out) return nullptr;
    probe->last_tick = probe->last_report = g_get_monotonic_time();
    probe->source =
        g_timeout_add_full(G_PRIORITY_HIGH, kTickMs, &EventProbe::tick, probe.get(), nullptr);
    return probe;
}

EventProbe::~EventProbe() {
    if (source) g_source_remove(source);
    if (out) std::fclose(out);
}

gboolean EventProbe::tick(gpointer data) {
    auto& probe = *static_cast<EventProbe*>(data);
    gint64 now = g_get_monotonic_time();
    probe.longest_gap = std::max(probe.longest_gap, now - probe.last_tick);
    probe.longest_ever = std::max(probe.longest_ever, probe.longest_gap);
    probe.last_tick = now;
    if (now - probe.last_report >= 500'000) {
        util::Json views = util::Json::object();
        for (const auto& [label, counts] : probe.views)
            views[label] = util::Json::array({counts.first, counts.second});
        util::Json line = {{"t", static_cast<double>(now) / 1e6},
                           {"gapMs", static_cast<double>(probe.longest_gap) / 1000.0},
                           {"maxGapMs", static_cast<double>(probe.longest_ever) / 1000.0},
                           {"flushMs", static_cast<double>(probe.longest_flush) / 1000.0},
                           {"views", views}};
        std::fprintf(probe.out, "%s\n", util::to_compact_json(line).c_str());
        std::fflush(probe.out);
        probe.longest_gap = 0;
        probe.longest_flush = 0;
        probe.last_report = now;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Events wait in `incoming` until the main loop's next idle turn moves them to `queue` and sends
// them as one batch per view. Each is written once, as the batch entry `["name",payload]`,
// whatever number of views takes it. The events of a run (the lines of one read) are one item,
// their entries comma separated, so a run is never split between two of a view's batches.
struct ShellEvents::State {
    struct Queued {
        std::string name;
        std::string entry;
        std::vector<std::size_t> ends;  // of a run: where each of its entries ends in `entry`
        std::string group;              // see AppHandle::emit_serialized; empty for most events
        std::size_t count() const { return ends.empty() ? 1 : ends.size(); }
    };
    // A view is handed its next batch only once its page has run the last one, so a page that
    // cannot keep up gets fewer, larger batches instead of a backlog of scripts in front of the
    // user's clicks.
    struct Feed {
        std::uint64_t next = 0;  // sequence number of the first event the view has not got
        bool busy = false;
        // The page has said which events it takes; until then what comes is held for it (a
        // window shown for the first time is told what to show while its page still loads).
        bool ready = false;
        gint64 requested = 0;  // monotonic time its page was asked for; 0: not yet
        std::set<std::string, std::less<>> events;
    };
    // A batch on its way to a view, for its end.
    struct Sent {
        std::shared_ptr<Shell::Impl*> lifeline;
        std::string label;
        std::uint64_t covered;  // events of the queue the batch stood for
        std::size_t sent;       // events it carried
    };

    explicit State(Shell::Impl& s) : shell(s) {}

    Shell::Impl& shell;
    std::mutex mutex;
    std::deque<Queued> incoming;   // filled by any thread, under `mutex`
    bool flush_scheduled = false;  // under `mutex`
    // Main thread only. `queue` holds what some view still has to get.
    std::deque<Queued> queue;
    std::uint64_t queue_start = 0;  // sequence number of queue.front()
    std::map<std::string, Feed, std::less<>> feeds;
    std::unique_ptr<EventProbe> probe;
    bool probe_checked = false;

    void request_flush();
    void flush();
    Feed& feed_of(std::string_view label);
    // The script for queue[first, last), which holds `events` events: one call of the bridge's
    // batch dispatcher, with only the events the view takes and without the log lines the page
    // would cut away again within that same call. Answers the script and the number of events it
    // carries.
    std::pair<std::string, std::size_t> batch_script(std::size_t first, std::size_t last,
                                                     std::size_t events, const Feed& feed);
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data);
};

ShellEvents::ShellEvents(Shell::Impl& shell) : state_(std::make_unique<State>(shell)) {}
ShellEvents::~ShellEvents() = default;

void ShellEvents::enqueue(std::string name, std::string entry, std::vector<std::size_t> ends,
                          std::string group) {
    {
        std::lock_guard lock(state_->mutex);
        state_->incoming.push_back(
            {std::move(name), std::move(entry), std::move(ends), std::move(group)});
    }
    state_->request_flush();
}

void ShellEvents::State::request_flush() {
    {
        std::lock_guard lock(mutex);
        if (flush_scheduled) return;
        flush_scheduled = true;
    }
    // Idle priority: input, redraws and command calls go first, so a flood of log lines is
    // delivered in large batches instead of starving the interface. The turn finds the shell
    // through its lifeline, so one still pending when the shell goes does nothing.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            if (Shell::Impl* shell = **static_cast<std::shared_ptr<Shell::Impl*>*>(data))
                shell->events.state_->flush();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Shell::Impl*>(shell.lifeline),
        [](gpointer data) { delete static_cast<std::shared_ptr<Shell::Impl*>*>(data); });
}

void ShellEvents::State::flush() {
    if (!probe_checked) {
        probe_checked = true;
        probe = EventProbe::from_environment();
    }
    gint64 began = probe ? g_get_monotonic_time() : 0;
    struct Timed {
        EventProbe* probe;
        gint64 began;
        ~Timed() {
            if (probe)
                probe->longest_flush =
                    std::max(probe->longest_flush, g_get_monotonic_time() - began);
        }
    } timed{probe.get(), began};
    {
        std::lock_guard lock(mutex);
        flush_scheduled = false;
        for (auto& event : incoming) queue.push_back(std::move(event));
        incoming.clear();
    }
    const std::uint64_t end = queue_start + queue.size();
    const gint64 now = g_get_monotonic_time();
    // Views at the same place in the queue that take the same events get the same script,
    // built once.
    using Place = std::pair<std::uint64_t, const std::set<std::string, std::less<>>*>;
    auto before = [](const Place& a, const Place& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    };
    std::map<Place, std::vector<ShellWindow*>, decltype(before)> waiting(before);
    for (const auto& w : shell.windows) {
        auto& feed = feed_of(w->label());
        if (feed.busy || feed.next >= end) continue;
        // Nothing is kept for a page nobody has asked for, nor for long for one that never
        // says what it takes.
        bool holding = feed.requested != 0 && now - feed.requested < kHoldForPageUs;
        if (!feed.ready) {
            if (!holding) feed.next = end;
            continue;
        }
        waiting[{feed.next, &feed.events}].push_back(w.get());
    }
    bool again = false;
    for (auto& [place, views] : waiting) {
        // At least one item, however many events it holds, and never more than the bound
        // after it.
        const std::uint64_t from = place.first;
        std::uint64_t upto = from;
        std::size_t covered = 0;
        while (upto < end &&
               (covered == 0 || covered + queue[upto - queue_start].count() <= kMaxEventsPerTurn))
            covered += queue[upto++ - queue_start].count();
        auto [script, sent] = batch_script(from - queue_start, upto - queue_start, covered,
                                           feed_of(views[0]->label()));
        for (auto* w : views) {
            auto& feed = feed_of(w->label());
            feed.next = upto;
            if (sent == 0) {
                // None of it is for these views: no script to run, and the rest may be.
                if (probe) probe->batch(std::string(w->label()), covered, 0);
                again = again || upto < end;
                continue;
            }
            feed.busy = true;
            auto* done = new Sent{shell.lifeline, std::string(w->label()), covered, sent};
            webkit_web_view_evaluate_javascript(w->view(), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, &State::on_batch_done, done);
        }
    }
    // Forget what every view has; a view that is gone waits for nothing.
    std::uint64_t keep_from = end;
    for (auto it = feeds.begin(); it != feeds.end();) {
        if (!shell.find(it->first)) {
            it = feeds.erase(it);
            continue;
        }
        keep_from = std::min(keep_from, it->second.next);
        ++it;
    }
    while (queue_start < keep_from) {
        queue.pop_front();
        ++queue_start;
    }
    if (again) request_flush();
}

ShellEvents::State::Feed& ShellEvents::State::feed_of(std::string_view label) {
    auto it = feeds.find(label);
    if (it == feeds.end()) {
        it = feeds.emplace(std::string(label), Feed{}).first;
        it->second.next = queue_start + queue.size();
    }
    return it->second;
}

void ShellEvents::page_loading(std::string_view label) {
    auto& feed = state_->feed_of(label);
    feed.requested = g_get_monotonic_time();
    feed.ready = false;
}

void ShellEvents::subscribe(std::string_view label, std::vector<std::string> events, bool ready) {
    auto& feed = state_->feed_of(label);
    for (auto& event : events) feed.events.insert(std::move(event));
    if (!ready || feed.ready) return;
    feed.ready = true;
    state_->request_flush();
}

std::pair<std::string, std::size_t> ShellEvents::State::batch_script(std::size_t first,
                                                                     std::size_t last,
                                                                     std::size_t events,
                                                                     const Feed& feed) {
    auto takes = [&](const Queued& item) { return feed.events.contains(item.name); };
    std::vector<std::size_t> skip;  // of each item, how many of its first events go
    if (events > logs::kLogMaxLines) {
        std::vector<logs::LogLineRun> runs;
        runs.reserve(last - first);
        for (std::size_t i = first; i < last; ++i)
            runs.push_back({queue[i].group, queue[i].count()});
        skip = logs::superseded_log_lines(runs);
    }
    std::size_t bytes = 64;
    for (std::size_t i = first; i < last; ++i)
        if (takes(queue[i])) bytes += queue[i].entry.size() + 1;
    std::string script;
    script.reserve(bytes);
    script = "window.__ORVEL__&&window.__ORVEL__.__dispatchBatch([";
    std::size_t sent = 0;
    for (std::size_t i = first; i < last; ++i) {
        const Queued& item = queue[i];
        if (!takes(item)) continue;
        const std::size_t count = item.count();
        const std::size_t left_out = skip.empty() ? 0 : skip[i - first];
        if (left_out == count) continue;
        // A run's entries after the first start past the comma before them.
        std::string_view entries = item.entry;
        if (left_out > 0) entries.remove_prefix(item.ends[left_out - 1] + 1);
        if (sent) script.push_back(',');
        script += entries;
        sent += count - left_out;
    }
    script += "]);";
    return {std::move(script), sent};
}

void ShellEvents::State::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sent> done(static_cast<Sent*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    Shell::Impl* shell = *done->lifeline;
    if (!shell) return;
    State& self = *shell->events.state_;
    if (self.probe) self.probe->batch(done->label, done->covered, done->sent);
    auto it = self.feeds.find(done->label);
    if (it == self.feeds.end()) return;
    it->second.busy = false;
    bool more = it->second.next < self.queue_start + self.queue.size();
    {
        std::lock_guard lock(self.mutex);
        if (!more && self.incoming.empty()) return;
    }
    self.request_flush();
}

// --- The application handle's events ----------------------------------------------------------

void Shell::Impl::emit(std::string_view event, const util::Json& payload) {
    std::string text;
    try {
        text = util::to_compact_json(payload);
    } catch (...) {
        return;  // an event that cannot be written is dropped, like any failed emit
    }
    emit_serialized(event, std::move(text), {});
}

void Shell::Impl::emit_serialized(std::string_view event, std::string payload_json,
                                  std::string_view group) {
    std::string entry;
    entry.reserve(event.size() + payload_json.size() + 5);
    entry.push_back('[');
    logs::append_json_string(entry, event);
    entry.push_back(',');
    entry.append(payload_json);
    entry.push_back(']');
    events.enqueue(std::string(event), std::move(entry), {}, std::string(group));
}

void Shell::Impl::emit_serialized_run(std::string_view event, std::string_view payloads,
                                      std::span<const std::size_t> ends, std::string_view group) {
    if (ends.empty()) return;
    std::string head = "[";
    logs::append_json_string(head, event);
    head.push_back(',');
    std::string entry;
    std::vector<std::size_t> entry_ends;
    entry.reserve(payloads.size() + ends.size() * (head.size() + 2));
    entry_ends.reserve(ends.size());
    std::size_t begin = 0;
    for (auto end : ends) {
        if (!entry_ends.empty()) entry.push_back(',');
        entry.append(head).append(payloads.substr(begin, end - begin)).push_back(']');
        entry_ends.push_back(entry.size());
        begin = end;
    }
    events.enqueue(std::string(event), std::move(entry), std::move(entry_ends), std::string(group));
}

void emit_to_view(ShellWindow& window, std::string_view event, const util::Json& payload) {
    std::string script = "window.__ORVEL__&&window.__ORVEL__.__dispatch(" +
                         util::to_compact_json(util::Json(std::string(event))) + "," +
                         util::to_compact_json(payload) + ");";
    webkit_web_view_evaluate_javascript(window.view(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace platform
