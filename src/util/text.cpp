/*
 * Checks, repairs, decodes, encodes and trims UTF-8, and formats local time and random UUIDs. The
 * UTF-8 readers rest on one strict step that either takes a code point or rejects the bytes. The
 * validity check stops at the first rejection, while the lossy paths put U+FFFD there and skip the
 * run that a second helper measures. Both helpers carry the same lead-byte and second-byte ranges,
 * so a change to one must be made in the other.
 */
#include "util/text.h"

#include <uuid/uuid.h>

#include <ctime>

#include <fmt/format.h>

namespace util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; answers the length taken, 0 when the bytes there are invalid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would pass U+10FFFF, so
    // they end in the 0 answer together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // Four leads narrow the range of the second byte alone: E0 and F0 to shut out overlong
        // forms, ED the surrogates U+D800 to U+DFFF, F4 everything above U+10FFFF. The loop widens
        // the range again for later bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

// Length of the maximal invalid subpart at `i` (at least 1), so one U+FFFD replaces it.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                      : b0 >= 0xE0 && b0 <= 0xEF ? 3
                      : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                 : 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    std::size_t k = 1;
    // Counts the bytes that still fit a sequence; the first that does not is left to be decoded
    // afresh. E2 82 41 gives 2, so the letter 41 survives; E0 80 gives 1, since 80 is below A0.
    for (; k < len && i + k < s.size(); ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        auto n = decode_one(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        if (auto n = decode_one(bytes, i, cp); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            append_utf8(out, kReplacement);
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each pass consumes at least one byte and adds one code point, so the byte count is an upper
    // bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        if (auto n = decode_one(text, i, cp); n > 0) {
            out.push_back(cp);
            i += n;
        } else {
            out.push_back(kReplacement);
            i += invalid_run(text, i);
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        auto n = decode_one(text, begin, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // A code point has at most three continuation bytes, so the walk covers four bytes at most
        // and never passes `begin`.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        char32_t cp;
        auto n = decode_one(text, start, cp);
        // The decoded point must reach exactly to `end`. For 41 20 80 the walk lands on the space,
        // but its length of 1 leaves the stray 80 over, so nothing is cut.
        if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto since = at.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // duration_cast truncates towards zero, so a time before 1970 can leave a negative rest: -0.25
    // s gives 0 s and -250,000,000 ns, turned here into -1 s and 750,000,000 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::string fraction;
    // Takes the shortest of three, six or nine digits that loses nothing: 120,000,000 ns gives
    // .120 and 1,500 ns gives .000001500. A whole second gets no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is kept apart so that both divisions work on a positive number: -12600 seconds
    // prints as -03:30.
    if (offset < 0) offset = -offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, sign,
                       offset / 3600, (offset % 3600) / 60);
}

std::string rfc3339_local_now() {
    return rfc3339_local(std::chrono::system_clock::now());
}

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text and the terminating null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace util
