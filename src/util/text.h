// Text helpers the rules of the program are written in: UTF-8 checks and repair, Unicode white
// space, local RFC 3339 time and random UUIDs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart (as decoders commonly do).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space, the set a "trim" in the program's rules removes.
[[nodiscard]] bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends (the text is taken as UTF-8; invalid bytes are kept).
[[nodiscard]] std::string_view trim(std::string_view text);

// The code points of a UTF-8 text, invalid bytes as U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);
[[nodiscard]] std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// "2026-12-16T08:30:00.123456789+01:00": local time with its offset.
[[nodiscard]] std::string rfc3339_local(std::chrono::system_clock::time_point at);
[[nodiscard]] std::string rfc3339_local_now();

[[nodiscard]] std::int64_t unix_millis_now();

// A random UUID version 4, lower-case and hyphenated.
[[nodiscard]] std::string uuid_v4();

}  // namespace util
