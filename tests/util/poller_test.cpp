// One thread for many descriptors: each handler runs on it whenever its descriptor is readable,
// a handler that throws or is done leaves the others watched, and a stop destroys what is left.
#include "util/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "util/spawn.h"

namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

struct Pipe {
    util::UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = util::UniqueFd(fds[0]);
        write_end = util::UniqueFd(fds[1]);
    }
};

TEST(UtilPoller, ServesManyPipesOnOneThreadUntilEachIsDone) {
    util::Poller poller;
    constexpr int kPipes = 40;
    std::vector<Pipe> pipes(kPipes);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> bytes{0}, ended{0}, destroyed{0};
    struct Count {
        std::atomic<int>* destroyed;
        ~Count() { ++*destroyed; }
    };
    for (int i = 0; i < kPipes; ++i) {
        util::UniqueFd fd = std::move(pipes[i].read_end);
        const int raw = fd.get();
        bool watched = poller.watch(
            raw, [&, i, fd = std::move(fd), count = std::make_shared<Count>(&destroyed)] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                if (i == 3) throw std::runtime_error("a handler that fails");
                char buffer[64];
                ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n <= 0) {
                    ++ended;
                    return false;
                }
                bytes += static_cast<int>(n);
                return true;
            });
        ASSERT_TRUE(watched);
    }
    EXPECT_EQ(poller.watched(), std::size_t{kPipes});
    for (int i = 0; i < kPipes; ++i) ASSERT_EQ(::write(pipes[i].write_end.get(), "abc", 3), 3);
    // The failing handler is dropped; the others take their bytes.
    ASSERT_TRUE(eventually([&] { return bytes == 3 * (kPipes - 1); }));
    ASSERT_TRUE(eventually([&] { return poller.watched() == std::size_t{kPipes - 1}; }));
    for (int i = 0; i < kPipes / 2; ++i) pipes[i].write_end.reset();
    ASSERT_TRUE(eventually([&] { return ended == kPipes / 2 - 1; }));
    EXPECT_EQ(poller.watched(), std::size_t{kPipes / 2});
    EXPECT_EQ(destroyed, kPipes / 2) << "a handler that is done goes at once";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(threads.size(), 1u);
    }
    poller.stop_and_join();
    EXPECT_EQ(destroyed, kPipes) << "the stop destroys every handler left";
    EXPECT_EQ(poller.watched(), 0u);
    Pipe late;
    EXPECT_FALSE(poller.watch(late.read_end.get(), [] { return true; }));
}

}  // namespace
