// The desktop opener's verdict: a stand-in opener first on PATH ends as the real one does when it
// finds no program (3), when the program fails (4) or when the target is missing (2).
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>

#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

class PlatformOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::filesystem::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    [[nodiscard]] std::filesystem::path bin() const { return home_.path() / "bin"; }
    // The stand-in records what it was asked to open, then runs `body`.
    void opener_does(const std::string& body) const {
        const auto path = bin() / "xdg-open";
        std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << asked().string() << "\"\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    [[nodiscard]] std::filesystem::path asked() const { return home_.path() / "asked"; }

  private:
    testing_support::TempHome home_;
    std::string saved_path_;
};

TEST_F(PlatformOpener, TheOpenersStatusBecomesTheUsersText) {
    const std::string url = "http://localhost:41234";
    struct Case {
        const char* body;
        std::string expected;  // empty: opened
    };
    const Case cases[] = {
        {"exit 0", ""},
        {"exit 3", "No application is set up to open " + url},
        {"exit 4", "The application that opens " + url + " failed"},
        {"exit 2", url + " does not exist"},
        {"exit 1", "xdg-open ended with status 1 for " + url},
        {"kill -TERM $$", "xdg-open for " + url + " was ended by signal 15"},
        // A browser that refuses to start: the opener answers with that program's failure.
        {"sh -c 'exit 1' || exit 4", "The application that opens " + url + " failed"},
    };
    for (const auto& c : cases) {
        opener_does(c.body);
        auto opened = platform::open_with_desktop(url, 30s);
        if (c.expected.empty()) {
            EXPECT_TRUE(opened) << c.body << ": " << opened.error();
        } else {
            ASSERT_FALSE(opened) << c.body;
            EXPECT_EQ(opened.error(), c.expected) << c.body;
        }
        std::ifstream in(asked());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), url) << "one argument";
    }
}

TEST_F(PlatformOpener, AnOpenerStillRunningItsProgramHasOpenedTheTarget) {
    // A browser started in the foreground keeps the opener waiting for as long as it runs.
    opener_does("exec sleep 2");
    EXPECT_TRUE(platform::open_with_desktop("/tmp", 200ms));
}

TEST_F(PlatformOpener, AStopEndsTheWaitForAnOpenerStillRunning) {
    // At quit the shell's workers are joined: the wait for an opener that still runs its program
    // must end then, not after the patience (an hour here) nor when the opener ends (with a
    // failure, so that a wait that went on to its end shows in the answer).
    opener_does("sleep 3; exit 3");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(
        platform::open_with_desktop("/tmp", std::chrono::hours(1), "xdg-open", stop.get_token()));
}

TEST_F(PlatformOpener, NoOpenerAtAllIsTold) {
    auto opened = platform::open_with_desktop("/tmp", 30s, "orvel-no-such-opener");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("could not start orvel-no-such-opener: "))
        << opened.error();
}

}  // namespace
