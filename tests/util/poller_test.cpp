// One thread for many descriptors: each handler runs on it whenever its descriptor is readable,
// a handler that throws or is done leaves the others watched, and a stop destroys what is left,
// also when it comes from a handler. What goes wrong is said on standard error.
#include "util/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Counts its own end: a handler carries one to tell when it has been destroyed.
struct Count {
    std::atomic<int>* destroyed;
    ~Count() { ++*destroyed; }
};

// What the process writes on standard error while it lives, read back from a file of its own.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::FILE* file = std::tmpfile();
        if (saved_ < 0 || !file) throw std::runtime_error("stderr capture");
        file_ = file;
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    [[nodiscard]] std::string text() const {
        std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file_)));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// The epoll descriptors this process holds.
std::set<int> epoll_descriptors() {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == "anon_inode:[eventpoll]")
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

TEST(UtilPoller, ServesManyPipesOnOneThreadUntilEachIsDone) {
    util::Poller poller;
    constexpr int kPipes = 40;
    std::vector<Pipe> pipes(kPipes);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> bytes{0}, ended{0}, destroyed{0};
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

TEST(UtilPoller, AFailingHandlerIsSaidOnStandardError) {
    StderrCapture said;
    util::Poller poller;
    Pipe pipe;
    std::atomic<int> destroyed{0};
    const int fd = pipe.read_end.get();
    ASSERT_TRUE(poller.watch(
        fd, [fd = std::move(pipe.read_end), count = std::make_shared<Count>(&destroyed)]() -> bool {
            throw std::runtime_error("the pipe's reader tripped");
        }));
    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return destroyed == 1; }));
    EXPECT_NE(said.text().find("the handler of descriptor " + std::to_string(fd) +
                               " failed (the pipe's reader tripped)"),
              std::string::npos)
        << said.text();
}

TEST(UtilPoller, AFailedWaitIsSaidOnStandardError) {
    StderrCapture said;
    util::Poller poller;
    Pipe first, second;
    auto reader = [](util::UniqueFd fd) {
        return [fd = std::move(fd)] {
            char byte;
            (void)!::read(fd.get(), &byte, 1);
            return true;
        };
    };
    const auto before = epoll_descriptors();
    for (auto* pipe : {&first, &second}) {
        const int fd = pipe->read_end.get();
        ASSERT_TRUE(poller.watch(fd, reader(std::move(pipe->read_end))));
    }
    std::vector<int> made;
    for (int fd : epoll_descriptors())
        if (!before.contains(fd)) made.push_back(fd);
    ASSERT_EQ(made.size(), 1u);
    // Something that is no epoll descriptor takes the poller's place: its next wait fails (the
    // wait in progress, if any, serves the pipe first).
    util::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::dup2(null.get(), made[0]), made[0]);
    ASSERT_EQ(::write(first.write_end.get(), "x", 1), 1);
    ASSERT_TRUE(eventually([&] {
        return said.text().find("waiting on descriptors failed") != std::string::npos;
    })) << said.text();
    EXPECT_NE(said.text().find("2 watched descriptors are no longer served"), std::string::npos)
        << said.text();
}

// A handler may end the poller it runs on: the stop cannot wait for the very thread it runs on,
// but destroys the other handlers at once, and the owner's own stop then waits for the thread.
TEST(UtilPoller, AStopFromInsideAHandlerIsJoinedByTheOwnersStop) {
    util::Poller poller;
    Pipe stopper, other;
    std::atomic<int> others_destroyed{0}, stopper_destroyed{0};
    std::atomic<bool> stopped_inside{false}, refused_inside{false}, finished{false};
    std::promise<void> release;
    auto released = release.get_future().share();
    const int other_fd = other.read_end.get(), stopper_fd = stopper.read_end.get();
    ASSERT_TRUE(poller.watch(
        other_fd, [fd = std::move(other.read_end),
                   count = std::make_shared<Count>(&others_destroyed)] { return true; }));
    ASSERT_TRUE(poller.watch(stopper_fd, [&, fd = std::move(stopper.read_end),
                                          count = std::make_shared<Count>(&stopper_destroyed)] {
        poller.stop_and_join();
        Pipe late;
        refused_inside = !poller.watch(late.read_end.get(), [] { return true; });
        stopped_inside = true;
        released.wait();
        finished = true;
        return true;  // a stopped poller keeps nothing
    }));
    ASSERT_EQ(::write(stopper.write_end.get(), "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
    EXPECT_TRUE(refused_inside);
    EXPECT_EQ(others_destroyed, 1) << "the stop destroys the other handlers at once";
    EXPECT_EQ(stopper_destroyed, 0) << "the running handler lives until it returns";
    EXPECT_EQ(poller.watched(), 0u);
    bool finished_at_join = false;
    int destroyed_at_join = 0;
    std::thread owner([&] {
        poller.stop_and_join();
        finished_at_join = finished;
        destroyed_at_join = stopper_destroyed;
    });
    release.set_value();
    owner.join();
    EXPECT_TRUE(finished_at_join) << "the owner's stop returned before the poller's thread ended";
    EXPECT_EQ(destroyed_at_join, 1);
}

// A handler may hold the last share of its poller: the poller then ends on its own thread.
TEST(UtilPoller, AHandlerMayHoldTheLastShareOfItsPoller) {
    auto poller = std::make_shared<util::Poller>();
    std::weak_ptr<util::Poller> weak = poller;
    Pipe pipe, other;
    std::atomic<int> destroyed{0};
    const int other_fd = other.read_end.get(), pipe_fd = pipe.read_end.get();
    ASSERT_TRUE(
        poller->watch(other_fd, [fd = std::move(other.read_end),
                                 count = std::make_shared<Count>(&destroyed)] { return true; }));
    ASSERT_TRUE(
        poller->watch(pipe_fd, [owner = poller, fd = std::move(pipe.read_end),
                                count = std::make_shared<Count>(&destroyed)] { return false; }));
    poller.reset();
    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return weak.expired() && destroyed == 2; }));
}

}  // namespace
