// Owned worker threads: a shutdown wakes and joins them, an escaping exception ends only its
// work, an owner whose last share goes with one of its own workers does not wait for it, and a
// thread left without work takes the next or ends after a while.
#include "util/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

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
    // On a thread of its own, and on one that waited after an earlier work.
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused thread" : "new thread");
        std::atomic<bool> released{false};
        auto owner = std::make_shared<Owner>();
        std::weak_ptr<Owner> weak = owner;
        if (reused) {
            ASSERT_TRUE(owner->workers.spawn([](std::stop_token) {}));
            ASSERT_TRUE(eventually([&] { return owner->workers.running() == 0; }));
        }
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
        EXPECT_TRUE(released);
    }
}

TEST(UtilWorkers, WorkAfterWorkRunsOnTheThreadThatWaitsAndBusyThreadsGetCompany) {
    util::Workers workers(std::chrono::hours(1));
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(workers.spawn([&](std::stop_token) {
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
            ran = true;
        }));
        ASSERT_TRUE(eventually([&] { return ran && workers.running() == 0; }));
    }
    EXPECT_EQ(ids.size(), 1u) << "each work took the thread the last one left waiting";
    EXPECT_EQ(workers.threads(), 1u);

    // Work that comes while every thread is busy must not wait for one of them.
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(workers.spawn([&](std::stop_token) {
            ++inside;
            while (!release) std::this_thread::sleep_for(1ms);
        }));
    }
    EXPECT_TRUE(eventually([&] { return inside == 3; })) << "the three ran side by side";
    EXPECT_EQ(workers.running(), 3u);
    release = true;
    EXPECT_TRUE(eventually([&] { return workers.running() == 0; }));
    EXPECT_EQ(workers.threads(), 3u);
    // A shutdown does not wait out the hour the idle threads would wait for work.
    workers.stop_and_join();
    EXPECT_EQ(workers.threads(), 0u);
}

TEST(UtilWorkers, AThreadLeftWithoutWorkEndsAfterItsWaitAndLaterWorkStartsAnother) {
    util::Workers workers(20ms);
    std::atomic<int> ran{0};
    ASSERT_TRUE(workers.spawn([&](std::stop_token) { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 1 && workers.threads() == 0; }));
    ASSERT_TRUE(workers.spawn([&](std::stop_token) { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

TEST(UtilWorkers, SleepAnswersWhetherTheWholeTimePassed) {
    std::stop_source source;
    EXPECT_TRUE(util::sleep_for(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_FALSE(util::sleep_for(source.get_token(), std::chrono::hours(1)));
}

}  // namespace
