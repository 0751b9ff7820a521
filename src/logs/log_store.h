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
        void drop_front(std::size_t count);

      private:
        void grow();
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

// What an event written by write_plain_log_line holds besides its front, its text and its
// tail: the text's closing quote, the id's key and up to 20 digits, and the payload's end.
inline constexpr std::size_t kPlainLogLineRoom = 1 + 6 + 20 + 1;
// The payload of a line up to its text, after `head`: `prefix` and the text's opening quote.
[[nodiscard]] std::string log_line_front(std::string_view head, std::string_view prefix);
// Writes at `to` the event of a line whose text is plain (plain_prefix_length covers it all):
// `front` (from log_line_front), the text, the id, the payload's end, then `tail`; answers where
// it ends, at most front, text, tail and kPlainLogLineRoom bytes on.
// Copies `bytes` to `to` and answers where they end there. A line's pieces are mostly a few
// dozen bytes, where the moves of fixed size below cost less than a call to memcpy.
inline char* copy_piece(char* to, std::string_view bytes) {
    const char* from = bytes.data();
    const std::size_t n = bytes.size();
    if (n > 256) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        // Sixteen bytes a move, the last move overlapping the one before it.
        for (std::size_t k = 0; k + 16 < n; k += 16) std::memcpy(to + k, from + k, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
    }
    return to + n;
}

// Inline: it runs once per line of a flood.
inline char* write_plain_log_line(char* to, std::string_view front, std::string_view text,
                                  std::string_view id_digits, std::string_view tail) {
    static constexpr std::string_view kTextEnd = "\",\"id\":";
    to = copy_piece(to, front);
    to = copy_piece(to, text);
    to = copy_piece(to, kTextEnd);
    to = copy_piece(to, id_digits);
    *to++ = '}';
    return copy_piece(to, tail);
}

// The decimal text of consecutive line ids, stepped one by one instead of written afresh for
// every line of a batch.
class LogIdText {
  public:
    explicit LogIdText(std::uint64_t id) { set(id); }
    void set(std::uint64_t id);
    void next() {
        // Nine in ten steps change the last digit only.
        if (length_ > 0 && digits_[length_ - 1] != '9') {
            ++digits_[length_ - 1];
            return;
        }
        carry();
    }
    [[nodiscard]] std::string_view view() const { return {digits_, length_}; }

  private:
    void carry();
    char digits_[21];
    std::size_t length_ = 0;
};

// The length of the leading bytes of `text` that need no cleaning, no UTF-8 check and no JSON
// escaping: printable ASCII other than quote and backslash. A line made only of them is stored
// and announced as it stands, which is what nearly every line of a server is.
[[nodiscard]] std::size_t plain_prefix_length(std::string_view text);
// The plain lines at the front of `chunk`, each ended by a line feed and at most
// kLogLineMaxBytes long: their ends (where their line feeds are) appended to `ends`. Answers
// the bytes they take, their line feeds included.
std::size_t plain_line_ends(std::string_view chunk, std::vector<std::size_t>& ends);

// `text` as a JSON string, quotes included, byte for byte as the JSON writer of the events writes
// it (only quote, backslash and control characters escaped; UTF-8 kept as it is).
void append_json_string(std::string& out, std::string_view text);

// Stores a line and then announces it, so that every open view gets each line once.
void push_log_and_emit(LogStore& store, seam::AppHandle& app, std::string_view app_id,
                       std::string_view mode, std::string_view stream, std::string_view text);

}  // namespace logs
