#include "logs/log_store.h"

#include <time.h>

#include <cstring>

#include "seam/app_handle.h"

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
    if (list.size() > LOG_MAX_LINES) {
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - LOG_KEEP_AFTER_TRIM));
    }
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
    out.reserve(text.size());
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
    return out;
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
        app.emit("log-line", log_line_payload(app_id, mode, stream, std::move(text)));
    } catch (...) {
        // A failed emission is dropped; the line is stored already.
    }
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
