// What the supervisor's runs cost the program while they run: threads that do not grow with the
// number of running apps, and a line of any length costing no more than the store keeps of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "config/store.h"
#include "logs/log_store.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

// A field of /proc/{pid}/status as a number ("Threads", or "VmHWM" in kB).
std::uint64_t status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

// The host's pid, from the parent of the shell that runs an app's command: the first line the
// command prints is "host {pid}".
pid_t host_pid(testing_support::HostProcess& host) {
    while (auto line = host.wait_event("log-line")) {
        const auto& text = (*line)["text"].get_ref<const std::string&>();
        if (text.starts_with("host ")) return static_cast<pid_t>(std::stoi(text.substr(5)));
    }
    return 0;
}

class FootprintHost : public ::testing::Test {
  protected:
    void write_apps(int count, const std::string& dev_command) {
        config::LauncherConfig config;
        for (int i = 0; i < count; ++i) {
            auto folder = home.path() / ("app" + std::to_string(i));
            std::filesystem::create_directories(folder);
            config::AppEntry entry;
            entry.id = "app-" + std::to_string(i);
            entry.name = entry.id;
            entry.subfolder = folder.string();
            entry.auto_port = false;
            entry.dev_command = dev_command;
            config.apps.push_back(entry);
        }
        ASSERT_TRUE(config::save_config(config).has_value());
    }

    testing_support::TempHome home;
};

TEST_F(FootprintHost, RunningAppsShareTheThreadsThatReadAndWatchThem) {
    // Three threads a run (two readers and an exit watcher) made 24 apps cost over 72.
    constexpr int kApps = 24;
    write_apps(kApps, "echo host $PPID; echo $$ > run.pid; echo up; echo err >&2; exec sleep 600");
    testing_support::HostProcess host(home.path());
    for (int i = 0; i < kApps; ++i) {
        auto id = "app-" + std::to_string(i);
        ASSERT_TRUE(host.call("process_start", {{"appId", id}, {"mode", "dev"}})["ok"]);
    }
    pid_t pid = 0;
    std::set<std::string> up;
    while (up.size() < kApps) {
        auto line = host.wait_event("log-line");
        ASSERT_TRUE(line.has_value()) << up.size() << " apps up";
        const auto& text = (*line)["text"].get_ref<const std::string&>();
        if (text == "up") up.insert((*line)["appId"].get<std::string>());
        if (text.starts_with("host ")) pid = std::stoi(text.substr(5));
    }
    ASSERT_GT(pid, 0);
    EXPECT_LE(status_field(pid, "Threads"), std::uint64_t{kApps})
        << "threads grew with the running apps";
    // Every run is still watched: one that something else ends is reported.
    int run = 0;
    std::ifstream(home.path() / "app5" / "run.pid") >> run;
    ASSERT_GT(run, 0);
    ASSERT_EQ(::kill(run, SIGTERM), 0);
    auto exited = host.wait_event("process-exited");
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ((*exited)["appId"], "app-5");
    for (int i = 0; i < kApps; ++i)
        host.call("process_stop", {{"appId", "app-" + std::to_string(i)}, {"mode", "dev"}});
    EXPECT_EQ(host.finish(), 0);
}

// A field of /proc/{pid}/io ("syscw": the write calls made so far).
std::uint64_t io_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ": ")) return std::stoull(line.substr(name.size() + 2));
    }
    return 0;
}

TEST_F(FootprintHost, AFloodOfShortLinesLeavesTheHostInBufferSizedWrites) {
    // A read of short lines whose events passed the output buffer went out three writes a line.
    // Written by `cat` a large piece at a time, so that the host reads many lines at once.
    constexpr int kLines = 30'000;
    write_apps(1, "seq 1 " + std::to_string(kLines) + " > lines; echo host $PPID; sleep 0.2; " +
                      "cat lines; echo done; exec sleep 600");
    testing_support::HostProcess host(home.path());
    ASSERT_TRUE(host.call("process_start", {{"appId", "app-0"}, {"mode", "dev"}})["ok"]);
    const pid_t pid = host_pid(host);
    ASSERT_GT(pid, 0);
    const auto before = io_field(pid, "syscw");
    int seen = 0;
    bool done = false;
    while (auto line = host.wait_event("log-line", std::chrono::seconds(60))) {
        if ((*line)["text"] == "done") {
            done = true;
            break;
        }
        ++seen;
    }
    const auto writes = io_field(pid, "syscw") - before;
    ASSERT_TRUE(done);
    EXPECT_EQ(seen, kLines);
    // About 2,000 events fill the buffer; a write for each 100 lines is generous.
    EXPECT_LE(writes, std::uint64_t{kLines / 100})
        << writes << " writes for " << kLines << " lines";
    host.call("process_stop", {{"appId", "app-0"}, {"mode", "dev"}});
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(FootprintHost, AnEndlessLineIsCutAsItIsReadAndTheLinesAfterItArrive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the address sanitizer's redzones and quarantine are no measure of what is held";
#endif
    // A child that writes no line feed: it grew the host by the whole line (past a gigabyte,
    // until an allocation failed, the pipe closed and the child died of SIGPIPE).
    constexpr std::uint64_t kLine = 400u << 20;
    write_apps(1, "echo host $PPID; printf '\\033[31m'; yes abcdefgh | tr -d '\\n' | head -c " +
                      std::to_string(kLine) + "; printf '\\r\\nafter\\n'; exec sleep 600");
    testing_support::HostProcess host(home.path());
    ASSERT_TRUE(host.call("process_start", {{"appId", "app-0"}, {"mode", "dev"}})["ok"]);
    const pid_t pid = host_pid(host);
    ASSERT_GT(pid, 0);
    const auto before_kib = status_field(pid, "VmHWM");
    std::optional<util::Json> long_line;
    bool after = false;
    while (auto line = host.wait_event("log-line", std::chrono::seconds(60))) {
        if ((*line)["text"] == "after") {
            after = true;
            break;
        }
        if ((*line)["text"].get_ref<const std::string&>().size() > 1000) long_line = line;
    }
    const auto peak_kib = status_field(pid, "VmHWM");
    ASSERT_TRUE(after) << "the lines after the long one never came";
    ASSERT_TRUE(long_line.has_value());
    // Its front, cleaned of the colour code the store does not keep, and the cut said.
    std::string expected;
    for (std::size_t i = 0; expected.size() < logs::kLogLineMaxBytes - 5; ++i)
        expected.push_back("abcdefgh"[i % 8]);
    expected +=
        "\u2026 [" + std::to_string(kLine - (logs::kLogLineMaxBytes - 5)) + " bytes left out]";
    EXPECT_EQ((*long_line)["text"], expected);
    // The store holds what it announced, and reads back whole.
    auto logs = host.call("get_logs", {{"appId", "app-0"}, {"mode", "dev"}});
    ASSERT_TRUE(logs["ok"]) << logs.dump().substr(0, 300);
    bool stored = false;
    for (const auto& line : logs["value"]) stored = stored || line["text"] == expected;
    EXPECT_TRUE(stored);
    // Generous: a few reads' worth and the kept front, far below the line.
    EXPECT_LE((peak_kib - before_kib) * 1024, std::uint64_t{32} << 20)
        << "grew from " << before_kib / 1024 << " MiB to " << peak_kib / 1024 << " MiB";
    host.call("process_stop", {{"appId", "app-0"}, {"mode", "dev"}});
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
