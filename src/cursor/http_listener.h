// A loopback HTTP/1.1 listener for one small endpoint, served by one thread of its own. Every
// connection carries one request and gets one answer. A request's whole head and body must come
// within the deadline, counted from the connection's accept, and only so many connections are
// held at once: past the bound the oldest is dropped for the newcomer. So callers that trickle or
// sit idle cannot starve a real one, which sends its request at once, and stopping waits for none
// of them. The handlers run on that thread: what one request may ask of them must be bounded.
//
// Its scope, and it stays there: one route, one request per connection, no keep-alive and no
// pipelining, no TLS, no upgrades. An endpoint that needs more moves to a maintained HTTP library
// rather than growing this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cursor/http_request.h"

namespace cursor::http {

struct Handlers {
    // Sees the head before any of the body is read; an answer given here ends the request.
    std::function<std::optional<Response>(const Request&)> head;
    // The whole request, once its head passed.
    std::function<Response(const Request&)> request;
};

struct ServeLimits {
    Limits request;
    std::size_t max_connections = 64;
    std::chrono::milliseconds deadline{3000};
};

class Listener {
  public:
    // Binds 127.0.0.1:port (SO_REUSEADDR, never SO_REUSEPORT: no other process may share the
    // port) and starts serving; the system's error text when the port cannot be bound.
    [[nodiscard]] static std::expected<std::unique_ptr<Listener>, std::string> start(
        std::uint16_t port, Handlers handlers, ServeLimits limits);

    // Stops serving and closes every connection, answered or not.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cursor::http
