// A loopback HTTP listener for tests: records every request it receives (headers and body) and
// answers each with a fixed status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One request as it was parsed from the connection; the listener keeps these in the order in which
// it finished reading them.
struct ReceivedRequest {
    std::string request_line;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class TestListener {
  public:
    // Port 0 takes any free port; a given port that is taken leaves the listener not `bound()`.
    explicit TestListener(int status = 200, std::string body = R"({"ok":true})",
                          std::uint16_t port = 0)
        : status_(status), answer_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // With port 0 the kernel chooses the number during bind, so it has to be read back from
        // the socket before port() can report it.
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last, because serve() uses the descriptor straight away and it must already be
        // listening.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestListener() {
        // The flag must be set before the join, or serve() would loop forever. An idle thread
        // notices it within one 50 ms poll. The descriptor is closed after the join, so the thread
        // cannot poll a closed or reused number.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // The thread holds `this` and the destructor closes the descriptor, so a copy would leave two
    // owners of one socket.
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] std::vector<ReceivedRequest> requests() const {
        // Hands out a copy made under the lock, so a test can walk through it while the thread
        // goes on recording.
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout exists so that stop_ is looked at again even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            pollfd p{client, POLLIN, 0};
            // Five seconds of silence drop the connection: nothing is recorded, no answer is sent,
            // and serve() closes the socket.
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t got = ::read(client, buffer, sizeof buffer);
            // The peer has closed or the read failed; a request whose head is complete by then is
            // still recorded with the body received so far.
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) wanted = content_length(data, header_end);
            }
            // The 4 is the blank-line separator. For "POST / HTTP/1.1", "Content-Length: 5" and
            // the body "hello", header_end is 34, so reading ends at 34 + 4 + 5 = 43 bytes.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) break;
        }
        if (header_end == std::string::npos) return;
        ReceivedRequest request;
        auto head = data.substr(0, header_end);
        auto first = head.find("\r\n");
        request.request_line = head.substr(0, first);
        // A head with nothing but a request line has no line break; starting at its end skips the
        // header loop.
        std::size_t at = first == std::string::npos ? head.size() : first + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            auto line = head.substr(at, end - at);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                auto value = line.substr(colon + 1);
                // For a value that is empty or all spaces the search gives npos, and the erase
                // then clears it.
                value.erase(0, value.find_first_not_of(' '));
                // A header sent twice keeps its last value.
                request.headers[name] = value;
            }
            at = end + 2;
        }
        request.body = data.substr(header_end + 4, wanted);
        {
            // Recorded before the answer is written, so a client that has its reply can already
            // find the request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                            " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" +
                            answer_;
        (void)::write(client, reply.data(), reply.size());
    }

    static std::size_t content_length(const std::string& data, std::size_t header_end) {
        std::string head = data.substr(0, header_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        auto at = head.find("content-length:");
        // Without the header the request counts as having no body, so reading ends at the blank
        // line.
        if (at == std::string::npos) return 0;
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // line end.
        return std::stoul(head.substr(at + 15));
    }

    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    int status_;
    std::string answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace testing_support
