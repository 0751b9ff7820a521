/*
 * Starts the opener as a child process, waits a bounded time for it to end, and turns the outcome
 * into success or a sentence for the user. After the wait the child goes one of two ways: if still
 * running, it is handed to the background reaper and counts as opened; if ended, it is waited for
 * and its status is read.
 */
#include "platform/opener.h"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "util/spawn.h"

namespace platform {
namespace {

using util::Child;

// Whether the child ended within `patience`; a stop ends the wait early. Waits in slices, so a
// stop is seen within one.
bool ended_within(const Child& child, std::chrono::milliseconds patience,
                  const std::stop_token& stop) {
    constexpr std::chrono::milliseconds step{50};
    util::UniqueFd ended = child.exit_descriptor();
    for (auto waited = std::chrono::milliseconds{0}; waited < patience; waited += step) {
        if (stop.stop_requested()) break;
        // The last slice is cut to what is left: a patience of 120 ms is waited as 50, 50 and 20.
        auto slice = std::min(step, patience - waited);
        if (!ended.valid()) {
            // No process descriptor on this kernel: look now and then.
            if (child.has_exited()) return true;
            std::this_thread::sleep_for(slice);
            continue;
        }
        pollfd watch{ended.get(), POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(slice.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
    // Looks once more after a stop or the last slice, so a child that has just ended still gets
    // its status read; with a patience of zero this is the only look.
    return child.has_exited();
}

}  // namespace

// Statuses without a case name the opener and the number: status 1 from xdg-open for a.txt gives
// "xdg-open ended with status 1 for a.txt".
std::string opener_failure_text(std::string_view opener, const std::string& target, int code) {
    // The opener's documented statuses.
    switch (code) {
        case 2:
            return fmt::format("{} does not exist", target);
        case 3:
            return fmt::format("No application is set up to open {}", target);
        case 4:
            return fmt::format("The application that opens {} failed", target);
        default:
            return fmt::format("{} ended with status {} for {}", opener, code, target);
    }
}

std::expected<void, std::string> open_with_desktop(const std::string& target,
                                                   std::chrono::milliseconds patience,
                                                   std::string_view opener, std::stop_token stop) {
    util::SpawnOptions options;
    options.program = std::string(opener);
    options.args = {target};
    auto child = util::spawn(options);
    if (!child)
        return std::unexpected(fmt::format("could not start {}: {}", opener, child.error()));

    // A stop leads here too, so a child still running at that moment is reported as success.
    if (!ended_within(*child, patience, stop)) {
        // Still running the program it started: that program has opened the target.
        util::reap_in_background(std::move(*child));
        return {};
    }
    auto status = child->wait();
    if (!status)
        return std::unexpected(fmt::format("{} for {}: {}", opener, target, status.error()));
    if (status->success()) return {};
    if (status->code) return std::unexpected(opener_failure_text(opener, target, *status->code));
    return std::unexpected(fmt::format("{} for {} was ended by signal {}", opener, target,
                                       status->signal.value_or(0)));
}

}  // namespace platform
