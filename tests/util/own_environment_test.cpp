// The settings the launcher makes for the libraries in its own process stay out of what the
// programs it starts receive, while a value the user had set when it started reaches them as set.
#include "util/own_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/child_output.h"
#include "util/spawn.h"

namespace {

// What a started shell sees of two variables.
std::string seen_by_child(const char* first, const char* second) {
    util::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {
        "-c", std::string("printf '%s|%s' \"${") + first + "-unset}\" \"${" + second + "-unset}\""};
    return testing_support::child_output(options);
}

TEST(UtilOwnEnvironment, OwnSettingsReachNoStartedProgramAndTheUsersOwnAreKept) {
    ::unsetenv("ORVEL_TEST_OWN_SETTING");
    ::setenv("ORVEL_TEST_USER_SETTING", "users", 1);
    util::set_own_variable("ORVEL_TEST_OWN_SETTING", "ours");
    util::set_own_variable("ORVEL_TEST_USER_SETTING", "ours");

    EXPECT_STREQ(std::getenv("ORVEL_TEST_OWN_SETTING"), "ours") << "this process has it";
    EXPECT_STREQ(std::getenv("ORVEL_TEST_USER_SETTING"), "users") << "the user's value stands";
    EXPECT_EQ(seen_by_child("ORVEL_TEST_OWN_SETTING", "ORVEL_TEST_USER_SETTING"), "unset|users");
    for (auto entry : util::inherited_environment())
        EXPECT_FALSE(entry.starts_with("ORVEL_TEST_OWN_SETTING=")) << entry;
    ::unsetenv("ORVEL_TEST_OWN_SETTING");
    ::unsetenv("ORVEL_TEST_USER_SETTING");
}

}  // namespace
