// One thread that waits on many descriptors at once and runs a descriptor's handler each time it
// is readable. The output pipes and exit descriptors of every supervised run so cost one thread
// together instead of three threads a run, which with dozens of apps running was most of the
// program's threads, and with each of them a C library arena and a cached stack.
//
// Handlers run on the poller's thread, one at a time, without any lock of the poller held; each
// answers whether its descriptor stays watched. A handler must not block: it reads what is there
// and returns, and hands anything slower (a save of the configuration, a wait) to a worker; while
// one handler runs, no other descriptor is served. The descriptor belongs to the handler (its
// captures close it); the poller only waits on it. A handler that throws is dropped, and the
// wait's failure ends the serving; both are said on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace util {

class Poller {
  public:
    using Handler = std::move_only_function<bool()>;

    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    // Runs `on_ready` whenever `fd` is readable (or has hung up) until it answers false; then
    // the handler is destroyed, on the poller's thread. Answers false, and the handler is
    // destroyed unrun, when no thread or epoll descriptor could be had or the poller is stopped
    // or has failed: the caller must then read or wait some other way.
    [[nodiscard]] bool watch(int fd, Handler on_ready);

    // Stops the thread, waits for it, destroys every handler still watched, and refuses later
    // watches. Called from a handler, it cannot wait for its own thread: the thread ends once
    // that handler returns, and a later stop, or the poller's end, waits for it.
    void stop_and_join();

    // Descriptors watched now.
    [[nodiscard]] std::size_t watched() const;

  private:
    struct Entry {
        int fd = -1;
        Handler handler;
    };
    // What the thread shares with the owner: a handler may release the owner's last share, and
    // the thread must still be able to look at the state on its way out.
    struct State {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Entry> entries;
        std::uint64_t next_token = 1;  // 0 is the wake descriptor's
        int epoll = -1;
        int wake = -1;
        bool closed = false;
        ~State();
    };
    bool start_locked();
    static void run(const std::shared_ptr<State>& state, const std::stop_token& stop);
    static void serve_ready(State& state, std::uint64_t token);
    // Stops serving after the wait failed: said on standard error, later watches refused.
    static void fail(State& state, int error);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::jthread thread_;
};

}  // namespace util
