/*
 * Feeds a QuietTrim a scripted series of looks, each a set of running ids at a made-up time, and
 * counts how often its callback fires. A change in the set starts a ten-second quiet time, and the
 * callback fires once when that has passed without another change.
 */
#include "backend/quiet_trim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = backend::QuietTrim::Clock;

struct Look {
    std::chrono::milliseconds at;
    std::vector<std::uint32_t> runs;
    bool gives_back;
};

struct Case {
    std::string name;
    std::vector<Look> looks;
};

TEST(QuietTrim, GivesTheHeapBackOnceTheRunsHaveStayedTheSameForAWhileAfterABurst) {
    // In the second case the last change is at 4s, so 13999ms is too early, 14s fires and 40s does
    // not fire again. Order and repeats are ignored: {8, 7, 7} equals {7, 8}.
    const std::vector<Case> cases = {
        {"nothing ever runs", {{0ms, {}, false}, {15s, {}, false}, {10min, {}, false}}},
        {"a burst whose runs all end",
         {{0ms, {7}, false},
          {2s, {7, 8}, false},
          {4s, {}, false},
          {13999ms, {}, false},
          {14s, {}, true},
          {40s, {}, false},
          {10min, {}, false}}},
        {"runs that stay up after their burst, seen in another order",
         {{0ms, {7, 8}, false}, {9s, {8, 7}, false}, {10s, {8, 7, 7}, true}, {50s, {7, 8}, false}}},
        {"a change inside the quiet time starts it again",
         {{0ms, {7}, false}, {8s, {}, false}, {17s, {}, false}, {18s, {}, true}}},
        {"every burst gets its own",
         {{0ms, {7}, false},
          {1s, {}, false},
          {11s, {}, true},
          {12s, {9}, false},
          {13s, {}, false},
          {22s, {}, false},
          {23s, {}, true}}},
        {"a restart is a change though as many run",
         {{0ms, {7}, false}, {11s, {7}, true}, {12s, {9}, false}, {22s, {9}, true}}},
    };
    for (const auto& c : cases) {
        int given = 0;
        backend::QuietTrim quiet([&] { ++given; });
        // Times are offsets from one base, so nothing sleeps.
        auto start = Clock::now();
        for (const auto& look : c.looks) {
            int before = given;
            quiet.look(look.runs, start + look.at);
            EXPECT_EQ(given - before, look.gives_back ? 1 : 0)
                << c.name << ", look at " << look.at.count() << " ms";
        }
    }
}

}  // namespace
