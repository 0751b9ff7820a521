// The start-up's steps with their times, for finding where a start spends its time. With
// ORVEL_STARTUP_TIMELINE naming a file, each step is appended to it as one line,
// "<seconds on CLOCK_MONOTONIC> <step>"; without it, nothing is written. Main thread only.
#pragma once

#include <string_view>

namespace platform {

void mark_start_step(std::string_view step);

}  // namespace platform
