// The backend's events on their way to the views: queued from any thread, handed to each view
// as one batch script per idle turn with only the events its page takes, and measured by the probe
// the delivery benchmark reads. One place, so the batching rules are read together.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "logs/log_store.h"
#include "platform/shell_impl.h"

namespace platform {

namespace {

// Of the queue, at most this many events go into one view's batch.
constexpr std::size_t kMaxEventsPerTurn = 25000;

void probe_batch(EventProbe& probe, const std::string& label, std::uint64_t covered,
                 std::size_t sent) {
    auto& counts = probe.views[label];
    counts.first += covered;
    counts.second += sent;
}

}  // namespace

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
    QueuedEvent queued;
    queued.entry.reserve(event.size() + payload_json.size() + 5);
    queued.entry.push_back('[');
    logs::append_json_string(queued.entry, event);
    queued.entry.push_back(',');
    queued.entry.append(payload_json);
    queued.entry.push_back(']');
    queued.name = event;
    queued.group = group;
    enqueue(std::move(queued));
}

void Shell::Impl::emit_serialized_run(std::string_view event, std::string_view payloads,
                                      std::span<const std::size_t> ends, std::string_view group) {
    if (ends.empty()) return;
    std::string head = "[";
    logs::append_json_string(head, event);
    head.push_back(',');
    QueuedEvent queued;
    queued.entry.reserve(payloads.size() + ends.size() * (head.size() + 2));
    queued.ends.reserve(ends.size());
    std::size_t begin = 0;
    for (auto end : ends) {
        if (!queued.ends.empty()) queued.entry.push_back(',');
        queued.entry.append(head).append(payloads.substr(begin, end - begin)).push_back(']');
        queued.ends.push_back(queued.entry.size());
        begin = end;
    }
    queued.name = event;
    queued.group = group;
    enqueue(std::move(queued));
}

void Shell::Impl::enqueue(QueuedEvent queued) {
    bool schedule = false;
    {
        std::lock_guard lock(events_mutex);
        incoming.push_back(std::move(queued));
        schedule = !flush_scheduled;
        flush_scheduled = true;
    }
    if (schedule) schedule_flush();
}

void Shell::Impl::schedule_flush() {
    // Idle priority: input, redraws and command calls go first, so a flood of log lines is
    // delivered in large batches instead of starving the interface.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->flush_events();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Shell::Impl::flush_events() {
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
        std::lock_guard lock(events_mutex);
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
    for (const auto& w : windows) {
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
                if (probe) probe_batch(*probe, std::string(w->label()), covered, 0);
                again = again || upto < end;
                continue;
            }
            feed.busy = true;
            auto* done = new FeedDone{alive, this, std::string(w->label()), covered, sent};
            webkit_web_view_evaluate_javascript(w->view(), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, &Impl::on_batch_done, done);
        }
    }
    // Forget what every view has; a view that is gone waits for nothing.
    std::uint64_t keep_from = end;
    for (auto it = feeds.begin(); it != feeds.end();) {
        if (!find(it->first)) {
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

Shell::Impl::ViewFeed& Shell::Impl::feed_of(std::string_view label) {
    auto it = feeds.find(label);
    if (it == feeds.end()) {
        it = feeds.emplace(std::string(label), ViewFeed{}).first;
        it->second.next = queue_start + queue.size();
    }
    return it->second;
}

void Shell::Impl::page_loading(std::string_view label) {
    auto& feed = feed_of(label);
    feed.requested = g_get_monotonic_time();
    feed.ready = false;
}

void Shell::Impl::subscribe(std::string_view label, std::vector<std::string> events, bool ready) {
    auto& feed = feed_of(label);
    for (auto& event : events) feed.events.insert(std::move(event));
    if (!ready || feed.ready) return;
    feed.ready = true;
    request_flush();
}

void Shell::Impl::request_flush() {
    {
        std::lock_guard lock(events_mutex);
        if (flush_scheduled) return;
        flush_scheduled = true;
    }
    schedule_flush();
}

std::pair<std::string, std::size_t> Shell::Impl::batch_script(std::size_t first, std::size_t last,
                                                              std::size_t events,
                                                              const ViewFeed& feed) {
    auto takes = [&](const QueuedEvent& item) { return feed.events.contains(item.name); };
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
        const QueuedEvent& item = queue[i];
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

void Shell::Impl::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FeedDone> done(static_cast<FeedDone*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (!*done->alive) return;
    Impl& shell = *done->shell;
    if (shell.probe) probe_batch(*shell.probe, done->label, done->covered, done->sent);
    auto it = shell.feeds.find(done->label);
    if (it == shell.feeds.end()) return;
    it->second.busy = false;
    bool more = it->second.next < shell.queue_start + shell.queue.size();
    {
        std::lock_guard lock(shell.events_mutex);
        if (!more && shell.incoming.empty()) return;
    }
    shell.request_flush();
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
