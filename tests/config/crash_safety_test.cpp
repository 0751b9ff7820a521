// A save interrupted by SIGKILL at any moment must leave a readable config.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "config/store.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

using testing_support::TempHome;

// Run by the child: saves a growing configuration for ever, until it is killed.
TEST(ConfigCrashSafety, SaverChild) {
    if (!std::getenv("ORVEL_SAVER_CHILD"))
        GTEST_SKIP() << "only runs as the child of the kill test";
    for (int round = 0;; ++round) {
        (void)config::update_config([&](config::LauncherConfig& c) {
            config::AppEntry app;
            app.id = std::to_string(round);
            app.name = std::string(static_cast<std::size_t>(round % 4000), 'x');
            c.apps.push_back(app);
            if (c.apps.size() > 40) c.apps.erase(c.apps.begin());
        });
    }
}

TEST(ConfigCrashSafety, KillDuringSavesNeverLeavesAnUnreadableFile) {
    TempHome home;
    std::mt19937 rng(12345);
    for (int attempt = 0; attempt < 12; ++attempt) {
        std::string filter = "--gtest_filter=ConfigCrashSafety.SaverChild";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("ORVEL_SAVER_CHILD=1");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        // The child starts slowly under the sanitizers: let it reach its first save before the
        // random moment of the kill, so every attempt interrupts a stream of saves.
        auto file = home.storage() / "config.json";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(std::filesystem::exists(file)) << "the saver never saved";
        EXPECT_TRUE(config::read_config_file(file)) << "attempt " << attempt;
    }
}

}  // namespace
