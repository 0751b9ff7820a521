#include "util/workers.h"

#include <iterator>

namespace util {

bool Workers::spawn(std::move_only_function<void(std::stop_token)> work) {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        take_finished(finished);
        auto slot = workers_.emplace(workers_.end());
        try {
            slot->thread =
                std::jthread([this, slot, work = std::move(work)](std::stop_token stop) mutable {
                    try {
                        work(stop);
                    } catch (...) {
                        // A worker must never end the program.
                    }
                    {
                        std::lock_guard done_lock(mutex_);
                        slot->done = true;
                    }
                    // The work's captures may hold the last share of this owner: once they are
                    // released, nothing of it may be touched.
                    work = nullptr;
                });
        } catch (...) {
            workers_.erase(slot);
            return false;
        }
    }
    // Joined outside the lock: a worker releasing its captures may reach this owner again.
    for (auto& worker : finished)
        if (worker.thread.joinable()) worker.thread.join();
    return true;
}

void Workers::take_finished(std::list<Worker>& into) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) into.splice(into.end(), workers_, it);
        it = next;
    }
}

void Workers::stop_and_join() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        all.swap(workers_);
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
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& worker : workers_)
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

}  // namespace util
