#include "util/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "util/fs.h"

namespace util {

namespace {

void say_handler_failed(int fd, const char* what) {
    std::fprintf(stderr,
                 "orvel-launcher: the handler of descriptor %d failed (%s); the descriptor is no "
                 "longer watched\n",
                 fd, what);
}

}  // namespace

Poller::~Poller() {
    stop_and_join();
    // Destroyed by one of its own handlers, which held the owner's last share: the thread cannot
    // wait for itself. It ends as that handler returns, touching only the shared state.
    if (thread_.joinable()) thread_.detach();
}

Poller::State::~State() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
}

// Under the state's lock.
bool Poller::start_locked() {
    auto& state = *state_;
    if (thread_.joinable()) return true;
    if (state.epoll < 0) state.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state.wake < 0) {
        state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        if (state.wake >= 0 && state.epoll >= 0 &&
            ::epoll_ctl(state.epoll, EPOLL_CTL_ADD, state.wake, &event) != 0) {
            ::close(state.wake);
            state.wake = -1;
        }
    }
    if (state.epoll < 0 || state.wake < 0) return false;
    try {
        thread_ =
            std::jthread([shared = state_](std::stop_token stop) { run(shared, std::move(stop)); });
    } catch (...) {
        return false;
    }
    return true;
}

bool Poller::watch(int fd, Handler on_ready) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.closed || !start_locked()) {
        lock.unlock();
        return false;  // `on_ready` goes with this frame, outside the lock
    }
    std::uint64_t token = state.next_token++;
    epoll_event event{};
    event.events = EPOLLIN;  // a hang-up is reported whether asked for or not
    event.data.u64 = token;
    if (::epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        lock.unlock();
        return false;
    }
    state.entries.emplace(token, Entry{fd, std::move(on_ready)});
    return true;
}

void Poller::run(const std::shared_ptr<State>& shared, const std::stop_token& stop) {
    auto& state = *shared;
    std::vector<epoll_event> events(64);
    while (!stop.stop_requested()) {
        int n = ::epoll_wait(state.epoll, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(state, errno);
            return;
        }
        for (int i = 0; i < n && !stop.stop_requested(); ++i) {
            if (events[i].data.u64 != 0) serve_ready(state, events[i].data.u64);
        }
    }
}

void Poller::serve_ready(State& state, std::uint64_t token) {
    Entry entry;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.entries.find(token);
        // Dropped by an earlier event of the same wait, or by the stop.
        if (it == state.entries.end()) return;
        entry = std::move(it->second);
        state.entries.erase(it);
    }
    bool keep = false;
    // A handler must never end the thread every other descriptor waits on.
    try {
        keep = entry.handler();
    } catch (const std::exception& e) {
        say_handler_failed(entry.fd, e.what());
    } catch (...) {
        say_handler_failed(entry.fd, "an unknown exception");
    }
    {
        std::lock_guard lock(state.mutex);
        if (keep && !state.closed) {
            state.entries.emplace(token, std::move(entry));
            return;
        }
        (void)::epoll_ctl(state.epoll, EPOLL_CTL_DEL, entry.fd, nullptr);
    }
    // The handler, and with it the descriptor, goes here, outside the lock.
}

void Poller::fail(State& state, int error) {
    std::size_t left = 0;
    {
        std::lock_guard lock(state.mutex);
        left = state.entries.size();
    }
    // Said before later watches are refused, outside the lock: standard error may be slow.
    std::fprintf(stderr,
                 "orvel-launcher: waiting on descriptors failed (%s); %zu watched descriptors are "
                 "no longer served, and new ones are refused\n",
                 util::os_error_text(error).c_str(), left);
    std::lock_guard lock(state.mutex);
    state.closed = true;
}

void Poller::stop_and_join() {
    auto& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        state.closed = true;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        std::uint64_t one = 1;
        (void)!::write(state.wake, &one, sizeof one);
        // Stopped from one of its own handlers, the thread cannot wait for itself: it ends once
        // that handler returns, and a later stop from elsewhere, or the poller's end, joins it.
        if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    std::unordered_map<std::uint64_t, Entry> left;
    {
        std::lock_guard lock(state.mutex);
        left.swap(state.entries);
    }
    // Their descriptors close as the handlers go.
}

std::size_t Poller::watched() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

}  // namespace util
