#pragma once

// Reading numbers out of /proc: shared by the one-shot process table and the index that the
// monitoring pass keeps between calls.

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace monitor::proc {

// The whole text must be the number; /proc fields never carry signs or spaces we could skip.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The kernel's clock ticks per second (the unit of utime, stime and starttime).
long clock_ticks();

// Bytes per page (the unit of rss in stat).
std::uint64_t page_size();

}  // namespace monitor::proc
