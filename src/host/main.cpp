// orvel-host: the backend without any window. It reads one JSON request per line on standard
// input, answers each on standard output, and prints every event and notification the backend
// produces meanwhile. Used by the integration tests and for diagnostics; not installed.
//
//   in:  {"id":1,"cmd":"get_config","args":{}}        {"cmd":"host.sleep","args":{"ms":500}}
//   out: {"id":1,"ok":true,"value":...}  {"id":1,"ok":false,"error":"..."}
//        {"event":"log-line","payload":{...}}  {"notify":"body"}
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "apps/recovery.h"
#include "backend/app_state.h"
#include "backend/start.h"
#include "commands/table.h"
#include "config/private_files.h"
#include "logs/log_store.h"
#include "platform/secret_store.h"
#include "project/scan.h"
#include "seam/app_handle.h"
#include "secrets/credentials.h"
#include "util/descriptor_limit.h"
#include "util/json.h"
#include "util/spawn.h"

namespace {

using util::Json;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

class HostApp final : public seam::AppHandle {
  public:
    HostApp() : writer_([this] { write_while_open(); }) {}
    ~HostApp() override { close_output(); }
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    void emit(std::string_view event, const Json& payload) override {
        emit_serialized(event, util::to_compact_json(payload), {});
    }

    // {"event":...,"payload":...}, written from the payload's text without a JSON value between.
    void emit_serialized(std::string_view event, std::string payload_json,
                         std::string_view /*group*/) override {
        const std::size_t end = payload_json.size();
        emit_serialized_run(event, payload_json, {&end, 1});
    }

    // A flood is one event name line after line, a read's worth at a time: the head is made
    // once, and the lines go into the buffer a buffer's worth under one hold of its lock, so a
    // read of many short lines leaves in a few buffer-sized writes.
    void emit_serialized_run(std::string_view event, std::string_view payloads,
                             std::span<const std::size_t> ends,
                             std::string_view /*group*/ = {}) override {
        std::size_t first = 0;
        std::size_t begin = 0;  // where line `first` starts in `payloads`
        while (first < ends.size()) {
            // Only a line larger than the buffer (one cut at the store's bound, its escapes
            // swelling it) goes out from where it lies, so it is never held twice.
            if (ends[first] - begin >= kOutBufferBytes) {
                write_through(event, payloads.substr(begin, ends[first] - begin));
                begin = ends[first++];
                continue;
            }
            std::size_t last = first + 1;
            while (last < ends.size() && ends[last] - begin < kOutBufferBytes) ++last;
            append_run(event, payloads, ends.subspan(first, last - first), begin);
            begin = ends[last - 1];
            first = last;
        }
    }

    // Each payload is written by its sender straight after its head, a buffer's worth at a time
    // and outside the lock, then handed over whole: the text of a line is copied once on its
    // way out, and the writer never waits for a sender to finish its piece.
    void emit_payload_run(std::string_view event, seam::PayloadRun& run,
                          std::string_view /*group*/ = {}) override {
        thread_local std::string piece;
        const std::string head = event_head(event);
        for (std::size_t left = run.count(); left > 0;) {
            piece.clear();
            left -= run.append_some(piece, head, kTail, kOutBufferBytes);
            // The piece joins the output as it is, not copied into the buffer.
            add_output([&] {
                seal_out();
                sealed_bytes_ += piece.size();
                sealed_.push_back(std::move(piece));
                piece = spare_buffer();
            });
        }
    }

    void post_to_main(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

    void notify(std::string_view body) override {
        Json line = Json::object();
        line["notify"] = body;
        write_line(line);
    }

    void notify_with_action(std::string body, std::string action_label,
                            std::function<void()> /*on_action*/) override {
        Json line = Json::object();
        line["notify"] = body;
        line["action"] = action_label;
        write_line(line);
    }

    bool popover_focused_and_visible() override { return false; }

    std::shared_ptr<backend::AppState> state() override { return state_; }
    void set_state(std::shared_ptr<backend::AppState> state) { state_ = std::move(state); }

    // Answers and notifications go out at once; events wait in the buffer until the main loop
    // has nothing else to do, so a flood of log lines is written in large pieces instead of one
    // write per line, while a quiet peer still sees each event as soon as it happens.
    void write_line(const Json& line) {
        auto text = util::to_compact_json(line);
        {
            std::lock_guard lock(out_mutex_);
            out_.append(text).push_back('\n');
        }
        write_out();
    }

    void flush_output() {
        {
            std::unique_lock lock(out_mutex_);
            // Right after a flush, a little output is most likely the start of a stream: give it
            // a millisecond to fill the buffer, so a flood goes out in large writes.
            if (waiting_bytes() < kOutBufferBytes / 4 &&
                Clock::now() - last_flush_ < std::chrono::milliseconds(2)) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        {
            std::lock_guard lock(out_mutex_);
            flush_posted_ = false;
        }
        write_out();
        std::lock_guard lock(out_mutex_);
        last_flush_ = Clock::now();
        // Quiet: what a burst kept for its next pieces is given back but for a few.
        if (waiting_bytes() == 0 && spare_.size() > kSpareBuffers) spare_.resize(kSpareBuffers);
    }

    // Ends the writer, once every sender is done: what is left goes out from the caller.
    void close_output() {
        {
            std::lock_guard lock(out_mutex_);
            if (closed_) return;
            closed_ = true;
        }
        full_.notify_all();
        room_.notify_all();
        if (writer_.joinable()) writer_.join();
        write_out();
    }

    void push_input(std::optional<std::string> line) {
        {
            std::lock_guard lock(mutex_);
            if (line)
                input_.push_back(std::move(*line));
            else
                input_closed_ = true;
        }
        wake_.notify_all();
    }

    // Runs posted work until `deadline` (or, without one, until an input line is ready); answers
    // the next line, or none at end of input.
    std::optional<std::string> next_line() {
        std::unique_lock lock(mutex_);
        for (;;) {
            run_posted(lock);
            if (!input_.empty()) {
                auto line = std::move(input_.front());
                input_.pop_front();
                return line;
            }
            if (input_closed_) return std::nullopt;
            wake_.wait(lock, [&] { return !posted_.empty() || !input_.empty() || input_closed_; });
        }
    }

    void sleep_running_posted(std::chrono::milliseconds ms) {
        auto deadline = Clock::now() + ms;
        std::unique_lock lock(mutex_);
        for (;;) {
            run_posted(lock);
            if (Clock::now() >= deadline) return;
            wake_.wait_until(lock, deadline, [&] { return !posted_.empty(); });
        }
    }

  private:
    static constexpr std::size_t kOutBufferBytes = 64 * 1024;
    // What a flood may leave waiting for the writer before its sender waits in turn: a reader
    // slower than the child holds the child back, as a pipe would, instead of growing the host.
    static constexpr std::size_t kOutWaitingMost = 8 * kOutBufferBytes;
    static constexpr std::string_view kTail = "}\n";

    // Runs `append`, which adds framed events to out_, under out_mutex_ with the head set for
    // `event`; then hands a full buffer to the writer, or asks the main loop for one flush.
    template <typename Append>
    void append_events(std::string_view event, Append&& append) {
        add_output([&] {
            set_head(event);
            append();
        });
    }

    // Runs `add`, which adds to out_, under out_mutex_ once there is room; then as
    // append_events.
    template <typename Add>
    void add_output(Add&& add) {
        bool post = false;
        bool full = false;
        bool closed = false;
        {
            std::unique_lock lock(out_mutex_);
            room_.wait(lock, [&] { return closed_ || waiting_bytes() < kOutWaitingMost; });
            add();
            full = waiting_bytes() >= kOutBufferBytes;
            post = !full && !flush_posted_;
            if (post) flush_posted_ = true;
            closed = closed_;
        }
        if (full && closed) write_out();
        if (full && !closed) full_.notify_one();
        if (post) post_flush();
    }

    // The writer: a full buffer goes out while its sender goes on with the next lines, so the
    // reading of a child's flood and the writing of its events overlap instead of taking turns.
    void write_while_open() {
        std::unique_lock lock(out_mutex_);
        for (;;) {
            full_.wait(lock, [&] { return closed_ || waiting_bytes() >= kOutBufferBytes; });
            if (closed_) return;
            lock.unlock();
            write_out();
            lock.lock();
        }
    }

    // Under out_mutex_.
    void set_head(std::string_view event) {
        if (event == head_event_) return;
        head_event_.assign(event);
        head_ = event_head(event);
    }

    // {"event":"...","payload":
    static std::string event_head(std::string_view event) {
        std::string head(R"({"event":)"sv);
        logs::append_json_string(head, event);
        head.append(R"(,"payload":)"sv);
        return head;
    }

    void post_flush() {
        post_to_main([this] { flush_output(); });
    }

    // Takes all output so far and writes it outside out_mutex_, so other senders add theirs
    // meanwhile; under write_mutex_, so pieces of output never interleave and keep their order.
    void write_out() {
        std::lock_guard writing(write_mutex_);
        write_buffered();
    }

    // Under write_mutex_.
    void write_buffered() {
        {
            std::lock_guard lock(out_mutex_);
            if (waiting_bytes() == 0) return;
            seal_out();
            writing_.swap(sealed_);
            sealed_bytes_ = 0;
        }
        room_.notify_all();
        // One write of all the pieces where the C library's buffer would cut them in three.
        std::fflush(stdout);
        write_all(writing_);
        std::lock_guard lock(out_mutex_);
        for (auto& buffer : writing_) {
            // While a burst lasts, every buffer it has in flight is taken again, warm, for its
            // next pieces, instead of being given back and made afresh in cold pages.
            if (spare_.size() < kSpareBuffersInBurst && buffer.capacity() <= 4 * kOutBufferBytes) {
                buffer.clear();
                spare_.push_back(std::move(buffer));
            }
        }
        writing_.clear();
    }

    // Under out_mutex_: what waits to be written.
    [[nodiscard]] std::size_t waiting_bytes() const { return sealed_bytes_ + out_.size(); }

    // Under out_mutex_: the open buffer joins the pieces to write, and a spare one opens.
    void seal_out() {
        if (out_.empty()) return;
        sealed_bytes_ += out_.size();
        sealed_.push_back(std::move(out_));
        out_ = spare_buffer();
    }

    // Under out_mutex_: an emptied buffer with its room, or a new one.
    std::string spare_buffer() {
        if (spare_.empty()) return {};
        std::string buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    // The events of lines `ends` (offsets in `payloads`, the first line starting at `begin`)
    // appended to the buffer.
    void append_run(std::string_view event, std::string_view payloads,
                    std::span<const std::size_t> ends, std::size_t begin) {
        append_events(event, [&] {
            const auto at = out_.size();
            const auto length = ends.size() * (head_.size() + kTail.size()) + (ends.back() - begin);
            if (out_.capacity() < at + length)
                out_.reserve(std::max(2 * out_.capacity(), at + length));
            out_.resize_and_overwrite(at + length, [&](char* data, std::size_t size) {
                char* to = data + at;
                for (auto end : ends) {
                    std::memcpy(to, head_.data(), head_.size());
                    to += head_.size();
                    std::memcpy(to, payloads.data() + begin, end - begin);
                    to += end - begin;
                    std::memcpy(to, kTail.data(), kTail.size());
                    to += kTail.size();
                    begin = end;
                }
                return size;
            });
        });
    }

    // Writes what is buffered, then the event of one line from where its payload lies, all
    // under write_mutex_, so the order of what this thread sent is kept.
    void write_through(std::string_view event, std::string_view payload) {
        std::string head;
        {
            std::lock_guard lock(out_mutex_);
            set_head(event);
            head = head_;
        }
        std::lock_guard writing(write_mutex_);
        write_buffered();
        write_all(head);
        write_all(payload);
        write_all(kTail);
    }

    // The pieces in order, about a buffer's worth a write. A pipe's writer holds the pipe's lock
    // for as long as it copies, so one write of everything waiting would keep the reader from
    // what is already in the pipe until the last byte is in; a buffer at a time, the reader
    // takes each piece while the next is copied in.
    static void write_all(std::vector<std::string>& pieces) {
        std::vector<iovec> left;
        left.reserve(pieces.size());
        for (const auto& piece : pieces) {
            if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
        std::size_t first = 0;
        while (first < left.size()) {
            std::size_t count = 1;
            for (std::size_t bytes = left[first].iov_len;
                 first + count < left.size() && count < IOV_MAX &&
                 bytes + left[first + count].iov_len <= kOutBufferBytes;
                 ++count)
                bytes += left[first + count].iov_len;
            ssize_t n = ::writev(STDOUT_FILENO, left.data() + first, static_cast<int>(count));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nobody reads any more: what is left is dropped
            auto written = static_cast<std::size_t>(n);
            while (first < left.size() && written >= left[first].iov_len)
                written -= left[first++].iov_len;
            if (written > 0) {
                left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
                left[first].iov_len -= written;
            }
        }
    }

    static void write_all(std::string_view rest) {
        while (!rest.empty()) {
            ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nobody reads any more: what is left is dropped
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void run_posted(std::unique_lock<std::mutex>& lock) {
        while (!posted_.empty()) {
            auto work = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::deque<std::string> input_;
    bool input_closed_ = false;
    std::mutex write_mutex_;
    std::vector<std::string> writing_;  // under write_mutex_
    std::mutex out_mutex_;
    std::string out_;  // the open buffer, after the sealed pieces
    std::vector<std::string> sealed_;
    std::size_t sealed_bytes_ = 0;
    std::vector<std::string> spare_;
    static constexpr std::size_t kSpareBuffers = 4;  // kept between bursts
    // What a burst has in flight: the pieces waiting and those being written.
    static constexpr std::size_t kSpareBuffersInBurst = 2 * kOutWaitingMost / kOutBufferBytes;
    std::string head_event_;  // under out_mutex_: the event whose head `head_` is
    std::string head_;
    bool flush_posted_ = false;
    bool closed_ = false;           // under out_mutex_: the writer has ended or is ending
    std::condition_variable full_;  // out_ holds a buffer's worth, or the output closes
    std::condition_variable room_;  // out_ was taken for writing
    Clock::time_point last_flush_{};
    std::shared_ptr<backend::AppState> state_;
    std::thread writer_;  // last: it starts once everything it uses is made
};

Json answer_line(const Json& id, const commands::Answer& answer) {
    Json line = Json::object();
    line["id"] = id;
    line["ok"] = answer.has_value();
    if (answer)
        line["value"] = *answer;
    else
        line["error"] = answer.error();
    return line;
}

// Reads the top-level `id` of a request line as far as the line is well formed: a line that
// breaks later on (a bad string, a repeated key, nesting too deep) still names its request.
class IdScanner final : public nlohmann::json_sax<Json> {
  public:
    Json id = nullptr;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& value) override {
        at_id_ = depth_ == 1 && value == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool scalar(Json value) {
        if (at_id_ && depth_ == 1) id = std::move(value);
        at_id_ = false;
        return true;
    }
    bool open() {
        if (at_id_ && depth_ == 1) id = nullptr;  // an id that is no scalar names nothing
        at_id_ = false;
        return ++depth_ <= util::kMaxJsonDepth;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool at_id_ = false;
};

Json salvage_id(std::string_view text) {
    IdScanner scanner;
    (void)Json::sax_parse(text.begin(), text.end(), &scanner);
    return scanner.id;
}

void serve_request(HostApp& app, const std::string& text) {
    auto request = util::parse_json_strict(text);
    if (!request) {
        app.write_line(answer_line(salvage_id(text), std::unexpected(request.error())));
        return;
    }
    if (!request->is_object()) {
        app.write_line(
            answer_line(nullptr, std::unexpected(std::string("request is not an object"))));
        return;
    }
    Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
    auto cmd_field = request->find("cmd");
    if (cmd_field == request->end() || !cmd_field->is_string()) {
        app.write_line(
            answer_line(id, std::unexpected(cmd_field == request->end()
                                                ? std::string("request field `cmd` is missing")
                                                : "request field `cmd` must be a string, not " +
                                                      util::describe_json_value(*cmd_field))));
        return;
    }
    auto cmd = cmd_field->get<std::string>();
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    if (cmd == "host.sleep") {
        auto ms = args.is_object() && args.contains("ms") && args["ms"].is_number_unsigned()
                      ? args["ms"].get<std::uint64_t>()
                      : 0;
        app.sleep_running_posted(std::chrono::milliseconds(ms));
        app.write_line(answer_line(id, Json(nullptr)));
        return;
    }
    app.write_line(answer_line(id, commands::command_table().handle(cmd, args, app)));
}

// Every line gets exactly one answer, whatever it holds; nothing in it may end the host.
void serve(HostApp& app, const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return;
    try {
        serve_request(app, text);
    } catch (const std::exception& e) {
        app.write_line(answer_line(salvage_id(text), std::unexpected(std::string(e.what()))));
    } catch (...) {
        app.write_line(
            answer_line(salvage_id(text), std::unexpected(std::string("request failed"))));
    }
}

}  // namespace

int main() {
    util::raise_descriptor_limit();
    util::adopt_orphans();
    // A roomier output pipe lets a flood of events go out in fewer, larger turns of the reader.
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1024 * 1024);
    secrets::set_credential_store(platform::make_secret_service_store());
    apps::install_lost_app_recovery();
    std::shared_ptr<HostApp> app;
    try {
        app = std::make_shared<HostApp>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        return 1;
    }
    app->set_state(backend::make_app_state());
    // The sink outlives nothing it reaches: it holds the host by a weak reference.
    config::set_notice_sink([weak = std::weak_ptr<HostApp>(app)](std::string body) {
        if (auto host = weak.lock()) host->notify(body);
    });
    try {
        backend::start(*app, app->state(), {.autostart = false});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        return 1;
    }

    std::jthread reader([app] {
        std::string line;
        while (std::getline(std::cin, line)) app->push_input(line);
        app->push_input(std::nullopt);
    });

    while (auto line = app->next_line()) serve(*app, *line);
    // The input has ended, and with it the reader.
    reader.join();
    project::stop_running_clones();
    // Every worker ends and is joined before the state goes; the supervised children go on.
    if (auto state = app->state()) state->shutdown();
    app->set_state(nullptr);
    app->flush_output();
    app->close_output();
    return 0;
}
