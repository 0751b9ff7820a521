#include "logs/log_store.h"

#include <time.h>

#include <cstring>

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

void LogStore::append(std::string_view key, LogLine line) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) it = lists_.emplace(std::string(key), std::deque<LogLine>{}).first;
    auto& list = it->second;
    list.push_back(std::move(line));
    if (list.size() > kLogMaxLines) {
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - kLogKeepAfterTrim));
    }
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

std::vector<bool> superseded_log_lines(const std::vector<std::string_view>& groups) {
    constexpr std::size_t follow = kLogMaxLines + 1;
    constexpr std::size_t cycle = kLogMaxLines + 1 - kLogKeepAfterTrim;
    std::vector<bool> skip(groups.size(), false);
    if (groups.size() <= follow) return skip;
    std::unordered_map<std::string_view, std::size_t> counts;
    std::size_t run = 0;
    while (run < groups.size()) {
        std::size_t run_end = run;
        counts.clear();
        while (run_end < groups.size() && !groups[run_end].empty()) ++counts[groups[run_end++]];
        bool any = false;
        for (auto& [group, count] : counts) {
            count = count >= follow + cycle ? (count - follow) / cycle * cycle : 0;
            any = any || count > 0;
        }
        for (std::size_t i = run; any && i < run_end; ++i) {
            auto& left = counts[groups[i]];
            if (left > 0) {
                --left;
                skip[i] = true;
            }
        }
        run = run_end + 1;  // past the event that ended the run
    }
    return skip;
}

void LogStore::append_all(std::string_view key, std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) it = lists_.emplace(std::string(key), std::deque<LogLine>{}).first;
    auto& list = it->second;
    std::size_t keep = bounded_length(list.size(), lines.size());
    if (keep < list.size() + lines.size()) {
        // Only the newest `keep` survive: drop old ones first, then skip the batch's own oldest.
        std::size_t from_old = keep > lines.size() ? keep - lines.size() : 0;
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - from_old));
        std::size_t skip = lines.size() - (keep - from_old);
        for (std::size_t i = skip; i < lines.size(); ++i) list.push_back(std::move(lines[i]));
    } else {
        for (auto& line : lines) list.push_back(std::move(line));
    }
    lines.clear();
}

std::vector<LogLine> LogStore::copy(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) return {};
    return {it->second.begin(), it->second.end()};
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

void push_clean_log(LogStore& store, std::string_view key, std::string_view stream,
                    std::string_view cleaned) {
    LogLine line;
    line.id = LOG_SEQ.fetch_add(1, std::memory_order_relaxed);
    line.stream = stream;
    line.text = cleaned;
    line.timestamp = log_timestamp_now();
    store.append(key, std::move(line));
}

std::string push_log(LogStore& store, std::string_view key, std::string_view stream,
                     std::string_view text) {
    std::string cleaned = clean_log_text(text);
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
                            std::string text) {
    // Built in place: this runs once per line of every child, so no key search and no regrowth.
    util::Json payload = util::Json::object();
    auto& fields = payload.get_ref<util::Json::object_t&>();
    fields.reserve(4);
    using Fields = util::Json::object_t::Container;
    fields.Fields::emplace_back("appId", app_id);
    fields.Fields::emplace_back("mode", mode);
    fields.Fields::emplace_back("stream", stream);
    fields.Fields::emplace_back("text", std::move(text));
    return payload;
}

void emit_log_line(seam::AppHandle& app, std::string_view app_id, std::string_view mode,
                   std::string_view stream, std::string text) {
    try {
        if (!util::is_valid_utf8(text)) {
            // Only the JSON writer knows how to replace what is not UTF-8.
            app.emit("log-line", log_line_payload(app_id, mode, stream, std::move(text)));
            return;
        }
        app.emit_serialized("log-line", log_line_json(log_line_prefix(app_id, mode, stream), text),
                            log_line_group(app_id, mode));
    } catch (...) {
        // A failed emission is dropped; the line is stored already.
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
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
    out.append(text.substr(run));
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

std::string log_line_json(std::string_view prefix, std::string_view text) {
    std::string out;
    out.reserve(prefix.size() + text.size() + 3);
    out.append(prefix);
    append_json_string(out, text);
    out.push_back('}');
    return out;
}

void push_log_and_emit(LogStore& store, seam::AppHandle& app, std::string_view app_id,
                       std::string_view mode, std::string_view stream, std::string_view text) {
    std::string key;
    key.reserve(app_id.size() + 1 + mode.size());
    key.append(app_id).append(":").append(mode);
    auto cleaned = push_log(store, key, stream, text);
    emit_log_line(app, app_id, mode, stream, std::move(cleaned));
}

}  // namespace logs
