// Owned worker threads: a shutdown wakes and joins them, an escaping exception ends only its
// worker, and an owner whose last share goes with one of its own workers does not wait for it.
#include "util/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(UtilWorkers, ShutdownWakesSleepersJoinsThemAndRefusesLaterWork) {
    util::Workers workers;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(workers.spawn([&](std::stop_token stop) {
            // Far longer than any test may take: only the stop can end it.
            if (!util::sleep_for(stop, std::chrono::hours(1))) ++woken;
        }));
    }
    workers.stop_and_join();
    EXPECT_EQ(woken, 3) << "every worker had ended when the shutdown returned";
    EXPECT_EQ(workers.running(), 0u);
    bool ran = false;
    EXPECT_FALSE(workers.spawn([&](std::stop_token) { ran = true; }));
    workers.stop_and_join();
    EXPECT_FALSE(ran);
}

TEST(UtilWorkers, AnEscapingExceptionEndsOnlyItsWorker) {
    util::Workers workers;
    std::atomic<bool> after{false};
    ASSERT_TRUE(workers.spawn([](std::stop_token) { throw std::runtime_error("lost"); }));
    ASSERT_TRUE(workers.spawn([](std::stop_token) { throw 42; }));
    ASSERT_TRUE(workers.spawn([&](std::stop_token) { after = true; }));
    workers.stop_and_join();
    EXPECT_TRUE(after);
}

TEST(UtilWorkers, AnOwnerReleasedByItsOwnWorkerEndsWithoutWaitingForIt) {
    struct Owner {
        util::Workers workers;
    };
    std::atomic<bool> released{false};
    {
        auto owner = std::make_shared<Owner>();
        std::weak_ptr<Owner> weak = owner;
        ASSERT_TRUE(owner->workers.spawn([share = owner, &released](std::stop_token stop) mutable {
            (void)util::sleep_for(stop, 50ms);
            released = true;
        }));
        owner.reset();
        // The worker holds the last share; it ends the owner from its own thread.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(weak.expired());
    }
    EXPECT_TRUE(released);
}

TEST(UtilWorkers, SleepAnswersWhetherTheWholeTimePassed) {
    std::stop_source source;
    EXPECT_TRUE(util::sleep_for(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_FALSE(util::sleep_for(source.get_token(), std::chrono::hours(1)));
}

}  // namespace
