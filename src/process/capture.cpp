#include "process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
// The most of an unfinished line kept at the buffer's front for the next read to go on after:
// half, so that every read still has at least half the buffer to fill. A longer line moves to
// `pending_`, where it grows without making the reads smaller.
constexpr std::size_t kCarriedMost = kReadBytes / 2;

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
          group_(logs::log_line_group(app_id, mode)),
          lead_(prefix_ + '"') {}

    // Takes the lines at the front of `chunk` made of nothing but printable ASCII, quote and
    // backslash aside, as they stand; answers how many bytes they took. `chunk` must outlive
    // the next store_and_announce.
    std::size_t add_plain_lines(std::string_view chunk) {
        if (ends_.empty()) {
            // Nearly always the whole read: nothing is copied before the store.
            std::size_t at = 0;
            for (;;) {
                std::size_t plain = logs::plain_prefix_length(chunk.substr(at));
                if (at + plain == chunk.size() || chunk[at + plain] != '\n') break;
                ends_.push_back(at + plain);
                plain_.push_back(1);
                at += plain + 1;
            }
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
                if (plain == rest.size() || rest[plain] != '\n') break;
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

    void add(std::string_view bytes) {
        leave_read_buffer();
        if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
        if (is_ascii(bytes) || util::is_valid_utf8(bytes))
            logs::clean_log_text_into(texts_, bytes);
        else
            logs::clean_log_text_into(texts_, util::utf8_lossy(bytes));
        ends_.push_back(texts_.size());
        plain_.push_back(0);
    }

    void store_and_announce() {
        if (ends_.empty()) return;
        // The lines of one read arrived together and share their moment.
        first_id_ =
            store_.append_run(key_, stream_, logs::log_timestamp_now(), texts(), ends_, separator_);
        try {
            write_payloads();
            app_.emit_serialized_run("log-line", payloads_, payload_ends_, group_);
        } catch (...) {
            // A failed emission is dropped; the lines are stored already.
        }
        payloads_.clear();
        payload_ends_.clear();
        texts_.clear();
        ends_.clear();
        plain_.clear();
        read_ = {};
        separator_ = 0;
    }

  private:
    // The lines' payloads into payloads_, back to back, each ending at its entry of
    // payload_ends_.
    void write_payloads() {
        static constexpr std::string_view kIdKey = "\",\"id\":";
        std::string& out = payloads_;
        payload_ends_.reserve(ends_.size());
        logs::LogIdText id(first_id_);
        const std::string_view lead = lead_;
        const std::string_view texts = this->texts();
        const std::size_t separator = separator_;
        // The room a plain line takes besides its text, with an id of up to 20 digits.
        const std::size_t frame = lead.size() + kIdKey.size() + 20 + 1;
        std::size_t i = 0;
        while (i < ends_.size()) {
            std::size_t begin = i == 0 ? 0 : ends_[i - 1] + separator;
            if (plain_[i] == 0) {
                std::string_view text = texts.substr(begin, ends_[i] - begin);
                logs::append_log_line_json(out, prefix_, text, id.view());
                payload_ends_.push_back(out.size());
                id.next();
                ++i;
                continue;
            }
            // A stretch of plain lines, nearly always the whole read: written with plain copies
            // into room made once, without a check of the room per line.
            std::size_t last = i;
            while (last < ends_.size() && plain_[last] != 0) ++last;
            const std::size_t at = out.size();
            const std::size_t most = at + (ends_[last - 1] - begin) + (last - i) * frame;
            if (out.capacity() < most) out.reserve(std::max(2 * out.capacity(), most));
            out.resize_and_overwrite(most, [&](char* data, std::size_t) {
                char* to = data + at;
                for (; i < last; ++i) {
                    const std::size_t length = ends_[i] - begin;
                    std::memcpy(to, lead.data(), lead.size());
                    to += lead.size();
                    std::memcpy(to, texts.data() + begin, length);
                    to += length;
                    std::memcpy(to, kIdKey.data(), kIdKey.size());
                    to += kIdKey.size();
                    const auto digits = id.view();
                    std::memcpy(to, digits.data(), digits.size());
                    to += digits.size();
                    *to++ = '}';
                    payload_ends_.push_back(static_cast<std::size_t>(to - data));
                    id.next();
                    begin = ends_[i] + separator;
                }
                return static_cast<std::size_t>(to - data);
            });
        }
    }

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
    std::uint64_t first_id_ = 0;
    std::string lead_;  // the payload up to the text's quote
    std::string payloads_;
    std::vector<std::size_t> payload_ends_;
};

// A line too long to wait at the buffer's front: gathered apart, then cleaned where it lies,
// taken over by the store and announced from the store's share of it. A line of many megabytes
// is so held once, besides the event that carries it out.
class LongLines final {
  public:
    LongLines(std::string_view stream, std::string_view app_id, std::string_view mode,
              logs::LogStore& store, seam::AppHandle& app)
        : stream_(stream), app_id_(app_id), mode_(mode), store_(store), app_(app) {}

    // Stores and announces `line` (its line feed taken off already) and leaves it empty.
    void store_and_announce(std::string& line) {
        if (key_.empty()) {
            key_.append(app_id_).append(":").append(mode_);
            prefix_ = logs::log_line_prefix(app_id_, mode_, stream_);
            group_ = logs::log_line_group(app_id_, mode_);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!util::is_valid_utf8(line)) line = util::utf8_lossy(line);
        if (std::memchr(line.data(), '\r', line.size()) ||
            std::memchr(line.data(), 0x1b, line.size())) {
            std::string cleaned;
            logs::clean_log_text_into(cleaned, line);
            line.swap(cleaned);
        }
        auto [id, text] =
            store_.append_whole(key_, stream_, logs::log_timestamp_now(), std::exchange(line, {}));
        // The event is written from the store's share of the text: no copy of the line between.
        std::string payload;
        logs::append_log_line_json(payload, prefix_, *text, logs::LogIdText(id).view(), false, {});
        text.reset();
        const std::size_t end = payload.size();
        try {
            app_.emit_serialized_run("log-line", payload, {&end, 1}, group_);
        } catch (...) {
            // A failed emission is dropped; the line is stored already.
        }
    }

  private:
    std::string_view stream_;
    std::string_view app_id_;
    std::string_view mode_;
    logs::LogStore& store_;
    seam::AppHandle& app_;
    std::string key_;  // these three made with the first long line
    std::string prefix_;
    std::string group_;
};

}  // namespace

namespace {

// The reading of one pipe, a read at a time, for a thread of its own or the shared poller.
class PipeReader {
  public:
    enum class Step { More, Dry, Ended };

    PipeReader(util::UniqueFd pipe, std::string_view stream, std::string_view app_id,
               std::string_view mode, logs::LogStore& store, seam::AppHandle& app)
        : pipe_(std::move(pipe)),
          batch_(stream, app_id, mode, store, app),
          long_lines_(stream, app_id, mode, store, app) {
        // A roomier pipe lets a chatty child write on while we store, instead of waking us per
        // page.
        (void)::fcntl(pipe_.get(), F_SETPIPE_SZ, 256 * 1024);
    }

    [[nodiscard]] int fd() const { return pipe_.get(); }

    // Reads at most `reads` times; at the pipe's end (or a read error) stores what is left.
    Step read_some(std::size_t reads) {
        for (std::size_t k = 0; k < reads; ++k) {
            ssize_t n = ::read(pipe_.get(), buffer_.get() + carried_, kReadBytes - carried_);
            if (n < 0 && errno == EINTR) {
                ++reads;
                continue;
            }
            if (n < 0 && errno == EAGAIN) return Step::Dry;
            if (n <= 0) {
                finish();
                return Step::Ended;
            }
            take(std::string_view(buffer_.get(), carried_ + static_cast<std::size_t>(n)));
        }
        return Step::More;
    }

    // The last line, which no line feed ended.
    void finish() {
        if (carried_) batch_.add(std::string_view(buffer_.get(), carried_));
        carried_ = 0;
        batch_.store_and_announce();
        if (!pending_.empty()) long_lines_.store_and_announce(pending_);
    }

  private:
    void take(std::string_view chunk) {
        std::string_view unfinished;  // the start of the read's last line, kept in the buffer
        while (!chunk.empty()) {
            if (pending_.empty()) {
                chunk.remove_prefix(batch_.add_plain_lines(chunk));
                if (chunk.empty()) break;
            }
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (!found) {
                if (pending_.empty() && chunk.size() <= kCarriedMost)
                    unfinished = chunk;
                else
                    pending_.append(chunk);
                break;
            }
            auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
            if (pending_.empty()) {
                batch_.add(chunk.substr(0, end));
            } else {
                pending_.append(chunk.substr(0, end));
                batch_.store_and_announce();  // the lines before it go first
                long_lines_.store_and_announce(pending_);
            }
            chunk.remove_prefix(end + 1);
        }
        batch_.store_and_announce();
        // Only now, with the lines stored, may the buffer's front be written over.
        carried_ = unfinished.size();
        if (carried_) std::memmove(buffer_.get(), unfinished.data(), carried_);
    }

    util::UniqueFd pipe_;
    LineBatch batch_;
    LongLines long_lines_;
    // Reads of a pipe's worth, not of a page: a chatty child is read in a few large pieces,
    // each stored under one lock. Left unwritten until read into, so an idle pipe's buffer
    // takes no memory.
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
    // A line that has not reached its line feed yet: its start stays at the buffer's front, so
    // that the next read goes on after it and the read starts with a whole line; one longer than
    // half the buffer is gathered in `pending_` instead.
    std::size_t carried_ = 0;
    std::string pending_;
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
                         std::shared_ptr<seam::AppHandle> app) {
    // What the reader refers to, where it stays put while the reader lives.
    struct Watched {
        std::string stream, app_id, mode;
        std::shared_ptr<logs::LogStore> store;
        std::shared_ptr<seam::AppHandle> app;
        std::optional<PipeReader> reader;
    };
    auto watched = std::make_unique<Watched>(std::move(stream), std::move(app_id), std::move(mode),
                                             std::move(store), std::move(app));
    auto& w = *watched;
    w.reader.emplace(std::move(pipe), w.stream, w.app_id, w.mode, *w.store, *w.app);
    const int fd = w.reader->fd();
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return poller.watch(fd, [watched = std::move(watched)]() {
        return watched->reader->read_some(kReadsPerTurn) != PipeReader::Step::Ended;
    });
}

std::thread start_output_reader(util::UniqueFd pipe, std::string stream, std::string app_id,
                                std::string mode, std::shared_ptr<logs::LogStore> store,
                                seam::AppHandle& app) {
    return std::thread([pipe = std::move(pipe), stream = std::move(stream),
                        app_id = std::move(app_id), mode = std::move(mode),
                        store = std::move(store), &app]() mutable {
        try {
            stream_output(std::move(pipe), stream, app_id, mode, *store, app);
        } catch (...) {
            // A reader must never take the program down; the pipe closes with it.
        }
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
