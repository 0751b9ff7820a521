// What the clone tests share: git reads the user's configuration from HOME, so HOME points at an
// empty folder for each test; a clone is awaited with a bound, so one that waits for a prompt or a
// stalled server fails the test instead of hanging it; and a loopback listener for the stand-in
// git servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "apps/tree.h"
#include "project/scan.h"

namespace clone_test {

// Listens on 127.0.0.1 at a port the kernel picks; `shut` wakes an `accept` waiting on it.
class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    void shut() const { ::shutdown(fd_, SHUT_RDWR); }
    [[nodiscard]] int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class CloneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", home_.root().c_str(), 1);
    }
    void TearDown() override {
        if (old_home_.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", old_home_.c_str(), 1);
    }

    // The bound is far above any limit a test sets, so only a clone that never ends reaches it.
    [[nodiscard]] std::expected<void, std::string> clone(const std::string& url,
                                                         const std::filesystem::path& target,
                                                         project::CloneLimits limits = {}) {
        auto done = std::async(std::launch::async, [=] {
            return project::clone_git_repository(url, target.string(), limits);
        });
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "clone of " << url << " did not end";
            std::quick_exit(1);
        }
        return done.get();
    }

    registry_test::Tree home_;
    registry_test::Tree work_;
    std::string old_home_;
};

}  // namespace clone_test
