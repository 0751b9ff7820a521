// Worker threads with an owner. Long work runs on a thread that the owner keeps until it has
// ended and joins when it shuts down, after asking it to stop through its stop token; nothing is
// left running unowned when the program ends. An exception that escapes a worker ends only that
// worker's work, never the program.
//
// A thread whose work has ended waits a while for the next before it ends: the page's calls come
// a few every two seconds, and a fresh thread for each costs its start, and at its end the release
// of its stack, which on a machine with several cores interrupts them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace util {

class Workers {
  public:
    using Work = std::move_only_function<void(std::stop_token)>;

    Workers() : Workers(std::chrono::seconds(30)) {}
    // `linger` is how long a thread whose work has ended waits for more before it ends.
    explicit Workers(std::chrono::milliseconds linger);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop_and_join(); }

    // Runs `work` on a thread of its own: one waiting for work, or a new one. Answers false, and
    // `work` never runs, when no thread could be started or the owner is shutting down.
    bool spawn(Work work);

    // Asks every worker to stop, waits for each of them to end, and refuses later spawns.
    void stop_and_join();

    // Works started and not yet ended.
    [[nodiscard]] std::size_t running() const;

    // Threads alive, busy or waiting for work.
    [[nodiscard]] std::size_t threads() const;

  private:
    struct Worker {
        std::jthread thread;
        bool done = false;
    };
    // What the threads share. A worker keeps its own share: its work may release the last share
    // of the owner, and the thread must still be able to look for more work afterwards.
    struct State {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::deque<Work> queued;
        std::list<Worker> workers;
        std::size_t waiting = 0;
        std::size_t busy = 0;
        bool closed = false;
        std::chrono::milliseconds linger;
    };
    static void serve(const std::shared_ptr<State>& state, std::list<Worker>::iterator slot,
                      Work work, std::stop_token stop);
    // Moves the workers that have ended into `into`; called holding the lock.
    static void take_finished(State& state, std::list<Worker>& into);

    std::shared_ptr<State> state_;
};

// Sleeps for `duration` unless a stop is asked for first; answers whether the whole time passed.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration);

// A descriptor that becomes readable once a stop is asked for: a thread waiting in poll() for
// something else wakes for the stop too. Invalid (fd() < 0) where the stop cannot come or no
// descriptor could be had.
class StopWake {
  public:
    explicit StopWake(const std::stop_token& stop);
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    ~StopWake();
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace util
