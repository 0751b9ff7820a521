#include "util/workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

namespace util {

Workers::Workers(std::chrono::milliseconds linger) : state_(std::make_shared<State>()) {
    state_->linger = linger;
}

bool Workers::spawn(Work work) {
    auto& state = *state_;
    std::list<Worker> finished;
    {
        std::lock_guard lock(state.mutex);
        if (state.closed) return false;
        take_finished(state, finished);
        if (state.queued.size() < state.waiting) {
            // A waiting thread takes it: one leaves its wait only holding the lock, and takes
            // whatever is queued before it may end.
            state.queued.push_back(std::move(work));
            ++state.busy;
            state.wake.notify_one();
        } else {
            auto slot = state.workers.emplace(state.workers.end());
            try {
                slot->thread = std::jthread(
                    [shared = state_, slot, work = std::move(work)](std::stop_token stop) mutable {
                        serve(shared, slot, std::move(work), std::move(stop));
                    });
                ++state.busy;
            } catch (...) {
                state.workers.erase(slot);
                return false;
            }
        }
    }
    // Joined outside the lock: a worker releasing its captures may reach this owner again.
    for (auto& worker : finished)
        if (worker.thread.joinable()) worker.thread.join();
    return true;
}

void Workers::serve(const std::shared_ptr<State>& shared, std::list<Worker>::iterator slot,
                    Work work, std::stop_token stop) {
    auto& state = *shared;
    for (;;) {
        try {
            work(stop);
        } catch (...) {
            // A worker must never end the program.
        }
        // The work's captures may hold the last share of the owner: they go before the thread
        // counts as free, and from here on only the shared state is touched.
        work = nullptr;
        std::unique_lock lock(state.mutex);
        --state.busy;
        ++state.waiting;
        (void)state.wake.wait_until(lock, stop, std::chrono::steady_clock::now() + state.linger,
                                    [&] { return !state.queued.empty() || state.closed; });
        --state.waiting;
        if (state.queued.empty()) {
            // Once closed, the slot belongs to the shutdown, which joins this thread or, when the
            // shutdown runs on it, has already let it go: it must not be touched.
            if (!state.closed) slot->done = true;
            return;
        }
        // Work handed over before a shutdown still runs, as on a thread of its own it would.
        work = std::move(state.queued.front());
        state.queued.pop_front();
    }
}

void Workers::take_finished(State& state, std::list<Worker>& into) {
    for (auto it = state.workers.begin(); it != state.workers.end();) {
        auto next = std::next(it);
        if (it->done) into.splice(into.end(), state.workers, it);
        it = next;
    }
}

void Workers::stop_and_join() {
    auto& state = *state_;
    std::list<Worker> all;
    {
        std::lock_guard lock(state.mutex);
        state.closed = true;
        all.swap(state.workers);
        state.wake.notify_all();
    }
    for (auto& worker : all) worker.thread.request_stop();
    for (auto& worker : all) {
        if (!worker.thread.joinable()) continue;
        // The owner's last share was released by one of its own workers, which is ending now and
        // cannot wait for itself.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else
            worker.thread.join();
    }
}

std::size_t Workers::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

std::size_t Workers::threads() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& worker : state_->workers)
        if (!worker.done) ++count;
    return count;
}

bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

StopWake::StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    on_stop_.emplace(stop, std::function<void()>([fd = fd_] {
                         std::uint64_t one = 1;
                         (void)!::write(fd, &one, sizeof one);
                     }));
}

StopWake::~StopWake() {
    // The callback goes first: it may be writing to the descriptor on another thread.
    on_stop_.reset();
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace util
