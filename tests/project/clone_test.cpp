#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tree.h"
#include "project/scan.h"

namespace {

using registry_test::Tree;
namespace fs = std::filesystem;

constexpr const char* FAILED = "git clone failed — check the URL and network connection";

// git reads the user's configuration from HOME; point it at an empty folder for the test.
class ScanClone : public ::testing::Test {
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

    // A repository with one commit, made with git itself.
    fs::path make_repository() {
        auto repo = work_.dir("origin");
        auto command = "git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                       "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m "
                       "first >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return repo;
    }

    // Runs the clone with a generous bound: a clone that waits for a prompt fails the test
    // instead of hanging it.
    [[nodiscard]] std::expected<void, std::string> clone(const std::string& url,
                                                         const fs::path& target) {
        auto done = std::async(std::launch::async,
                               [=] { return project::clone_git_repository(url, target.string()); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "clone of " << url << " did not end";
            std::quick_exit(1);
        }
        return done.get();
    }

    Tree home_;
    Tree work_;
    std::string old_home_;
};

TEST_F(ScanClone, ClonesALocalRepositoryIntoNewParents) {
    auto repo = make_repository();
    auto target = work_ / "a/b/clone";
    auto result = clone(repo.string(), target);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(fs::is_directory(target / ".git"));
}

TEST_F(ScanClone, ExistingTargetIsRefusedBeforeGitRuns) {
    auto repo = make_repository();
    work_.file("taken/keep.txt", "mine");
    work_.link("link", work_ / "taken");
    for (const char* name : {"taken", "link"}) {
        auto target = (work_ / name).string();
        auto result = clone(repo.string(), target);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Target folder already exists: " + target);
    }
    EXPECT_FALSE(fs::exists(work_ / "taken/.git"));
}

TEST_F(ScanClone, FailuresAnswerTheCloneText) {
    auto marker = work_ / "pwned";
    struct Case {
        std::string url;
    };
    const Case cases[] = {
        {(work_ / "no-such-repo").string()},
        // Taken as an option this would run a command; after "--" it is only a strange path.
        {"--upload-pack=touch " + marker.string()},
        {"-u touch " + marker.string()},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto result = clone(c.url, work_ / ("t" + std::to_string(n++)));
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), FAILED) << c.url;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScanClone, TextsWithANulAreRefused) {
    auto repo = make_repository();
    const std::string cut("\0", 1);
    auto inside = clone(repo.string() + cut + "ignored", work_ / "t1");
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error(), "Failed to run git: Invalid argument (os error 22)");
    auto target = project::clone_git_repository(repo.string(), (work_ / "t2").string() + cut + "x");
    ASSERT_FALSE(target.has_value());
    EXPECT_FALSE(fs::exists(work_ / "t1"));
    EXPECT_FALSE(fs::exists(work_ / "t2"));
}

TEST_F(ScanClone, ParentThatCannotBeCreatedAnswersTheOsText) {
    work_.file("plain", "a file");
    auto result = clone("x", work_ / "plain/sub/target");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

// A loopback HTTP server that asks every request for a password.
class PasswordServer {
  public:
    PasswordServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PasswordServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] int requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char buffer[4096];
            (void)::read(client, buffer, sizeof buffer);
            ++requests_;
            const char reply[] =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::write(client, reply, sizeof reply - 1);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(ScanClone, NeverWaitsForAPassword) {
    PasswordServer server;
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/private/repo.git";
    auto result = clone(url, work_ / "private");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FAILED);
    EXPECT_GE(server.requests(), 1);
}

}  // namespace
