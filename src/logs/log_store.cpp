#include "logs/log_store.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Steps of 64 bytes in two wide moves, chosen when the program runs on a processor that has them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_WIDE_STEPS 1
#include <immintrin.h>
#endif

#include "seam/app_handle.h"
#include "util/text.h"

namespace logs {

std::atomic<std::uint64_t> LOG_SEQ{0};

util::Json to_json(const LogLine& line) {
    util::Json out = util::Json::object();
    out["id"] = line.id;
    out["stream"] = line.stream;
    out["text"] = line.text;
    out["timestamp"] = line.timestamp;
    return out;
}

util::Json to_json(const std::vector<LogLine>& lines) {
    util::Json out = util::Json::array();
    for (const auto& line : lines) out.push_back(to_json(line));
    return out;
}

LogStore::List& LogStore::list_for(std::string_view key) {
    auto it = lists_.find(key);
    if (it == lists_.end()) it = lists_.emplace(std::string(key), List{}).first;
    return it->second;
}

std::uint32_t LogStore::stream_number(std::string_view stream) {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i] == stream) return static_cast<std::uint32_t>(i);
    }
    streams_.emplace_back(stream);
    return static_cast<std::uint32_t>(streams_.size() - 1);
}

std::uint64_t LogStore::List::add_stamp(std::string_view stamp) {
    if (stamps.empty() || stamps.back() != stamp) stamps.emplace_back(stamp);
    return stamps_base + stamps.size() - 1;
}

namespace {

// A quiet list takes little room; a chatty one's blocks grow to a few reads' worth of lines,
// small enough to stay in the caches.
constexpr std::size_t kFirstTextBlockBytes = 4 * 1024;
constexpr std::size_t kTextBlockBytes = 256 * 1024;

}  // namespace

std::uint64_t LogStore::Texts::append(std::string_view text) {
    if (blocks_.empty() ||
        blocks_.back().text.size() + text.size() > blocks_.back().text.capacity()) {
        std::size_t want = blocks_.empty()
                               ? kFirstTextBlockBytes
                               : std::min(2 * blocks_.back().text.capacity(), kTextBlockBytes);
        want = std::max(want, text.size());
        std::string room;
        if (spare_.capacity() >= want) room.swap(spare_);
        // Blocks are made to their full room at once: an append never moves a block.
        room.reserve(want);
        blocks_.push_back({end_, std::move(room)});
    }
    blocks_.back().text.append(text);
    std::uint64_t begin = end_;
    end_ += text.size();
    return begin;
}

std::string_view LogStore::Texts::view(std::uint64_t begin, std::uint64_t end) const {
    if (begin == end) return {};
    // Lines are read front to back and most are in the newest blocks: few blocks, a short search.
    auto block = std::upper_bound(blocks_.begin(), blocks_.end(), begin,
                                  [](std::uint64_t at, const Block& b) { return at < b.base; });
    --block;
    return std::string_view(block->text)
        .substr(static_cast<std::size_t>(begin - block->base),
                static_cast<std::size_t>(end - begin));
}

void LogStore::Texts::drop_before(std::uint64_t offset) {
    while (!blocks_.empty() && blocks_.front().base + blocks_.front().text.size() <= offset &&
           (blocks_.size() > 1 || offset == end_)) {
        auto& room = blocks_.front().text;
        // The room of one long line is given back rather than kept for good.
        if (room.capacity() <= kTextBlockBytes && room.capacity() > spare_.capacity()) {
            room.clear();
            spare_.swap(room);
        }
        blocks_.pop_front();
    }
}

void LogStore::List::push(std::uint64_t id, std::uint32_t stream, std::uint64_t stamp,
                          std::string_view text) {
    std::uint64_t begin = texts.append(text);
    entries.push_back({id, begin, begin + text.size(), stamp, stream});
}

void LogStore::Entries::grow(std::size_t more) {
    // A list grows to the most a list holds between its cuts, and past it only for lines
    // appended one by one in a single hold of the lock.
    constexpr std::size_t kFull = kLogMaxLines + 1;
    std::size_t room = std::max<std::size_t>(16, 2 * size_);
    if (size_ < kFull) room = std::min(room, kFull);
    room = std::max(room, size_ + more);
    std::vector<Entry> slots;
    slots.reserve(room);
    for (std::size_t i = 0; i < size_; ++i) slots.push_back((*this)[i]);
    slots.resize(room);
    slots_.swap(slots);
    head_ = 0;
}

void LogStore::Entries::push_run(std::uint64_t id, std::uint64_t base, std::size_t begin,
                                 std::span<const std::size_t> ends, std::size_t separator,
                                 std::uint64_t stamp, std::uint32_t stream) {
    if (size_ + ends.size() > slots_.size()) grow(ends.size());
    std::size_t at = wrap(head_ + size_);
    size_ += ends.size();
    for (std::size_t i = 0; i < ends.size();) {
        // Up to the ring's end, then on from its start.
        const std::size_t stretch = std::min(ends.size() - i, slots_.size() - at);
        Entry* to = slots_.data() + at;
        for (const std::size_t last = i + stretch; i < last; ++i) {
            *to++ = {id + i, base + begin, base + ends[i], stamp, stream};
            begin = ends[i] + separator;
        }
        at = 0;
    }
}

void LogStore::Entries::drop_front(std::size_t count) {
    head_ = wrap(head_ + count);
    size_ -= count;
}

void LogStore::List::trim_to(std::size_t keep) {
    if (entries.size() <= keep) return;
    entries.drop_front(entries.size() - keep);
    std::uint64_t text_from = entries.empty() ? texts.end() : entries.front().begin;
    std::uint64_t stamp_from =
        entries.empty() ? stamps_base + stamps.size() : entries.front().stamp;
    texts.drop_before(text_from);
    while (stamps_base < stamp_from) {
        stamps.pop_front();
        ++stamps_base;
    }
}

void LogStore::append(std::string_view key, LogLine line) {
    std::lock_guard lock(mutex_);
    auto& list = list_for(key);
    list.push(line.id, stream_number(line.stream), list.add_stamp(line.timestamp), line.text);
    if (list.entries.size() > kLogMaxLines) list.trim_to(kLogKeepAfterTrim);
}

std::size_t bounded_length(std::size_t length, std::size_t added) {
    std::size_t total = length + added;
    if (total <= kLogMaxLines) return total;
    // Past the first cut the length runs through kLogKeepAfterTrim..kLogMaxLines and round.
    std::size_t until_first_cut = kLogMaxLines + 1 - std::min(length, kLogMaxLines);
    if (added < until_first_cut) return total;
    constexpr std::size_t cycle = kLogMaxLines + 1 - kLogKeepAfterTrim;
    return kLogKeepAfterTrim + (added - until_first_cut) % cycle;
}

std::vector<std::size_t> superseded_log_lines(std::span<const LogLineRun> runs) {
    constexpr std::size_t follow = kLogMaxLines + 1;
    constexpr std::size_t cycle = kLogMaxLines + 1 - kLogKeepAfterTrim;
    std::vector<std::size_t> skip(runs.size(), 0);
    std::unordered_map<std::string_view, std::size_t> counts;
    std::size_t at = 0;
    while (at < runs.size()) {
        std::size_t stretch_end = at;
        counts.clear();
        for (; stretch_end < runs.size() && !runs[stretch_end].group.empty(); ++stretch_end)
            counts[runs[stretch_end].group] += runs[stretch_end].count;
        bool any = false;
        for (auto& [group, count] : counts) {
            count = count >= follow + cycle ? (count - follow) / cycle * cycle : 0;
            any = any || count > 0;
        }
        for (std::size_t i = at; any && i < stretch_end; ++i) {
            auto& left = counts[runs[i].group];
            skip[i] = std::min(left, runs[i].count);
            left -= skip[i];
        }
        at = stretch_end + 1;  // past the event that ended the stretch
    }
    return skip;
}

void LogStore::append_all(std::string_view key, std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(mutex_);
    auto& list = list_for(key);
    std::size_t keep = bounded_length(list.entries.size(), lines.size());
    for (const auto& line : lines)
        list.push(line.id, stream_number(line.stream), list.add_stamp(line.timestamp), line.text);
    list.trim_to(keep);
    lines.clear();
}

std::uint64_t LogStore::append_run(std::string_view key, std::string_view stream,
                                   std::string_view timestamp, std::string_view texts,
                                   std::span<const std::size_t> ends, std::size_t separator) {
    if (ends.empty()) return LOG_SEQ.load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    auto& list = list_for(key);
    std::size_t count = ends.size();
    std::size_t keep = bounded_length(list.entries.size(), count);
    std::uint64_t id = LOG_SEQ.fetch_add(count, std::memory_order_relaxed);
    // Of a run longer than the list keeps, the oldest lines would only be cut again: they take
    // their ids and nothing else.
    std::size_t first = count > keep ? count - keep : 0;
    std::size_t from = first == 0 ? 0 : ends[first - 1] + separator;
    // What the run pushes out goes first, so the list never holds more than it keeps.
    list.trim_to(keep - (count - first));
    std::uint32_t number = stream_number(stream);
    std::uint64_t stamp = list.add_stamp(timestamp);
    std::uint64_t base = list.texts.append(texts.substr(from, ends[count - 1] - from)) - from;
    list.entries.push_run(id + first, base, from, ends.subspan(first), separator, stamp, number);
    return id;
}

std::vector<LogLine> LogStore::copy(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) return {};
    const auto& list = it->second;
    std::vector<LogLine> out;
    out.reserve(list.entries.size());
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const auto& entry = list.entries[i];
        auto& line = out.emplace_back();
        line.id = entry.id;
        line.stream = streams_[entry.stream];
        line.text.assign(list.texts.view(entry.begin, entry.end));
        line.timestamp = list.stamps[static_cast<std::size_t>(entry.stamp - list.stamps_base)];
    }
    return out;
}

void LogStore::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = lists_.find(key); it != lists_.end()) lists_.erase(it);
}

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// Length of the UTF-8 sequence a lead byte starts; stray bytes count as one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::string clean_log_text(std::string_view text) {
    std::string out;
    clean_log_text_into(out, text);
    return out;
}

void clean_log_text_into(std::string& out, std::string_view text) {
    // Most lines hold neither: one copy.
    if (std::memchr(text.data(), '\r', text.size()) == nullptr &&
        std::memchr(text.data(), kEsc, text.size()) == nullptr) {
        out.append(text);
        return;
    }
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c != kEsc) {
            // Copy the run up to the next character of interest in one step.
            std::size_t j = i + 1;
            while (j < n && text[j] != '\r' && text[j] != kEsc) ++j;
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        if (i + 1 >= n) break;  // a final escape is dropped
        char kind = text[i + 1];
        if (kind == '[') {
            std::size_t j = i + 2;
            while (j < n) {
                auto code = static_cast<unsigned char>(text[j]);
                ++j;
                if (code >= 64 && code <= 126) break;
            }
            i = j;
        } else if (kind == ']') {
            std::size_t j = i + 2;
            for (;;) {
                if (j >= n) break;
                char k = text[j];
                if (k == kBel) {
                    ++j;
                    break;
                }
                if (k == kEsc && j + 1 < n && text[j + 1] == '\\') {
                    j += 2;
                    break;
                }
                ++j;  // an escape not followed by '\' does not end it; look at what follows
            }
            i = j;
        } else {
            // The escape and the whole character after it, which may be more than one byte.
            std::size_t len = sequence_length(static_cast<unsigned char>(kind));
            i = std::min(n, i + 1 + len);
        }
    }
}

std::string log_timestamp_now() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Formatting the calendar part once per second keeps a flood of lines cheap.
    thread_local time_t cached_second = -1;
    thread_local char prefix[32];
    thread_local std::size_t prefix_len = 0;
    thread_local char offset[32];
    if (now.tv_sec != cached_second) {
        std::tm tm{};
        ::localtime_r(&now.tv_sec, &tm);
        prefix_len = std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S", &tm);
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        cached_second = now.tv_sec;
    }
    std::string out;
    out.reserve(prefix_len + 10 + 6);
    out.append(prefix, prefix_len);
    long nanos = now.tv_nsec;
    if (nanos != 0) {
        char digits[10];
        int width = 9;
        long value = nanos;
        if (nanos % 1'000'000 == 0) {
            width = 3;
            value = nanos / 1'000'000;
        } else if (nanos % 1000 == 0) {
            width = 6;
            value = nanos / 1000;
        }
        for (int k = width - 1; k >= 0; --k) {
            digits[k] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(width));
    }
    out.append(offset);
    return out;
}

std::size_t cut_length(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text.size();
    // text[end] is the first byte left out: a continuation byte there means the cut falls inside
    // a character, which then goes whole.
    std::size_t end = most;
    for (int back = 0;
         back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    return end;
}

void append_cut_marker(std::string& out, std::uint64_t left_out) {
    out.append("\u2026 [").append(std::to_string(left_out)).append(" bytes left out]");
}

namespace {

// A line's text as the store keeps it: its front cleaned, the cut marked.
std::string stored_text(std::string_view text) {
    const std::size_t kept = cut_length(text);
    std::string out = clean_log_text(text.substr(0, kept));
    if (kept < text.size()) append_cut_marker(out, text.size() - kept);
    return out;
}

}  // namespace

std::uint64_t push_clean_log(LogStore& store, std::string_view key, std::string_view stream,
                             std::string_view cleaned) {
    const std::size_t end = cleaned.size();
    return store.append_run(key, stream, log_timestamp_now(), cleaned, {&end, 1});
}

std::string push_log(LogStore& store, std::string_view key, std::string_view stream,
                     std::string_view text) {
    std::string cleaned = stored_text(text);
    push_clean_log(store, key, stream, cleaned);
    return cleaned;
}

std::vector<LogLine> get_logs(const LogStore& store, std::string_view key) {
    return store.copy(key);
}

void clear_logs(LogStore& store, std::string_view key) {
    store.erase(key);
}

std::string logs_report(const LogStore& store, std::string_view key) {
    auto lines = get_logs(store, key);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append("[").append(lines[i].timestamp).append("] ");
        out.append(lines[i].stream).append(": ").append(lines[i].text);
    }
    return out;
}

util::Json log_line_payload(std::string_view app_id, std::string_view mode, std::string_view stream,
                            std::string text, std::uint64_t id) {
    // Built in place: this runs once per line of every child, so no key search and no regrowth.
    util::Json payload = util::Json::object();
    auto& fields = payload.get_ref<util::Json::object_t&>();
    fields.reserve(5);
    using Fields = util::Json::object_t::Container;
    fields.Fields::emplace_back("appId", app_id);
    fields.Fields::emplace_back("mode", mode);
    fields.Fields::emplace_back("stream", stream);
    fields.Fields::emplace_back("text", std::move(text));
    fields.Fields::emplace_back("id", id);
    return payload;
}

void emit_log_line(seam::AppHandle& app, std::string_view app_id, std::string_view mode,
                   std::string_view stream, std::string text, std::uint64_t id) {
    try {
        if (!util::is_valid_utf8(text)) {
            // Only the JSON writer knows how to replace what is not UTF-8.
            app.emit("log-line", log_line_payload(app_id, mode, stream, std::move(text), id));
            return;
        }
        app.emit_serialized("log-line",
                            log_line_json(log_line_prefix(app_id, mode, stream), text, id),
                            log_line_group(app_id, mode));
    } catch (...) {
        // A failed emission is dropped; the line is stored already.
    }
}

namespace {

// The bytes a search below stops at: those a JSON string escapes (controls, quote, backslash),
// or those and every byte from 0x80 up, which may need a UTF-8 check.
enum class Stop { Escaped, NotPlain };

template <Stop kStop>
bool stops_at(unsigned char c) {
    bool escaped = c < 0x20 || c == '"' || c == '\\';
    if constexpr (kStop == Stop::NotPlain) return escaped || c >= 0x80;
    return escaped;
}

#if defined(__SSE2__)
// Per byte of `block`, all ones where a search stops.
template <Stop kStop>
__m128i stop_bytes(__m128i block) {
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                   _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
    if constexpr (kStop == Stop::NotPlain) {
        // Compared as signed bytes, everything from 0x80 up is below a space as well.
        special = _mm_or_si128(special, _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
    } else {
        const __m128i control_max = _mm_set1_epi8(0x1f);
        special =
            _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(block, control_max), control_max));
    }
    return special;
}

template <Stop kStop>
int stop_mask(__m128i block) {
    return _mm_movemask_epi8(stop_bytes<kStop>(block));
}
#endif

template <Stop kStop>
std::size_t find_stop_bytewise(std::string_view text, std::size_t i) {
    for (; i < text.size(); ++i) {
        if (stops_at<kStop>(static_cast<unsigned char>(text[i]))) return i;
    }
    return text.size();
}

// The offset of the first byte of `text` to stop at, or its length when there is none; sixteen
// bytes a step where the processor allows, since this runs over every byte of every line.
template <Stop kStop>
std::size_t find_stop(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four blocks a step, their matches joined before the one test: a line's plain bytes are
    // passed at little more than the cost of loading them.
    for (; i + 64 <= text.size(); i += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
        const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1),
                      c = _mm_loadu_si128(at + 2), d = _mm_loadu_si128(at + 3);
        const __m128i any = _mm_or_si128(_mm_or_si128(stop_bytes<kStop>(a), stop_bytes<kStop>(b)),
                                         _mm_or_si128(stop_bytes<kStop>(c), stop_bytes<kStop>(d)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= text.size(); i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        if (int mask = stop_mask<kStop>(block); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    return find_stop_bytewise<kStop>(text, i);
}

}  // namespace

std::size_t plain_prefix_length(std::string_view text) {
    return find_stop<Stop::NotPlain>(text);
}

namespace {

// The plain lines at the front of a read, found 64 bytes a step, the line feeds and other stops
// of a step as bits: no search starts afresh at each line.
class PlainLineScan {
  public:
    PlainLineScan(std::string_view chunk, std::vector<std::size_t>& ends)
        : chunk_(chunk), ends_(ends) {}

    // Answers the bytes the plain lines take, their line feeds included.
    std::size_t run(bool wide) {
#if defined(ORVEL_WIDE_STEPS)
        if (wide ? wide_steps() : narrow_steps()) bytewise();
#else
        (void)wide;
        if (narrow_steps()) bytewise();
#endif
        return start_;
    }

  private:
    // A line feed at `end`: answers whether the line it ends is one to take.
    bool take(std::size_t end) {
        if (end - start_ > kLogLineMaxBytes) return false;
        ends_.push_back(end);
        start_ = end + 1;
        return true;
    }

    // The line feeds of the step at `at_`, up to its first other stop: answers whether the scan
    // goes on past the step.
    bool take_step(std::uint64_t feeds, std::uint64_t others) {
        for (std::uint64_t left = others ? feeds & ((others & (0 - others)) - 1) : feeds; left;
             left &= left - 1)
            if (!take(at_ + static_cast<std::size_t>(__builtin_ctzll(left)))) return false;
        return others == 0;
    }

    // Each answers whether the scan goes on past the steps it made.
    bool narrow_steps();
#if defined(ORVEL_WIDE_STEPS)
    __attribute__((target("avx2"))) bool wide_steps();
#endif

    void bytewise() {
        for (; at_ < chunk_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(chunk_[at_]);
            if (c == '\n') {
                if (!take(at_)) return;
            } else if (stops_at<Stop::NotPlain>(c)) {
                return;
            }
        }
    }

    std::string_view chunk_;
    std::vector<std::size_t>& ends_;
    std::size_t start_ = 0;  // where the line being read starts
    std::size_t at_ = 0;     // where the next step starts
};

bool PlainLineScan::narrow_steps() {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    for (; at_ + 64 <= chunk_.size(); at_ += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(chunk_.data() + at_);
        __m128i blocks[4];
        __m128i stop_blocks[4];
        for (int k = 0; k < 4; ++k) {
            blocks[k] = _mm_loadu_si128(at + k);
            stop_blocks[k] = stop_bytes<Stop::NotPlain>(blocks[k]);
        }
        // Most of a long line's steps hold no stop at all: one test passes them.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(stop_blocks[0], stop_blocks[1]),
                                           _mm_or_si128(stop_blocks[2], stop_blocks[3]))) == 0)
            continue;
        std::uint64_t feeds = 0;
        __m128i other_blocks[4];  // the stops that are no line feed
        for (int k = 0; k < 4; ++k) {
            const __m128i feed_block = _mm_cmpeq_epi8(blocks[k], feed);
            other_blocks[k] = _mm_andnot_si128(feed_block, stop_blocks[k]);
            feeds |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(feed_block))}
                     << (16 * k);
        }
        // And most of a short line's steps hold line feeds only.
        std::uint64_t others = 0;
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(other_blocks[0], other_blocks[1]),
                                           _mm_or_si128(other_blocks[2], other_blocks[3]))) != 0) {
            for (int k = 0; k < 4; ++k)
                others |=
                    std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(other_blocks[k]))}
                    << (16 * k);
        }
        if (!take_step(feeds, others)) return false;
    }
#endif
    return true;
}

#if defined(ORVEL_WIDE_STEPS)
// The same in two moves of 32 bytes a step, where the processor has them.
__attribute__((target("avx2"))) bool PlainLineScan::wide_steps() {
    const __m256i feed = _mm256_set1_epi8('\n');
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    // Compared as signed bytes, everything from 0x80 up is below a space as well.
    const __m256i space = _mm256_set1_epi8(0x20);
    for (; at_ + 64 <= chunk_.size(); at_ += 64) {
        const auto* at = reinterpret_cast<const __m256i*>(chunk_.data() + at_);
        const __m256i a = _mm256_loadu_si256(at);
        const __m256i b = _mm256_loadu_si256(at + 1);
        const __m256i stops_a = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
            _mm256_cmpgt_epi8(space, a));
        const __m256i stops_b = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
            _mm256_cmpgt_epi8(space, b));
        const __m256i stops = _mm256_or_si256(stops_a, stops_b);
        if (_mm256_testz_si256(stops, stops)) continue;
        const __m256i feeds_a = _mm256_cmpeq_epi8(a, feed);
        const __m256i feeds_b = _mm256_cmpeq_epi8(b, feed);
        const std::uint64_t feeds =
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(feeds_a))} |
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(feeds_b))} << 32;
        const __m256i others_a = _mm256_andnot_si256(feeds_a, stops_a);
        const __m256i others_b = _mm256_andnot_si256(feeds_b, stops_b);
        const __m256i any_other = _mm256_or_si256(others_a, others_b);
        std::uint64_t others = 0;
        if (!_mm256_testz_si256(any_other, any_other))
            others = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(others_a))} |
                     std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(others_b))}
                         << 32;
        if (!take_step(feeds, others)) return false;
    }
    return true;
}
#endif

bool has_wide_steps() {
#if defined(ORVEL_WIDE_STEPS)
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
#else
    return false;
#endif
}

}  // namespace

std::size_t plain_line_ends(std::string_view chunk, std::vector<std::size_t>& ends) {
    return PlainLineScan(chunk, ends).run(has_wide_steps());
}

std::size_t plain_line_ends_narrow(std::string_view chunk, std::vector<std::size_t>& ends) {
    return PlainLineScan(chunk, ends).run(false);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (;;) {
        std::size_t plain = find_stop<Stop::Escaped>(text);
        out.append(text.data(), plain);
        if (plain == text.size()) break;
        auto c = static_cast<unsigned char>(text[plain]);
        text.remove_prefix(plain + 1);
        out.push_back('\\');
        switch (c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.push_back('"');
}

std::string log_line_prefix(std::string_view app_id, std::string_view mode,
                            std::string_view stream) {
    std::string out = "{\"appId\":";
    append_json_string(out, app_id);
    out.append(",\"mode\":");
    append_json_string(out, mode);
    out.append(",\"stream\":");
    append_json_string(out, stream);
    out.append(",\"text\":");
    return out;
}

std::string log_line_group(std::string_view app_id, std::string_view mode) {
    // Length first, so no app id and mode can spell the group of another pair.
    std::string out = std::to_string(app_id.size());
    out.push_back(':');
    out.append(app_id).append(mode);
    return out;
}

std::string log_line_json(std::string_view prefix, std::string_view text, std::uint64_t id) {
    char digits[20];
    auto written = std::to_chars(std::begin(digits), std::end(digits), id).ptr;
    return log_line_json(prefix, text,
                         std::string_view(digits, static_cast<std::size_t>(written - digits)));
}

std::string log_line_json(std::string_view prefix, std::string_view text,
                          std::string_view id_digits) {
    std::string out;
    append_log_line_json(out, prefix, text, id_digits);
    return out;
}

void append_log_line_json(std::string& out, std::string_view prefix, std::string_view text,
                          std::string_view id_digits, bool plain, std::string_view suffix) {
    static constexpr std::string_view kIdKey = ",\"id\":";
    const auto at = out.size();
    const auto least =
        at + prefix.size() + text.size() + 2 + kIdKey.size() + id_digits.size() + 1 + suffix.size();
    // Grown here, geometrically, so that resize_and_overwrite below never has to grow it.
    if (out.capacity() < least) out.reserve(std::max(2 * out.capacity(), least));
    if (plain || find_stop<Stop::Escaped>(text) == text.size()) {
        // Nothing to escape, as in nearly every line: the event is a few copies.
        out.resize_and_overwrite(least, [&](char* data, std::size_t size) {
            char* to = data + at;
            std::memcpy(to, prefix.data(), prefix.size());
            to += prefix.size();
            *to++ = '"';
            if (!text.empty()) std::memcpy(to, text.data(), text.size());
            to += text.size();
            *to++ = '"';
            std::memcpy(to, kIdKey.data(), kIdKey.size());
            to += kIdKey.size();
            std::memcpy(to, id_digits.data(), id_digits.size());
            to += id_digits.size();
            *to++ = '}';
            // An empty view may have no data at all, which memcpy must not be given.
            if (!suffix.empty()) std::memcpy(to, suffix.data(), suffix.size());
            return size;
        });
        return;
    }
    out.append(prefix);
    append_json_string(out, text);
    out.append(kIdKey).append(id_digits);
    out.push_back('}');
    out.append(suffix);
}

void PlainLineEvents::prepare(std::string_view head, std::string_view prefix,
                              std::string_view tail) {
    if (made_ && head == head_ && prefix == prefix_ && tail == tail_) return;
    made_ = true;
    head_.assign(head);
    prefix_.assign(prefix);
    tail_.assign(tail);
    front_.assign(head).append(prefix).push_back('"');
    front_size_ = front_.size();
    front_.resize(rounded_up(front_size_));
    // The digits are copied out first: the end is made afresh around them.
    char digits[21];
    std::memcpy(digits, end_.data() + kIdAt, digits_);
    make_end({digits, digits_});
}

void PlainLineEvents::set_id(std::uint64_t id) {
    char digits[20];
    auto written = std::to_chars(std::begin(digits), std::end(digits), id).ptr;
    make_end({digits, static_cast<std::size_t>(written - digits)});
}

void PlainLineEvents::carry() {
    ones_ = '0';
    for (std::size_t i = kIdAt + digits_; i-- > kIdAt;) {
        if (end_[i] != '9') {
            ++end_[i];
            return;
        }
        end_[i] = '0';
    }
    // 99...9 became 00...0: one more digit in front.
    char digits[21];
    digits[0] = '1';
    std::memcpy(digits + 1, end_.data() + kIdAt, digits_);
    make_end({digits, digits_ + 1});
}

void PlainLineEvents::make_end(std::string_view digits) {
    std::string end = "\",\"id\":";
    end.append(digits).append("}").append(tail_);
    end_size_ = end.size();
    digits_ = digits.size();
    end.resize(rounded_up(end_size_));
    end_.swap(end);
    const std::size_t ones_at = kIdAt + digits_ - 1;
    ones_ = end_[ones_at];
    ones_chunk_ = ones_at / 16 * 16;
    std::fill(std::begin(one_), std::end(one_), 0);
    one_[ones_at % 16] = 1;
}

void push_log_and_emit(LogStore& store, seam::AppHandle& app, std::string_view app_id,
                       std::string_view mode, std::string_view stream, std::string_view text) {
    std::string key;
    key.reserve(app_id.size() + 1 + mode.size());
    key.append(app_id).append(":").append(mode);
    std::string cleaned = stored_text(text);
    auto id = push_clean_log(store, key, stream, cleaned);
    emit_log_line(app, app_id, mode, stream, std::move(cleaned), id);
}

}  // namespace logs
