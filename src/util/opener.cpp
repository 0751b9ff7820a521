/*
 * Hands a target to an opener program as its single argument and turns the outcome into success or
 * a sentence for the user. The opener gets limited time: if it ends by then, its exit status
 * decides. If it is still running, the child goes to the background reaper and the call counts as
 * success.
 */
#include "util/opener.h"

#include <poll.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>

#include "util/spawn.h"

namespace util {
namespace {

bool ended_within(const Child& child, std::chrono::milliseconds patience) {
    if (UniqueFd ended = child.exit_descriptor(); ended.valid()) {
        pollfd watch{ended.get(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&watch, 1, static_cast<int>(patience.count()));
        } while (ready < 0 && errno == EINTR);
        // Only 0 means the patience ran out.
        return ready != 0;
    }
    // No process descriptor on this kernel: look now and then.
    constexpr std::chrono::milliseconds step{50};
    // With a patience of 120 ms this looks at 0, 50 and 100 ms, and the check after the loop looks
    // once more at 150 ms.
    for (auto waited = std::chrono::milliseconds{0}; waited < patience; waited += step) {
        if (child.has_exited()) return true;
        std::this_thread::sleep_for(step);
    }
    return child.has_exited();
}

}  // namespace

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
                                                   std::string_view opener) {
    SpawnOptions options;
    options.program = std::string(opener);
    options.args = {target};
    auto child = spawn(options);
    if (!child)
        return std::unexpected(fmt::format("could not start {}: {}", opener, child.error()));

    if (!ended_within(*child, patience)) {
        // Still running the program it started: that program has opened the target.
        reap_in_background(std::move(*child));
        return {};
    }
    // Neither the exit descriptor nor has_exited reaps the child, so its status is still there to
    // collect here.
    auto status = child->wait();
    if (!status)
        return std::unexpected(fmt::format("{} for {}: {}", opener, target, status.error()));
    if (status->success()) return {};
    // A child ended by a signal has no exit code, so it falls through to the signal text.
    if (status->code) return std::unexpected(opener_failure_text(opener, target, *status->code));
    return std::unexpected(fmt::format("{} for {} was ended by signal {}", opener, target,
                                       status->signal.value_or(0)));
}

}  // namespace util
