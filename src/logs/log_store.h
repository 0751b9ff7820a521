// The log store: in memory only, every line the launcher's children print and every line the
// supervisor writes about them, one list per process key ("{appId}:dev", "{appId}:build",
// "{appId}:custom:{customId}" ...). Lists are bounded; nothing is written to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json.h"

namespace seam {
class AppHandle;
}

namespace logs {

struct LogLine {
    std::uint64_t id = 0;
    std::string stream;  // "stdout", "stderr" or "system"
    std::string text;    // cleaned of terminal codes
    std::string timestamp;
    bool operator==(const LogLine&) const = default;
};

// {"id", "stream", "text", "timestamp"}, in that order.
[[nodiscard]] util::Json to_json(const LogLine& line);
[[nodiscard]] util::Json to_json(const std::vector<LogLine>& lines);

// Ids of stored lines; starts at 0 and is never reset.
extern std::atomic<std::uint64_t> LOG_SEQ;

// A list that grows past this many lines is cut back to the newest `kLogKeepAfterTrim`, so a
// full list is trimmed once every 1001 appends rather than on each one.
inline constexpr std::size_t kLogMaxLines = 5000;
inline constexpr std::size_t kLogKeepAfterTrim = 4000;

// The most of one line the store keeps, in bytes: the page shows a line whole, wrapped, and this
// is about 550 rows of a log panel a hundred characters wide, far more than anyone reads of one
// line, while a child that writes no line feed (a runaway `tr -d '\n'`) costs the program no more
// than this. What is left out is said at the cut (see append_cut_marker).
inline constexpr std::size_t kLogLineMaxBytes = 64 * 1024;

// The length of the longest front of `text` that is at most `most` bytes and does not end inside
// a UTF-8 sequence.
[[nodiscard]] std::size_t cut_length(std::string_view text, std::size_t most = kLogLineMaxBytes);
// Marks the cut of a line whose following `left_out` bytes were not kept: "… [N bytes left out]".
void append_cut_marker(std::string& out, std::uint64_t left_out);

class LogStore {
  public:
    LogStore() = default;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    void append(std::string_view key, LogLine line);
    // Appends every line of `lines` (moved out, the vector left empty) under one lock, trimmed
    // exactly as one append after the other would have left the list.
    void append_all(std::string_view key, std::vector<LogLine>& lines);
    // Appends lines of one stream and one moment, cleaned already, as append_all does: their
    // texts lie in `texts`, line i ending at `ends[i]`, the next starting `separator` bytes
    // later (0: back to back; 1: as read, one line feed between). Their ids are taken from
    // LOG_SEQ under the lock, so every list holds its lines in the order of their ids. Answers the
    // id of the first line; line i has that id plus i.
    std::uint64_t append_run(std::string_view key, std::string_view stream,
                             std::string_view timestamp, std::string_view texts,
                             std::span<const std::size_t> ends, std::size_t separator = 0);
    [[nodiscard]] std::vector<LogLine> copy(std::string_view key) const;
    void erase(std::string_view key);

  private:
    // A child may print a million lines in a second, while the lists are read only when someone
    // looks: so a list keeps its texts back to back in one buffer and each moment and stream
    // once, and makes LogLine values only when it is read.
    struct Entry {
        std::uint64_t id;
        std::uint64_t begin;  // offsets in the list's text since it was made
        std::uint64_t end;
        std::uint64_t stamp;  // number of the list's timestamp since it was made
        std::uint32_t stream;
    };
    // The entries of a list, oldest first, in one ring of slots that grows when full and is
    // kept: the cut of a full list moves its start, and a chatty list allocates nothing per line.
    class Entries {
      public:
        [[nodiscard]] std::size_t size() const { return size_; }
        [[nodiscard]] bool empty() const { return size_ == 0; }
        [[nodiscard]] const Entry& front() const { return slots_[head_]; }
        [[nodiscard]] const Entry& operator[](std::size_t i) const {
            return slots_[wrap(head_ + i)];
        }
        void push_back(const Entry& entry) {
            if (size_ == slots_.size()) grow();
            slots_[wrap(head_ + size_)] = entry;
            ++size_;
        }
        // The entries of a run of lines: ids from `id` on, texts at `base` plus their offsets in
        // the run (line i ending at ends[i], the next starting `separator` later, the first at
        // `begin`), one moment and stream. One check for room, then straight writes.
        void push_run(std::uint64_t id, std::uint64_t base, std::size_t begin,
                      std::span<const std::size_t> ends, std::size_t separator, std::uint64_t stamp,
                      std::uint32_t stream);
        void drop_front(std::size_t count);

      private:
        // Room for `more` entries past the ones held.
        void grow(std::size_t more = 1);
        [[nodiscard]] std::size_t wrap(std::size_t at) const {
            return at >= slots_.size() ? at - slots_.size() : at;
        }
        std::vector<Entry> slots_;
        std::size_t head_ = 0;
        std::size_t size_ = 0;
    };
    // The texts of a list, written once and never moved: in blocks that a run of lines fills
    // in one piece, where a block whose lines are all gone is emptied and taken again for the
    // next texts. A chatty child's text so stays in the same warm memory instead of being moved
    // down at every cut, or landing in fresh pages.
    class Texts {
      public:
        // Stores `text` in one piece; answers its offset since the list was made.
        std::uint64_t append(std::string_view text);
        [[nodiscard]] std::string_view view(std::uint64_t begin, std::uint64_t end) const;
        // Gives up the blocks that hold nothing from `offset` on.
        void drop_before(std::uint64_t offset);
        [[nodiscard]] std::uint64_t end() const { return end_; }

      private:
        struct Block {
            std::uint64_t base;  // offset of the block's first byte
            std::string text;
        };
        std::deque<Block> blocks_;
        std::string spare_;  // an emptied block's room, for the next block
        std::uint64_t end_ = 0;
    };
    struct List {
        Entries entries;
        Texts texts;
        std::deque<std::string> stamps;
        std::uint64_t stamps_base = 0;  // number of stamps.front()
        std::uint64_t add_stamp(std::string_view stamp);
        void push(std::uint64_t id, std::uint32_t stream, std::uint64_t stamp,
                  std::string_view text);
        // Cut back to the newest `keep` lines, dropping what no line refers to any more.
        void trim_to(std::size_t keep);
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };
    List& list_for(std::string_view key);
    std::uint32_t stream_number(std::string_view stream);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, List, KeyHash, std::equal_to<>> lists_;
    std::vector<std::string> streams_;  // every stream name once
};

// Removes carriage returns and terminal escape sequences (CSI, OSC and two-character forms);
// everything else, other control characters and all non-ASCII text included, is kept.
[[nodiscard]] std::string clean_log_text(std::string_view text);
// The same, appended to `out`.
void clean_log_text_into(std::string& out, std::string_view text);

// Events handed to the page in one go, in runs: `count` log lines of one group, or (an empty
// group) one event that is no log line.
struct LogLineRun {
    std::string_view group;
    std::size_t count = 1;
};

// Of such a sequence, the log lines that change nothing the page shows: it keeps a list as the
// store keeps it, so of a stretch of log lines (no other event between) whole trim cycles of a
// group's oldest lines can go when more than kLogMaxLines lines of the group follow them in the
// stretch. Answers for each run how many of its first lines can be left out.
[[nodiscard]] std::vector<std::size_t> superseded_log_lines(std::span<const LogLineRun> runs);

// The length a list of `length` lines has after `added` appends, each trimmed as `append` trims.
[[nodiscard]] std::size_t bounded_length(std::size_t length, std::size_t added);

// Cleans, stamps and appends one line, cut to kLogLineMaxBytes; answers the text as stored.
// Never fails.
std::string push_log(LogStore& store, std::string_view key, std::string_view stream,
                     std::string_view text);
// The same for a text that is clean already; answers the line's id.
std::uint64_t push_clean_log(LogStore& store, std::string_view key, std::string_view stream,
                             std::string_view cleaned);
[[nodiscard]] std::vector<LogLine> get_logs(const LogStore& store, std::string_view key);
void clear_logs(LogStore& store, std::string_view key);

// Each line as "[{timestamp}] {stream}: {text}", joined by newlines, none after the last.
[[nodiscard]] std::string logs_report(const LogStore& store, std::string_view key);

// The local time as stored in a line; the same text as util::rfc3339_local, made cheaply.
[[nodiscard]] std::string log_timestamp_now();

// The "log-line" event of a stored line: {"appId", "mode", "stream", "text", "id"}, the id being
// the stored line's, so that a view that has read the line already can drop its event.
[[nodiscard]] util::Json log_line_payload(std::string_view app_id, std::string_view mode,
                                          std::string_view stream, std::string text,
                                          std::uint64_t id);
// Failures dropped.
void emit_log_line(seam::AppHandle& app, std::string_view app_id, std::string_view mode,
                   std::string_view stream, std::string text, std::uint64_t id);

// The same event written as JSON text without a JSON value in between, for the capture, which
// announces every line of a child: `log_line_prefix` is the payload up to the text (the same for
// every line of one pipe), `log_line_group` names the page's list the lines go to.
[[nodiscard]] std::string log_line_prefix(std::string_view app_id, std::string_view mode,
                                          std::string_view stream);
[[nodiscard]] std::string log_line_group(std::string_view app_id, std::string_view mode);
[[nodiscard]] std::string log_line_json(std::string_view prefix, std::string_view text,
                                        std::uint64_t id);
// The same with the id written in decimal already.
[[nodiscard]] std::string log_line_json(std::string_view prefix, std::string_view text,
                                        std::string_view id_digits);
// The same, appended to `out`, then `suffix`; `plain` says the text is known to be plain
// (plain_prefix_length covers it all), which spares the search for bytes to escape.
void append_log_line_json(std::string& out, std::string_view prefix, std::string_view text,
                          std::string_view id_digits, bool plain = false,
                          std::string_view suffix = {});

// Writes the events of plain lines (plain_prefix_length covers each text) one after the other,
// as append_log_line_json between a head and a tail writes them. An event's front (the head and
// the payload up to the text) and its end (the id, what closes the payload, the tail) are made
// once and kept, the id stepped in place from line to line, and every piece goes out in moves of
// sixteen bytes: no search for bytes to escape and no branch on a piece's length. A move may
// write up to 15 bytes past its piece, where the next piece then goes; so the room written into
// must reach kSlack bytes past the last event's end, and what lies there is left unspecified.
class PlainLineEvents {
  public:
    static constexpr std::size_t kSlack = 64;

    PlainLineEvents() { make_end("0"); }
    // Makes the front and the end afresh only when one of them changes; the id stays.
    void prepare(std::string_view head, std::string_view prefix, std::string_view tail);
    void set_id(std::uint64_t id);
    // One in ten steps carries past the last digit.
    void next_id() {
        if (ones_ == '9') {
            carry();
            return;
        }
        ++ones_;
#if defined(__SSE2__)
        // As wide as the moves that read the end next: a narrow store there would hold up the
        // next line's move until it had left for the cache.
        auto* chunk = reinterpret_cast<__m128i*>(end_.data() + ones_chunk_);
        _mm_storeu_si128(chunk, _mm_add_epi8(_mm_loadu_si128(chunk),
                                             _mm_load_si128(reinterpret_cast<__m128i*>(one_))));
#else
        ++end_[kIdAt + digits_ - 1];
#endif
    }
    [[nodiscard]] std::string_view id() const {
        return {end_.data() + kIdAt, digits_};
    }
    // The most an event takes besides its text, whatever its id.
    [[nodiscard]] std::size_t frame_bytes() const {
        return front_size_ + kIdAt + 20 + 1 + tail_.size();
    }

    // Writes the next line's event at `to`, steps the id and answers where the event ends. The
    // bytes of `text` are read in moves too, never past `readable_end`.
    char* write(char* to, std::string_view text, const char* readable_end) {
        to = move_in_sixteens(to, front_.data(), front_size_);
        const std::size_t n = text.size();
        if (n != 0) {
            if (n <= kMovedMost &&
                static_cast<std::size_t>(readable_end - text.data()) >= rounded_up(n))
                move_in_sixteens(to, text.data(), n);
            else
                std::memcpy(to, text.data(), n);
            to += n;
        }
        to = move_in_sixteens(to, end_.data(), end_size_);
        next_id();
        return to;
    }

  private:
    static constexpr std::size_t kIdAt = 7;  // after `","id":`
    static constexpr std::size_t kMovedMost = 256;

    static std::size_t rounded_up(std::size_t n) {
        return (n + 15) & ~std::size_t{15};
    }
    // Copies `n` bytes in moves of sixteen, reading and writing up to the next multiple.
    static char* move_in_sixteens(char* to, const char* from, std::size_t n) {
        for (std::size_t k = 0; k < n; k += 16) std::memcpy(to + k, from + k, 16);
        return to + n;
    }
    void carry();
    // The end for the id in digits_ and the tail, in padded room.
    void make_end(std::string_view digits);

    std::string head_, prefix_, tail_;  // what front_ and end_ were made of
    bool made_ = false;
    std::string front_;  // padded to a multiple of sixteen bytes
    std::size_t front_size_ = 0;
    std::string end_ = std::string(32, '\0');  // padded to a multiple of sixteen bytes
    std::size_t end_size_ = 0;
    std::size_t digits_ = 0;
    char ones_ = '0';             // the id's last digit
    std::size_t ones_chunk_ = 0;  // where the sixteen bytes of end_ that hold it start
    alignas(16) char one_[16]{};  // 1 at its place in them
};

// The length of the leading bytes of `text` that need no cleaning, no UTF-8 check and no JSON
// escaping: printable ASCII other than quote and backslash. A line made only of them is stored
// and announced as it stands, which is what nearly every line of a server is.
[[nodiscard]] std::size_t plain_prefix_length(std::string_view text);
// The plain lines at the front of `chunk`, each ended by a line feed and at most
// kLogLineMaxBytes long: their ends (where their line feeds are) appended to `ends`. Answers
// the bytes they take, their line feeds included.
std::size_t plain_line_ends(std::string_view chunk, std::vector<std::size_t>& ends);
// The same in the steps every processor of the kind has, never the wider ones some offer: what
// plain_line_ends does on a processor without them.
std::size_t plain_line_ends_narrow(std::string_view chunk, std::vector<std::size_t>& ends);

// `text` as a JSON string, quotes included, byte for byte as the JSON writer of the events writes
// it (only quote, backslash and control characters escaped; UTF-8 kept as it is).
void append_json_string(std::string& out, std::string_view text);

// Stores a line and then announces it, so that every open view gets each line once.
void push_log_and_emit(LogStore& store, seam::AppHandle& app, std::string_view app_id,
                       std::string_view mode, std::string_view stream, std::string_view text);

}  // namespace logs
