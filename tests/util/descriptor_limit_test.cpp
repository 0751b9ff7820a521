// The program raises its own soft descriptor limit to the hard one; what it starts gets the limit
// the program was started with, found and run as it would have been without the raise.
#include "util/descriptor_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_output.h"
#include "support/temp_home.h"
#include "util/spawn.h"

namespace {

// The child's output, and its exit code when it is not 0.
std::string output_of(const util::SpawnOptions& options) {
    std::optional<util::ExitStatus> status;
    auto text = testing_support::child_output(options, &status);
    if (!status || !status->code) return text + " (no exit status)";
    if (*status->code != 0) text += " (exit " + std::to_string(*status->code) + ")";
    return text;
}

// Starts the test with a soft limit below the hard one, as a desktop session does, and puts the
// test process's own limit back afterwards.
class DescriptorLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        if (saved.rlim_max <= 300) GTEST_SKIP() << "the hard limit leaves no room to raise";
        rlimit started{200, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
        util::raise_descriptor_limit();
    }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

TEST_F(DescriptorLimit, OwnLimitIsRaisedAndEveryChildGetsTheStartedOne) {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(util::started_descriptor_limit(), rlim_t{200});

    const std::string hard = std::to_string(saved.rlim_max);
    util::SpawnOptions by_path;
    by_path.program = "/bin/sh";
    by_path.args = {"-c", "echo $(ulimit -Sn) $(ulimit -Hn)"};
    EXPECT_EQ(output_of(by_path), "200 " + hard + "\n");

    // Found along PATH as posix_spawnp finds it, with its own arguments and exit status; what
    // it starts in turn inherits the limit.
    util::SpawnOptions by_name;
    by_name.program = "bash";
    by_name.args = {"-c", "echo \"$0\" \"$1\" $(sh -c 'ulimit -Sn'); exit 3", "zero", "one"};
    EXPECT_EQ(output_of(by_name), "zero one 200\n (exit 3)");
}

TEST_F(DescriptorLimit, LookupFollowsThePathAsBeforeTheRaise) {
    testing_support::TempHome home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    auto tool = bin / "orvel-limit-probe";
    {
        std::FILE* f = std::fopen(tool.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nulimit -Sn\n", f);
        std::fclose(f);
    }
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // A relative entry names a folder under the one the child starts in.
    ::setenv("PATH", ("/nonexistent:bin:" + old_path).c_str(), 1);

    util::SpawnOptions options;
    options.program = "orvel-limit-probe";
    options.cwd = home.path();
    EXPECT_EQ(output_of(options), "200\n");
    options.program = "orvel-no-such-program";
    auto missing = util::spawn(options);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
