#include "cursor/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "util/fs.h"
#include "util/spawn.h"

namespace cursor::http {
namespace {

using Clock = std::chrono::steady_clock;

// Read per connection and turn, so that one fast sender cannot hold the others up.
constexpr std::size_t kReadPerTurn = 64 * 1024;

struct Connection {
    Connection(int fd, Clock::time_point deadline, Limits limits)
        : fd(fd), deadline(deadline), reader(limits) {}
    util::UniqueFd fd;
    Clock::time_point deadline;
    RequestReader reader;
    bool head_checked = false;
    // Once answered, whatever still comes is read and dropped: closing a socket with unread
    // input resets it, and the reset can destroy the answer before the caller has read it.
    bool answered = false;
    std::string out;  // answer bytes not yet sent
    bool peer_done = false;
    bool closed = false;
};

Response answer_safely(const std::function<Response(const Request&)>& handler,
                       const Request& request) {
    try {
        return handler(request);
    } catch (...) {
        return Response{.status = 500};
    }
}

}  // namespace

struct Listener::Impl {
    util::UniqueFd listener;
    util::UniqueFd wake;
    Handlers handlers;
    ServeLimits limits;
    std::vector<std::unique_ptr<Connection>> held;  // oldest first
    // Out of descriptors with none of ours to give back: the listener rests a moment instead of
    // waking the loop again at once.
    Clock::time_point accept_resumes{};
    std::thread thread;

    void serve();
    void accept_all();
    void take_input(Connection& c);
    void decide(Connection& c);
    void answer(Connection& c, const Response& response);
    void send_out(Connection& c);
};

void Listener::Impl::serve() {
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        for (auto& c : held) {
            if (now < c->deadline) continue;
            // Too slow: told so when nothing was answered yet, in one try that never waits.
            if (!c->answered) {
                auto late = response_bytes(Response{.status = 408});
                (void)::send(c->fd.get(), late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            c->closed = true;
        }
        std::erase_if(held, [](const auto& c) { return c->closed; });

        bool accepting = now >= accept_resumes;
        fds.assign({{listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0},
                    {wake.get(), POLLIN, 0}});
        auto first_deadline = accepting ? Clock::time_point::max() : accept_resumes;
        for (const auto& c : held) {
            short events = c->peer_done ? 0 : POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back({c->fd.get(), events, 0});
            first_deadline = std::min(first_deadline, c->deadline);
        }
        int timeout = -1;
        if (first_deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(first_deadline - now);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;

        for (std::size_t i = 0; i < held.size(); ++i) {
            auto& c = *held[i];
            auto revents = fds[i + 2].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) take_input(c);
            if (!c.closed && (revents & POLLOUT)) send_out(c);
            // Answered, sent, and the caller has closed its side: nothing is left to do.
            if (c.answered && c.out.empty() && c.peer_done) c.closed = true;
        }
        std::erase_if(held, [](const auto& c) { return c->closed; });
        if (fds[0].revents & POLLIN) accept_all();
    }
}

void Listener::Impl::accept_all() {
    // Bounded, so that a stream of newcomers cannot keep the loop from its deadlines.
    for (std::size_t turn = 0; turn < limits.max_connections; ++turn) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the oldest connection makes room.
            if (errno == EMFILE || errno == ENFILE) {
                if (!held.empty()) {
                    held.erase(held.begin());
                    continue;
                }
                accept_resumes = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        std::erase_if(held, [](const auto& c) { return c->closed; });
        if (held.size() >= limits.max_connections) held.erase(held.begin());
        held.push_back(
            std::make_unique<Connection>(fd, Clock::now() + limits.deadline, limits.request));
        // A real call has its request waiting by now: it is answered here, before any later
        // newcomer can push it out.
        take_input(*held.back());
    }
}

void Listener::Impl::take_input(Connection& c) {
    char buffer[16 * 1024];
    std::size_t taken = 0;
    while (taken < kReadPerTurn && !c.closed) {
        auto n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closed = true;
            return;
        }
        if (n == 0) {
            c.peer_done = true;
            // A caller that gave up before its request was whole gets nothing.
            if (!c.answered) c.closed = true;
            return;
        }
        taken += static_cast<std::size_t>(n);
        if (c.answered) continue;
        c.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        decide(c);
    }
}

void Listener::Impl::decide(Connection& c) {
    const auto& reader = c.reader;
    if (reader.has_head() && !c.head_checked) {
        c.head_checked = true;
        std::optional<Response> refused;
        try {
            refused = handlers.head(reader.request());
        } catch (...) {
            refused = Response{.status = 500};
        }
        if (refused) return answer(c, *refused);
    }
    if (reader.stage() == RequestReader::Stage::Failed) return answer(c, reader.failure());
    if (reader.stage() == RequestReader::Stage::Done)
        return answer(c, answer_safely(handlers.request, reader.request()));
}

void Listener::Impl::answer(Connection& c, const Response& response) {
    c.answered = true;
    c.out = response_bytes(response);
    send_out(c);
}

void Listener::Impl::send_out(Connection& c) {
    while (!c.out.empty()) {
        auto n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closed = true;
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // All sent: the caller sees the end of the answer, and its close ends the connection.
    ::shutdown(c.fd.get(), SHUT_WR);
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    std::uint64_t one = 1;
    (void)::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    // The connections go with `held`, closed whether answered or not.
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(std::uint16_t port,
                                                                      Handlers handlers,
                                                                      ServeLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->handlers = std::move(handlers);
    impl->limits = limits;
    impl->listener =
        util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!impl->listener.valid()) return std::unexpected(util::os_error_text(errno));
    int yes = 1;
    ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listener.get(), SOMAXCONN) != 0)
        return std::unexpected(util::os_error_text(errno));
    impl->wake = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake.valid()) return std::unexpected(util::os_error_text(errno));
    try {
        impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::make_unique<Listener>(std::move(impl));
}

}  // namespace cursor::http
