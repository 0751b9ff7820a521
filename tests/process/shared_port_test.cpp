// Two apps whose servers want the same port: what happens to the one whose port is freed for the
// other, with real servers on a port the kernel gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "config/store.h"
#include "monitor/service.h"
#include "process/fixtures.h"
#include "process/manager.h"
#include "support/temp_home.h"

namespace {

using process::ProcessManager;
using process::ProcessMode;
using process_tests::wait_until;

// The "listening" line is printed after listen() returns, so finding it in an app's log proves
// that its server holds the port.
constexpr const char* kServe = R"PY(import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("listening", flush=True)
time.sleep(600)
)PY";

class SharedPort : public ::testing::Test {
  protected:
    // The port is picked before the entries are built, because app_entry copies it into both the
    // port field and the command text.
    void SetUp() override {
        std::ofstream(home.path() / "serve.py") << kServe;
        port = process_tests::free_port();
        // Both apps are set to the one port.
        alpha = app_entry("alpha", "Alpha");
        beta = app_entry("beta", "Beta");
    }

    // Runs after a failed assertion too, so that no server sleeping out its 600 seconds is left on
    // the port.
    void TearDown() override {
        for (const auto* app : {&alpha, &beta})
            for (auto mode : {ProcessMode::Dev, ProcessMode::Prod})
                manager->stop(*app, mode, process::resolve_command(*app, mode));
    }

    // The folder has to exist because the command names ../serve.py, which from there is the
    // script in the home folder.
    config::AppEntry app_entry(const std::string& id, const std::string& name) {
        config::AppEntry entry;
        entry.id = id;
        entry.name = name;
        entry.subfolder = (home.path() / id).string();
        std::filesystem::create_directories(entry.subfolder);
        entry.auto_port = false;
        entry.port = port;
        entry.dev_command = server();
        return entry;
    }

    // The text in after is appended as it stands. With port 41000 and "; exit $?" the command is
    // "python3 -u ../serve.py 41000; exit $?", which keeps the shell alive above Python because it
    // still has exit to run.
    std::string server(std::string_view after = "") const {
        return "python3 -u ../serve.py " + std::to_string(port) + std::string(after);
    }

    // Writes the entries as they are now, so it must follow any change to beta.dev_command: the
    // monitoring pass reads the configuration back from the store.
    void save() {
        config::LauncherConfig config;
        config.apps = {alpha, beta};
        ASSERT_TRUE(config::save_config(config).has_value());
    }

    std::vector<std::string> log_texts(const config::AppEntry& app) const {
        std::vector<std::string> texts;
        for (const auto& line : logs::get_logs(*logs, app.id + ":dev")) texts.push_back(line.text);
        return texts;
    }

    bool logged(const config::AppEntry& app, std::string_view text) const {
        auto texts = log_texts(app);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Returns once the server holds the port. A "listening" line left from an earlier run would
    // end the wait at once, so the logs must be cleared between runs.
    void start_listening(const config::AppEntry& app) {
        manager->forget_stop_request(app.id + ":dev");
        auto started = manager->start(app, ProcessMode::Dev, app.dev_command, recorder);
        ASSERT_TRUE(started.has_value()) << started.error();
        // The streamed lambda runs only when the wait has failed, so it shows the log as it stood
        // at that moment.
        ASSERT_TRUE(wait_until([&] { return logged(app, "listening"); })) << [&] {
            std::string all;
            for (const auto& text : log_texts(app)) all += text + "\n";
            return all;
        }();
    }

    // The recorder keeps its events across the cases, so a caller compares this with a count taken
    // earlier.
    std::size_t exits_of(const std::string& app_id) const {
        std::size_t n = 0;
        for (const auto& e : recorder.events("process-exited"))
            if (e.payload["appId"] == app_id) ++n;
        return n;
    }

    // The result refers into the pass, which the caller must therefore keep in a variable while
    // using it.
    const monitor::ProcessSnapshot& snapshot_of(const monitor::MonitoringPass& pass,
                                                const std::string& app_id) {
        for (const auto& s : pass.snapshots)
            if (s.app_id == app_id && s.mode == "dev") return s;
        ADD_FAILURE() << "no snapshot of " << app_id;
        return pass.snapshots.front();
    }

    // Declared first and so destroyed last: the folders outlive the manager that runs servers in
    // them.
    testing_support::TempHome home;
    std::uint16_t port = 0;
    config::AppEntry alpha;
    config::AppEntry beta;
    std::shared_ptr<process_tests::RecordingApp> shared = process_tests::make_recorder();
    process_tests::RecordingApp& recorder = *shared;
    std::shared_ptr<logs::LogStore> logs = std::make_shared<logs::LogStore>();
    // Built on the same store that log_texts reads, so logs must be declared above it.
    std::shared_ptr<ProcessManager> manager = ProcessManager::create(logs);
};

// Beta's server holds the port when Alpha's start or stop frees it. This program sent the signal:
// Beta ends without a crash's mark, line or notice, and its log says why it ended. Alpha's server
// on the port does not make Beta's row read as running.
TEST_F(SharedPort, AServerEndedToFreeItsPortForAnotherAppEndsQuietly) {
    struct Case {
        const char* name;
        std::string beta_command;
        bool alpha_starts;  // else Alpha runs something that holds no port, and stops
    };
    const Case cases[] = {
        {"Alpha's start ends Beta's server", server(), true},
        {"Alpha's start ends the server below Beta's shell", server("; exit $?"), true},
        {"Alpha's stop frees the port Beta took meanwhile", server(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beta.dev_command = c.beta_command;
        save();
        if (!c.alpha_starts) {
            manager->forget_stop_request("alpha:dev");
            // This process holds no port, so Beta can bind it while Alpha counts as started.
            // Stopping Alpha then frees a port that Beta's server holds.
            auto started = manager->start(alpha, ProcessMode::Dev, "exec sleep 600", recorder);
            ASSERT_TRUE(started.has_value()) << started.error();
        }
        start_listening(beta);
        // Taken once Beta is up, so that the wait below sees the end of this very run.
        const auto exits_before = exits_of("beta");

        if (c.alpha_starts)
            start_listening(alpha);
        else
            manager->stop(alpha, ProcessMode::Dev,
                          process::resolve_command(alpha, ProcessMode::Dev));
        ASSERT_TRUE(wait_until([&] { return exits_of("beta") == exits_before + 1; }));
        // The report took Beta's run out of the run table before it was sent: no watcher of it
        // is left to report it a second time.
        EXPECT_FALSE(manager->tracked_pids().contains("beta:dev"));
        EXPECT_TRUE(recorder.notices().empty());
        EXPECT_FALSE(manager->app_errors().contains("beta"));
        auto texts = log_texts(beta);
        // Exactly one such line is wanted, and it carries Alpha's display name, not its id: "Port
        // 41000 was freed for Alpha".
        EXPECT_EQ(std::count(texts.begin(), texts.end(),
                             "Port " + std::to_string(port) + " was freed for Alpha"),
                  1);
        for (const auto& text : texts) {
            EXPECT_EQ(text.find("killed by signal"), std::string::npos) << text;
            EXPECT_EQ(text.find("exited with code"), std::string::npos) << text;
        }

        auto pass = manager->monitoring_state(config::load_config());
        const auto& shown = snapshot_of(pass, "beta");
        EXPECT_EQ(shown.status, "stopped");
        EXPECT_FALSE(shown.pid) << "Alpha's server is not measured as Beta's";
        EXPECT_FALSE(shown.has_error);
        // In the first two cases Alpha's server answers on the port that Beta is also set to, so
        // the two rows must differ although the port is the same.
        EXPECT_EQ(snapshot_of(pass, "alpha").status, c.alpha_starts ? "running" : "stopped");
        EXPECT_FALSE(manager->mode_is_live(beta, ProcessMode::Dev));

        for (const auto* app : {&alpha, &beta})
            manager->stop(*app, ProcessMode::Dev, process::resolve_command(*app, ProcessMode::Dev));
        // Otherwise the next case would find this one's "listening" and "was freed" lines.
        logs::clear_logs(*logs, "alpha:dev");
        logs::clear_logs(*logs, "beta:dev");
        // The next case binds the same port, so it must wait until nothing answers there.
        ASSERT_TRUE(wait_until([&] { return !monitor::MonitorService::is_port_open(port); }));
    }
}

}  // namespace
