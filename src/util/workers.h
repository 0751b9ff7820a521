// Worker threads with an owner. Long work runs on a thread that the owner keeps until it has
// ended and joins when it shuts down, after asking it to stop through its stop token; nothing is
// left running unowned when the program ends. An exception that escapes a worker ends only that
// worker, never the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace util {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop_and_join(); }

    // Runs `work` on a thread of its own. Answers false, and `work` never runs, when no thread
    // could be started or the owner is shutting down.
    bool spawn(std::move_only_function<void(std::stop_token)> work);

    // Asks every worker to stop, waits for each of them to end, and refuses later spawns.
    void stop_and_join();

    // Workers not yet ended.
    [[nodiscard]] std::size_t running() const;

  private:
    struct Worker {
        std::jthread thread;
        bool done = false;
    };
    // Moves the workers that have ended into `into`; called holding the lock.
    void take_finished(std::list<Worker>& into);

    mutable std::mutex mutex_;
    std::list<Worker> workers_;
    bool closed_ = false;
};

// Sleeps for `duration` unless a stop is asked for first; answers whether the whole time passed.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace util
