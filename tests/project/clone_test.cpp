/*
 * Clones with the real git into temporary folders and checks both the result and what is left on
 * disk. Sources are a local repository made on the spot, URLs that cannot work, and a small HTTP
 * server on its own thread that answers 401. Most clones go through the fixture's bounded `clone`,
 * so a hang becomes a failure. Error texts are mostly compared in full, which makes their wording
 * part of what is tested.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "project/clone_fixture.h"
#include "project/scan.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFailed = "git clone failed — check the URL and network connection";

class ScanClone : public clone_test::CloneTest {
  protected:
    // A repository with one commit, made with git itself.
    fs::path make_repository() {
        // The single quotes keep the shell from splitting the path. The name and email are given
        // with `-c` because HOME is an empty folder with no git identity, without which the commit
        // can fail.
        auto repo = work_.dir("origin");
        auto command = "git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                       "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m "
                       "first >/dev/null 2>&1";
        // EXPECT is needed here: gtest's ASSERT macros return without a value, which does not
        // compile in a function that returns a path.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return repo;
    }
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
    // A link to an existing folder counts as an existing target too, and the error names the link
    // as it was given, not the folder behind it.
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
    // Numbers the targets t0, t1, t2, so something left by one case cannot turn the next into a
    // "Target folder already exists" failure.
    int n = 0;
    for (const auto& c : cases) {
        auto result = clone(c.url, work_ / ("t" + std::to_string(n++)));
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), kFailed) << c.url;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScanClone, TextsWithANulAreRefused) {
    auto repo = make_repository();
    // The explicit length keeps the NUL; built from "\0" alone the string would be empty and the
    // paths below would be ordinary ones.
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
    // "plain" is a file, so the folder "plain/sub" cannot be made. The parent error comes back
    // instead of git's failure text, which "x" would otherwise give.
    auto result = clone("x", work_ / "plain/sub/target");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

// A loopback HTTP server that asks every request for a password.
class PasswordServer {
  public:
    PasswordServer() : thread_([this] { serve(); }) {}
    // The order matters: shutting the listener makes the waiting accept fail, which ends serve().
    // Joining first would wait forever.
    ~PasswordServer() {
        listener_.shut();
        thread_.join();
    }
    [[nodiscard]] int port() const { return listener_.port(); }
    [[nodiscard]] int requests() const { return requests_; }

  private:
    // Handles one connection at a time and reads once without parsing, since the reply is the same
    // for any request. A failed accept is the way out of the loop.
    void serve() {
        for (;;) {
            int client = listener_.accept();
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

    // Declared before the thread so that the listener and counter exist when serve() starts;
    // members are built in declaration order.
    clone_test::LoopbackListener listener_;
    // Atomic because the server thread counts while the test thread reads.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(ScanClone, NeverWaitsForAPassword) {
    PasswordServer server;
    auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/private/repo.git";
    auto result = clone(url, work_ / "private");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kFailed);
    // Shows that git did reach the server, so the failure is the refused password and not an
    // earlier error.
    EXPECT_GE(server.requests(), 1);
}

}  // namespace
