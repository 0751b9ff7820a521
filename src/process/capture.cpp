#include "process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seam/app_handle.h"
#include "util/text.h"

namespace process {

// One line, so that the command's own first line shares the script's first line and bash's
// messages ("bash: line 2: ...") count the user's lines, not the prelude's.
const std::string_view SHELL_PRELUDE =
    "export PATH=\"/opt/homebrew/bin:$HOME/.local/bin:${PATH:-}\"; "
    "if [[ -s \"${NVM_DIR:-$HOME/.nvm}/nvm.sh\" ]]; then "
    "source \"${NVM_DIR:-$HOME/.nvm}/nvm.sh\"; "
    "if [[ -f .node-version ]]; then "
    "nvm use \"$(tr -d '[:space:]' < .node-version)\" 2>/dev/null || nvm use --lts 2>/dev/null "
    "|| true; "
    "else "
    "nvm use 22 2>/dev/null || nvm use --lts 2>/dev/null || true; "
    "fi; "
    "if command -v node >/dev/null 2>&1; then "
    "export PATH=\"$(dirname \"$(command -v node)\"):$PATH\"; "
    "fi; "
    "fi; "
    "if [[ -n \"${KELVANE_NPM_PATH:-}\" && -x \"$KELVANE_NPM_PATH\" ]]; then "
    "export PATH=\"$(dirname \"$KELVANE_NPM_PATH\"):$PATH\"; "
    "fi; "
    "if [[ -f .venv/bin/activate ]]; then "
    "source .venv/bin/activate; "
    "elif [[ -f venv/bin/activate ]]; then "
    "source venv/bin/activate; "
    "fi; ";

util::SpawnOptions shell_command(std::string_view command, const std::string& folder) {
    util::SpawnOptions options;
    options.program = std::string(kShellProgram);
    std::string script;
    script.reserve(SHELL_PRELUDE.size() + command.size());
    script.append(SHELL_PRELUDE).append(command);
    options.args = {"-lc", std::move(script)};
    options.cwd = folder;
    options.env = {{"NO_COLOR", "1"}, {"CLICOLOR", "0"}, {"TERM", "dumb"}};
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    options.new_session = true;
    return options;
}

namespace {

constexpr std::size_t kReadBytes = 128 * 1024;
// The start of a line waits at the buffer's front for its line feed as long as the store would
// keep it whole; a longer one is cut as it is read. Half the buffer, so that a read after it
// still takes a good piece of the pipe.
constexpr std::size_t kCarriedMost = logs::kLogLineMaxBytes;
static_assert(kCarriedMost <= kReadBytes / 2);

bool is_ascii(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The complete lines of one read, stored under one lock and then announced. While every line
// so far is plain text at the start of the read, the lines stay where they were read, one line
// feed apart, and the store takes them from there; otherwise their cleaned texts lie back to
// back in a buffer of the batch. The lines' events are written only after the store has them,
// and go to the handle as one run.
class LineBatch final {
  public:
    LineBatch(std::string_view stream, std::string_view app_id, std::string_view mode,
              logs::LogStore& store, seam::AppHandle& app)
        : stream_(stream),
          store_(store),
          app_(app),
          key_(std::string(app_id) + ":" + std::string(mode)),
          prefix_(logs::log_line_prefix(app_id, mode, stream)),
          group_(logs::log_line_group(app_id, mode)) {}
    // Its payloads refer to it where it is.
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // Takes the lines at the front of `chunk` made of nothing but printable ASCII, quote and
    // backslash aside, as they stand; answers how many bytes they took. `chunk` must outlive
    // the next store_and_announce.
    std::size_t add_plain_lines(std::string_view chunk) {
        if (ends_.empty()) {
            // Nearly always the whole read: nothing is copied before the store.
            const std::size_t at = logs::plain_line_ends(chunk, ends_);
            plain_.resize(ends_.size(), 1);
            if (!ends_.empty()) {
                read_ = chunk;
                separator_ = 1;
            }
            return at;
        }
        leave_read_buffer();
        const std::size_t at = texts_.size();
        std::string_view rest = chunk;
        texts_.resize_and_overwrite(at + chunk.size(), [&](char* data, std::size_t) {
            char* to = data + at;
            for (;;) {
                std::size_t plain = logs::plain_prefix_length(rest);
                if (plain == rest.size() || rest[plain] != '\n' || plain > logs::kLogLineMaxBytes)
                    break;
                std::memcpy(to, rest.data(), plain);
                to += plain;
                ends_.push_back(static_cast<std::size_t>(to - data));
                plain_.push_back(1);
                rest.remove_prefix(plain + 1);
            }
            return static_cast<std::size_t>(to - data);
        });
        return chunk.size() - rest.size();
    }

    // Takes one line, its line feed taken off: what the store keeps of it, cleaned, and the cut
    // marked when it is longer or when `left_out` bytes of it were left out as it was read.
    void add(std::string_view bytes, std::uint64_t left_out = 0) {
        leave_read_buffer();
        if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
        const std::size_t kept = logs::cut_length(bytes);
        left_out += bytes.size() - kept;
        bytes = bytes.substr(0, kept);
        if (is_ascii(bytes) || util::is_valid_utf8(bytes))
            logs::clean_log_text_into(texts_, bytes);
        else
            logs::clean_log_text_into(texts_, util::utf8_lossy(bytes));
        if (left_out != 0) logs::append_cut_marker(texts_, left_out);
        ends_.push_back(texts_.size());
        plain_.push_back(0);
    }

    void store_and_announce() {
        if (ends_.empty()) return;
        // The lines of one read arrived together and share their moment.
        const std::uint64_t first_id =
            store_.append_run(key_, stream_, logs::log_timestamp_now(), texts(), ends_, separator_);
        try {
            // The payloads are written from the texts where they lie, into wherever the handle
            // gathers them: no copy of the batch's events of its own.
            payloads_.start(first_id);
            app_.emit_payload_run("log-line", payloads_, group_);
        } catch (...) {
            // A failed emission is dropped; the lines are stored already.
        }
        clear();
    }

    // Forgets the lines taken so far.
    void clear() {
        texts_.clear();
        ends_.clear();
        plain_.clear();
        read_ = {};
        separator_ = 0;
    }

  private:
    // The "log-line" payloads of the batch's lines, each written when the handle asks for it.
    class Payloads final : public seam::PayloadRun {
      public:
        explicit Payloads(const LineBatch& batch) : batch_(batch) {}

        void start(std::uint64_t first_id) {
            events_.set_id(first_id);
            next_ = 0;
            begin_ = 0;
        }

        [[nodiscard]] std::size_t count() const override { return batch_.ends_.size(); }

        [[nodiscard]] std::size_t most_bytes() const override {
            // The room a line takes besides its text, with an id of up to 20 digits.
            const std::size_t frame =
                batch_.prefix_.size() + std::string_view(",\"id\":").size() + 20 + 3;
            std::size_t escaped = 0;  // lines not plain, escaped at most 6-fold
            for (std::size_t i = 0, begin = 0; i < batch_.ends_.size();
                 begin = batch_.ends_[i++] + batch_.separator_)
                if (batch_.plain_[i] == 0) escaped += 5 * (batch_.ends_[i] - begin);
            // And the room the plain lines' writer may touch past the last one.
            return batch_.texts().size() + escaped + batch_.ends_.size() * frame +
                   logs::PlainLineEvents::kSlack;
        }

        std::size_t append_some(std::string& out, std::string_view head, std::string_view tail,
                                std::size_t until) override {
            events_.prepare(head, batch_.prefix_, tail);
            const std::size_t first = next_;
            do {
                if (batch_.plain_[next_] == 0) {
                    out.append(head);
                    logs::append_log_line_json(out, batch_.prefix_, next_text(), events_.id(),
                                               false, tail);
                    events_.next_id();
                    step();
                } else {
                    append_plain(out, until);
                }
            } while (next_ < count() && out.size() < until);
            return next_ - first;
        }

      private:
        // The plain lines from the next one on, as many as `until` asks for (at least one), in
        // one piece of room made for them all.
        void append_plain(std::string& out, std::size_t until) {
            const auto& batch = batch_;
            const std::size_t at = out.size();
            const std::size_t frame = events_.frame_bytes();
            std::size_t last = next_;
            std::size_t room = 0;
            for (std::size_t begin = begin_;
                 last < count() && batch.plain_[last] != 0 && (last == next_ || at + room < until);
                 begin = batch.ends_[last++] + batch.separator_)
                room += frame + (batch.ends_[last] - begin);
            room += logs::PlainLineEvents::kSlack;
            if (out.capacity() < at + room) out.reserve(std::max(2 * out.capacity(), at + room));
            const std::string_view texts = batch.texts();
            const char* readable_end = texts.data() + texts.size();
            out.resize_and_overwrite(at + room, [&](char* data, std::size_t) {
                char* to = data + at;
                while (next_ < last) {
                    to = events_.write(to, next_text(), readable_end);
                    step();
                }
                return static_cast<std::size_t>(to - data);
            });
        }

        [[nodiscard]] std::string_view next_text() const {
            return batch_.texts().substr(begin_, batch_.ends_[next_] - begin_);
        }

        void step() { begin_ = batch_.ends_[next_++] + batch_.separator_; }

        const LineBatch& batch_;
        logs::PlainLineEvents events_;  // and the id of the next line
        std::size_t next_ = 0;          // the line whose payload comes next
        std::size_t begin_ = 0;         // where its text starts
    };

    std::string_view texts() const { return separator_ ? read_ : std::string_view(texts_); }

    // Copies the lines taken where they were read into the batch's buffer, before a line that
    // needs the buffer joins them.
    void leave_read_buffer() {
        if (separator_ == 0) return;
        std::size_t begin = 0;
        for (auto& end : ends_) {
            texts_.append(read_.substr(begin, end - begin));
            begin = end + separator_;
            end = texts_.size();
        }
        read_ = {};
        separator_ = 0;
    }

    std::string_view stream_;
    logs::LogStore& store_;
    seam::AppHandle& app_;
    std::string key_;
    std::string prefix_;
    std::string group_;
    std::string_view read_;      // the read the lines lie in, while separator_ is 1
    std::size_t separator_ = 0;  // bytes between one line's end and the next one's start
    std::string texts_;
    std::vector<std::size_t> ends_;
    std::vector<unsigned char> plain_;  // per line: taken as it stands, nothing in it to escape
    Payloads payloads_{*this};
};

// The reading of one pipe, a read at a time, for a worker of its own or the shared poller.
class PipeReader {
  public:
    enum class Step { More, Dry, Ended };

    PipeReader(util::UniqueFd pipe, std::string_view stream, std::string_view app_id,
               std::string_view mode, logs::LogStore& store, seam::AppHandle& app)
        : pipe_(std::move(pipe)), batch_(stream, app_id, mode, store, app) {
        // A roomier pipe lets a chatty child write on while we store, instead of waking us per
        // page.
        (void)::fcntl(pipe_.get(), F_SETPIPE_SZ, 256 * 1024);
    }

    [[nodiscard]] int fd() const { return pipe_.get(); }
    // Whether the pipe was read to its end (or to a read error).
    [[nodiscard]] bool ended() const { return ended_; }

    // Reads at most `reads` times; at the pipe's end (or a read error) stores what is left.
    // Never throws: the child reads on at its own pace whatever befalls one read's lines.
    Step read_some(std::size_t reads) {
        for (std::size_t k = 0; k < reads; ++k) {
            ssize_t n = ::read(pipe_.get(), buffer_.get() + carried_, kReadBytes - carried_);
            if (n < 0 && errno == EINTR) {
                ++reads;
                continue;
            }
            if (n < 0 && errno == EAGAIN) return Step::Dry;
            if (n <= 0) {
                ended_ = true;
                finish();
                return Step::Ended;
            }
            guarded([&] {
                take(std::string_view(buffer_.get(), carried_ + static_cast<std::size_t>(n)));
            });
        }
        return Step::More;
    }

    // The last line, which no line feed ended.
    void finish() {
        guarded([&] {
            if (carried_) batch_.add(std::string_view(buffer_.get(), carried_));
            carried_ = 0;
            if (cutting_) end_cut();
            batch_.store_and_announce();
        });
    }

  private:
    // Runs `work`; when it fails (no memory for the lines of this read), those lines are lost,
    // and the reading goes on with the next: the pipe is never left unread while the child runs.
    template <typename Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            batch_.clear();
            carried_ = 0;
            kept_.clear();
        }
    }

    void take(std::string_view chunk) {
        std::string_view unfinished;  // the start of the read's last line, kept in the buffer
        while (!chunk.empty()) {
            if (!cutting_) {
                chunk.remove_prefix(batch_.add_plain_lines(chunk));
                if (chunk.empty()) break;
            }
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (!found) {
                if (!cutting_ && chunk.size() <= kCarriedMost) {
                    unfinished = chunk;
                } else {
                    cutting_ = true;
                    keep_of_cut(chunk);
                }
                break;
            }
            auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
            if (!cutting_) {
                batch_.add(chunk.substr(0, end));
            } else {
                keep_of_cut(chunk.substr(0, end));
                end_cut();
            }
            chunk.remove_prefix(end + 1);
        }
        batch_.store_and_announce();
        // Only now, with the lines stored, may the buffer's front be written over.
        carried_ = unfinished.size();
        if (carried_) std::memmove(buffer_.get(), unfinished.data(), carried_);
    }

    // A piece of a line longer than the store keeps: what fits is kept, the rest only counted.
    void keep_of_cut(std::string_view piece) {
        if (kept_.capacity() < kCutKept) kept_.reserve(kCutKept);
        const std::size_t taken = std::min(piece.size(), kCutKept - kept_.size());
        kept_.append(piece.substr(0, taken));
        if (taken < piece.size()) {
            left_out_ += piece.size() - taken;
            left_out_cr_ = piece.back() == '\r';
        }
    }

    // The line feed of a cut line has come (or the pipe's end): its kept front joins the batch.
    void end_cut() {
        // A carriage return before the line feed is the line's end, not a byte left out.
        std::uint64_t left_out = left_out_ - (left_out_cr_ ? 1 : 0);
        cutting_ = false;
        left_out_ = 0;
        left_out_cr_ = false;
        batch_.add(kept_, left_out);
        kept_.clear();
    }

    // Of a cut line, the store's share and the few bytes after it that tell whether the cut
    // falls inside a character.
    static constexpr std::size_t kCutKept = logs::kLogLineMaxBytes + 4;

    util::UniqueFd pipe_;
    LineBatch batch_;
    // Reads of a pipe's worth, not of a page: a chatty child is read in a few large pieces,
    // each stored under one lock. Left unwritten until read into, so an idle pipe's buffer
    // takes no memory.
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
    // A line that has not reached its line feed yet: its start stays at the buffer's front, so
    // that the next read goes on after it and the read starts with a whole line.
    std::size_t carried_ = 0;
    // A line longer than the store keeps, while it is read: its front, and the count of the bytes
    // read past it and let go.
    bool cutting_ = false;
    std::string kept_;
    std::uint64_t left_out_ = 0;
    bool left_out_cr_ = false;  // the last byte let go was a carriage return
    bool ended_ = false;
};

// How many reads of a pipe the poller makes before it looks at the other pipes.
constexpr std::size_t kReadsPerTurn = 8;

}  // namespace

void stream_output(util::UniqueFd pipe, std::string_view stream, std::string_view app_id,
                   std::string_view mode, logs::LogStore& store, seam::AppHandle& app,
                   std::stop_token stop) {
    PipeReader reader(std::move(pipe), stream, app_id, mode, store, app);
    // A stop (the program's quit) wakes the reader even while the child keeps the pipe open.
    util::StopWake wake(stop);
    // With a way to be woken, the pipe is read without blocking, and waited on only once it
    // runs dry: a chatty child's output is read without a wait before each read.
    if (wake.fd() >= 0)
        (void)::fcntl(reader.fd(), F_SETFL, ::fcntl(reader.fd(), F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (stop.stop_requested()) return;
        auto step = reader.read_some(1);
        if (step == PipeReader::Step::Ended) return;
        if (step == PipeReader::Step::More) continue;
        if (wake.fd() < 0) break;
        pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0 && fds[0].revents == 0) return;
    }
    reader.finish();
}

bool start_output_reader(util::Poller& poller, util::UniqueFd pipe, std::string stream,
                         std::string app_id, std::string mode,
                         std::shared_ptr<logs::LogStore> store,
                         std::shared_ptr<seam::AppHandle> app, ReaderEnded ended) {
    // What the reader refers to, where it stays put while the reader lives.
    struct Watched {
        std::string stream, app_id, mode;
        std::shared_ptr<logs::LogStore> store;
        std::shared_ptr<seam::AppHandle> app;
        ReaderEnded ended;
        std::optional<PipeReader> reader;
        ~Watched() {
            const bool read_to_end = reader && reader->ended();
            reader.reset();
            if (ended) ended(read_to_end);
        }
    };
    auto watched = std::unique_ptr<Watched>(new Watched{std::move(stream),
                                                        std::move(app_id),
                                                        std::move(mode),
                                                        std::move(store),
                                                        std::move(app),
                                                        std::move(ended),
                                                        {}});
    auto& w = *watched;
    w.reader.emplace(std::move(pipe), w.stream, w.app_id, w.mode, *w.store, *w.app);
    const int fd = w.reader->fd();
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return poller.watch(fd, [watched = std::move(watched)]() {
        return watched->reader->read_some(kReadsPerTurn) != PipeReader::Step::Ended;
    });
}

std::optional<std::expected<util::ExitStatus, std::string>> wait_for_child(
    util::Child& child, const std::stop_token& stop) {
    while (!child.has_exited()) {
        if (!util::sleep_for(stop, std::chrono::milliseconds(50))) return std::nullopt;
    }
    return child.wait();
}

}  // namespace process
