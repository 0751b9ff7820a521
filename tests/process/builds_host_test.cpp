// Builds, installs, custom commands and the process rows, driven through the real headless host
// with a temp HOME, fixture projects and real child processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"
#include "support/host.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::free_port;
using testing_support::HostProcess;
using testing_support::port_accepts;
using testing_support::TempHome;
using testing_support::write_text;
using util::Json;
using Clock = std::chrono::steady_clock;

// A temp HOME with one project folder, apps written straight into config.json, and a fake `npm`
// that the shell prelude puts first on the search path.
struct Rig {
    // Must stay the first member: project and npm are initialised from its path, and members are
    // built in declaration order. It is also destroyed last.
    TempHome home;
    fs::path project = home.path() / "proj";
    fs::path npm = home.path() / "bin" / "npm";
    // Picked once per rig, so that the server command and the port_accepts checks speak of the
    // same port.
    std::uint16_t port = free_port();
    // Held in memory until save() writes it, so an entry changed after the host has started does
    // not reach that host's config.json.
    Json apps = Json::array();

    Rig() {
        // With node_modules already there a build goes straight to its command. A test that wants
        // the install step removes the folder before starting the host.
        fs::create_directories(project / "node_modules");
        write_text(project / "package.json",
                   R"({"name":"fixture","dependencies":{"left-pad":"^1.3.0"}})");
        fake_npm(0);
    }

    // `npm install` prints to both streams, then creates node_modules or fails with `code`.
    void fake_npm(int code) {
        // The last placeholder decides the outcome: code 0 ends the script with "mkdir -p
        // node_modules; exit 0", and code 3 ends it with "exit 3" and creates nothing. The file is
        // written anew, so a test may call this again to replace the succeeding npm of the
        // constructor.
        write_text(npm, fmt::format("#!/bin/sh\necho fetching packages\necho added 3 packages\n"
                                    "echo 'npm warn deprecated x' >&2\n{}\n",
                                    code == 0 ? "mkdir -p node_modules; exit 0"
                                              : fmt::format("exit {}", code)));
        // The owner's execute bit is needed here, as a freshly written text file could not be run
        // as a command.
        fs::permissions(npm, fs::perms::owner_all);
    }

    // Returns a reference into the apps array so that a test can adjust the entry before save().
    // The next add_app may move the array's elements, so finish with one entry before adding
    // another.
    Json& add_app(const std::string& id, const std::string& build, const std::string& start,
                  const std::string& dev = "sleep 30") {
        Json app = {{"id", id},
                    {"name", id + "-name"},
                    {"subfolder", project.string()},
                    {"port", nullptr},
                    {"autoPort", false},
                    {"devCommand", dev},
                    {"buildCommand", build},
                    {"startCommand", start},
                    {"customCommands", Json::array()}};
        apps.push_back(app);
        return apps.back();
    }

    void save() {
        Json config = {{"apps", apps},
                       {"cursor",
                        {{"cliPath", "agent"},
                         {"autoBuildOnStop", true},
                         {"autoFixOnBuildFail", true},
                         {"httpPort", 19420}}}};
        write_text(home.storage() / "config.json", util::to_pretty_json(config));
    }

    // Saves first, because the host is a separate process that knows the apps through config.json
    // alone. The environment entry is what makes it pick the fake npm instead of an installed one.
    HostProcess host() {
        save();
        return HostProcess(home.path(), {"KELVANE_NPM_PATH=" + npm.string()});
    }

    // With exec the Python server takes the place of the shell instead of running below it, so the
    // process started for the command is itself the one that listens.
    std::string server() const {
        return fmt::format("exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1", port);
    }
};

// Takes a whole get_logs answer and keeps the order of its lines, which lets tests compare the
// first line, the last line or the full list.
std::vector<std::string> texts_of(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& line : answer["value"]) out.push_back(line["text"].get<std::string>());
    return out;
}

// Looks through the events gathered so far and does not wait. A caller that needs a particular
// event must first wait for it, or poll as the re-run test does.
std::vector<Json> events_named(HostProcess& host, const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : host.events())
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

using testing_support::eventually;

TEST(BuildsHost, SuccessfulBuildStreamsItsLogAndStartsProduction) {
    Rig rig;
    rig.add_app("web", "echo compiling; echo 'warning: slow' >&2; echo bundle ready", rig.server());
    auto host = rig.host();
    auto answer = host.call("process_build", {{"appId", "web"}});
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    EXPECT_EQ(answer["value"], nullptr);
    ASSERT_TRUE(host.wait_event("build-started"));
    auto finished = host.wait_event("build-finished");
    ASSERT_TRUE(finished);
    // Comparing the compact text pins the whole payload: an extra key would fail here, where a
    // lookup of exitCode alone would still pass.
    EXPECT_EQ(util::to_compact_json(*finished), R"({"appId":"web","exitCode":0})");

    std::vector<std::string> build_lines;
    // The production start that follows the build may log too, so lines are filtered by mode
    // before the build's output is searched. One expected line comes from stdout and the other
    // from stderr, which shows that both streams are carried.
    for (const auto& e : events_named(host, "log-line"))
        if (e["mode"] == "build") build_lines.push_back(e["text"].get<std::string>());
    EXPECT_NE(std::find(build_lines.begin(), build_lines.end(), "compiling"), build_lines.end());
    EXPECT_NE(std::find(build_lines.begin(), build_lines.end(), "warning: slow"),
              build_lines.end());
    auto logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "build"}}));
    ASSERT_FALSE(logs.empty());
    // node_modules exists in this rig, so no install lines come before the command line and it
    // must be the very first entry.
    EXPECT_EQ(logs.front(),
              "Running build: echo compiling; echo 'warning: slow' >&2; echo bundle ready");

    // The production start after the build serves the port.
    EXPECT_TRUE(eventually([&] { return port_accepts(rig.port); })) << "prod server never listened";
    auto snaps = host.call("get_process_snapshots")["value"];
    // One app answers with two rows, and the production row is the second. That is why index 1 is
    // read here.
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[1]["mode"], "prod");
    EXPECT_EQ(snaps[1]["status"], "running");
    EXPECT_TRUE(host.call("process_stop", {{"appId", "web"}, {"mode", "prod"}})["ok"]);
    EXPECT_TRUE(eventually([&] { return !port_accepts(rig.port); }));
    // Neither the successful build nor the requested stop of production may notify the user.
    EXPECT_TRUE(host.notifications().empty());
}

// The code 2 of the command is followed through each place that reports it: the finished event
// carries 2, the notification says "exit 2", and the summary lists "build" under the app's errors.
TEST(BuildsHost, FailedBuildReportsItsCodeAndStartsNothing) {
    Rig rig;
    rig.add_app("web", "echo broken; exit 2", rig.server());
    auto host = rig.host();
    ASSERT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    auto finished = host.wait_event("build-finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["exitCode"], 2);
    // That something does not start can only be seen by giving it time. Without the pause the port
    // check could pass before a wrongly started server had begun to listen.
    host.sleep(800);
    EXPECT_FALSE(port_accepts(rig.port));
    ASSERT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(host.notifications()[0], "web-name: build failed (exit 2)");
    auto summary = host.call("get_system_summary")["value"];
    EXPECT_EQ(summary["appErrors"]["web"], Json::array({"build"}));
    EXPECT_EQ(summary["buildingAppIds"], Json::array());
    auto snaps = host.call("get_process_snapshots")["value"];
    EXPECT_FALSE(snaps[0]["hasError"]) << "a failed build marks neither mode";
    EXPECT_FALSE(snaps[1]["hasError"]);
}

TEST(BuildsHost, SecondRequestWhileBuildingIsRefused) {
    Rig rig;
    // The two seconds of sleep keep the first build in progress while the second request and the
    // summary are answered. Production is disabled so that a finished build is not followed by a
    // run that would have to be stopped.
    rig.add_app("web", "echo first; sleep 2", "true")["startEnabled"] = false;
    auto host = rig.host();
    ASSERT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    auto again = host.call("process_build", {{"appId", "web"}});
    EXPECT_FALSE(again["ok"]);
    EXPECT_EQ(again["error"], "Build already in progress");
    EXPECT_EQ(host.call("get_system_summary")["value"]["buildingAppIds"], Json::array({"web"}));
    ASSERT_TRUE(host.wait_event("build-finished"));
    // Leaves a moment between the event and the summary, so the test does not depend on the app
    // having left the building list by the instant the event arrives.
    host.sleep(200);
    EXPECT_EQ(host.call("get_system_summary")["value"]["buildingAppIds"], Json::array());
    // The refusal must last only as long as the build: once it has ended, the same request is
    // accepted again.
    EXPECT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    ASSERT_TRUE(host.wait_event("build-finished"));
}

TEST(BuildsHost, MissingNodeModulesInstallsBeforeTheBuild) {
    Rig rig;
    fs::remove_all(rig.project / "node_modules");
    rig.add_app("web", "echo built", "true")["startEnabled"] = false;
    auto host = rig.host();
    ASSERT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    ASSERT_TRUE(host.wait_event("build-finished"));
    auto logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "build"}}));
    // The full list pins the order as well as the content: all of npm's output, its stderr line
    // included, stands before "Dependencies installed", and the build command is announced only
    // after that.
    std::vector<std::string> expected{"Installing dependencies: npm install",
                                      "fetching packages",
                                      "added 3 packages",
                                      "npm warn deprecated x",
                                      "Dependencies installed",
                                      "Running build: echo built",
                                      "built"};
    EXPECT_EQ(logs, expected);
}

// One failing install is seen through both requests that need it. The start is answered before the
// install has ended, so its call succeeds with "starting" and the failure arrives as an event,
// while the build reports the failure through its usual finished event.
TEST(BuildsHost, FailedInstallStopsTheStartAndTheBuild) {
    Rig rig;
    fs::remove_all(rig.project / "node_modules");
    rig.fake_npm(3);
    rig.add_app("web", "echo never", "true");
    auto host = rig.host();
    auto started = host.call("process_start", {{"appId", "web"}, {"mode", "dev"}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    EXPECT_EQ(started["value"]["status"], "starting");
    auto failed = host.wait_event("process-start-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(util::to_compact_json(*failed),
              R"j({"appId":"web","error":"Dependency install failed (exit 3)","mode":"dev"})j");
    auto dev_logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "dev"}}));
    ASSERT_FALSE(dev_logs.empty());
    EXPECT_EQ(dev_logs.back(), "Start failed: Dependency install failed (exit 3)");

    ASSERT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    auto finished = host.wait_event("build-finished");
    ASSERT_TRUE(finished);
    // The build answers 1 and not npm's own 3: no build command ran that could have given a code.
    // The 3 survives only in the log text, and the notification below repeats the 1.
    EXPECT_EQ((*finished)["exitCode"], 1);
    auto build_logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "build"}}));
    ASSERT_FALSE(build_logs.empty());
    EXPECT_EQ(build_logs.back(), "Dependency install failed (exit 3)");
    // The announcement of the command must be missing altogether, which shows that the build ended
    // at the install.
    EXPECT_EQ(std::count(build_logs.begin(), build_logs.end(), "Running build: echo never"), 0);
    EXPECT_EQ(host.notifications().back(), "web-name: build failed (exit 1)");
}

TEST(BuildsHost, ALeftoverGrandchildHoldingThePipeDoesNotKeepTheBuildRunning) {
    Rig rig;
    // The subshell puts sleep in the background and ends, so the build's shell exits at once while
    // sleep still holds the inherited output pipe for 20 seconds.
    rig.add_app("web", "(sleep 20 &); echo done", "true")["startEnabled"] = false;
    auto host = rig.host();
    ASSERT_TRUE(host.call("process_build", {{"appId", "web"}})["ok"]);
    // The bound has to stay below those 20 seconds. With a longer one the test would also pass if
    // the host waited for the pipe to close, because sleep would have ended by then.
    auto finished = host.wait_event("build-finished", std::chrono::seconds(15));
    ASSERT_TRUE(finished) << "the build stayed in progress while its pipe was held open";
    EXPECT_EQ((*finished)["exitCode"], 0);
    EXPECT_TRUE(eventually(
        [&] { return host.call("get_system_summary")["value"]["buildingAppIds"].empty(); },
        std::chrono::seconds(10)));
}

// The command text comes with the request, so the run needs no saved entry: the app's
// customCommands list is empty here. The customId still matters, as it names the log "custom:c1"
// and decides whether a run is already going.
TEST(BuildsHost, CustomCommandRunsStreamsAndStops) {
    Rig rig;
    rig.add_app("web", "true", "true");
    auto host = rig.host();
    auto run =
        host.call("process_run_custom",
                  {{"appId", "web"}, {"customId", "c1"}, {"command", "  echo hello; sleep 30 \n"}});
    ASSERT_TRUE(run["ok"]) << run.dump();
    auto started = host.wait_event("custom-command-started");
    ASSERT_TRUE(started);
    // The surrounding blanks and the newline of the request are gone: "  echo hello; sleep 30 \n"
    // is reported as "echo hello; sleep 30".
    EXPECT_EQ(util::to_compact_json(*started),
              R"({"appId":"web","command":"echo hello; sleep 30","customId":"c1"})");
    EXPECT_TRUE(eventually([&] {
        auto logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "custom:c1"}}));
        return std::find(logs.begin(), logs.end(), "hello") != logs.end();
    }));
    auto again = host.call("process_run_custom",
                           {{"appId", "web"}, {"customId", "c1"}, {"command", "echo x"}});
    EXPECT_EQ(again["error"], "Custom command already running");

    EXPECT_TRUE(host.call("process_stop_custom", {{"appId", "web"}, {"customId", "c1"}})["ok"]);
    auto finished = host.wait_event("custom-command-finished");
    ASSERT_TRUE(finished);
    // A run ended by process_stop_custom is still reported as finished, with exit code 1, and the
    // user is notified as for a command that failed by itself.
    EXPECT_EQ(util::to_compact_json(*finished), R"({"appId":"web","customId":"c1","exitCode":1})");
    ASSERT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(host.notifications()[0], "web-name: custom command exited with code 1");
}

// Both runs share the key of app web and customId c1, and the first may still be ending when the
// second begins. Whatever the host does late for the first run must not touch the state that now
// belongs to the second.
TEST(BuildsHost, StopFollowedAtOnceByARerunKeepsTheNewRun) {
    Rig rig;
    rig.add_app("web", "true", "true");
    auto host = rig.host();
    Json first = {{"appId", "web"}, {"customId", "c1"}, {"command", "echo run-one; sleep 30"}};
    Json second = {{"appId", "web"}, {"customId", "c1"}, {"command", "echo run-two; sleep 30"}};
    ASSERT_TRUE(host.call("process_run_custom", first)["ok"]);
    ASSERT_TRUE(host.call("process_stop_custom", {{"appId", "web"}, {"customId", "c1"}})["ok"]);
    ASSERT_TRUE(host.call("process_run_custom", second)["ok"]);
    // Gives the end of the first run time to be handled, since the checks below mean something
    // only after that.
    host.sleep(1500);

    // The new run is still the running one: it refuses a third, shows its own output, is unmarked.
    auto third = host.call("process_run_custom", first);
    EXPECT_EQ(third["error"], "Custom command already running");
    auto logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "custom:c1"}}));
    EXPECT_NE(std::find(logs.begin(), logs.end(), "run-two"), logs.end());
    // The log under the shared key holds the new run's output alone; lines of the first run must
    // not remain in it or arrive late.
    EXPECT_EQ(std::find(logs.begin(), logs.end(), "run-one"), logs.end());
    // The first run may report its own end when it had ended before the re-run took the key (a
    // slow machine); it must never report the new run's end.
    auto ended_before = events_named(host, "custom-command-finished").size();
    // Kept as a baseline instead of demanding zero, because either count is legitimate. The final
    // check then expects exactly one more: 0 becomes 1, or 1 becomes 2.
    EXPECT_LE(ended_before, 1u);
    EXPECT_EQ(host.call("get_system_summary")["value"]["appErrors"], Json::object());

    ASSERT_TRUE(host.call("process_stop_custom", {{"appId", "web"}, {"customId", "c1"}})["ok"]);
    // wait_event could be satisfied by the first run's event, so the count is polled instead, for
    // up to 100 rounds of 100 ms, about ten seconds.
    for (int i = 0; i < 100 && events_named(host, "custom-command-finished").size() <= ended_before;
         ++i)
        host.sleep(100);
    // A second report of the same end would come shortly after the first, so the count is taken
    // only after this extra wait.
    host.sleep(300);
    EXPECT_EQ(events_named(host, "custom-command-finished").size(), ended_before + 1);
}

TEST(BuildsHost, CommandRowsAnswerTheirErrors) {
    Rig rig;
    auto& off = rig.add_app("off", "true", "true");
    off["buildEnabled"] = false;
    off["customCommands"] =
        Json::array({{{"id", "blank"}, {"label", "B"}, {"command", "   "}},
                     {{"id", "saved"}, {"label", "S"}, {"command", "echo saved-ran"}}});
    auto host = rig.host();
    // The rows also pin the order of the checks: process_start with mode "Dev" answers "App not
    // found" for an unknown app and "Invalid mode" for a known one, so the app is looked up first.
    // Modes are matched exactly, which is why "Dev" and " dev" are both refused. Stopping
    // something that does not run succeeds, even a custom command of an unknown app.
    struct Case {
        const char* cmd;
        Json args;
        const char* error;  // nullptr: succeeds
    } cases[] = {
        {"process_build", {{"appId", "nope"}}, "App not found"},
        {"process_build", {{"appId", "off"}}, "Build command is disabled for this app"},
        {"process_start", {{"appId", "off"}, {"mode", "Dev"}}, "Invalid mode"},
        {"process_start", {{"appId", "nope"}, {"mode", "Dev"}}, "App not found"},
        {"process_stop", {{"appId", "off"}, {"mode", " dev"}}, "Invalid mode"},
        {"process_restart", {{"appId", "nope"}, {"mode", "dev"}}, "App not found"},
        {"process_stop", {{"appId", "off"}, {"mode", "prod"}}, nullptr},
        {"process_run_custom",
         {{"appId", "off"}, {"customId", "missing"}},
         "Custom command not found"},
        {"process_run_custom",
         {{"appId", "off"}, {"customId", "blank"}},
         "Command cannot be empty"},
        {"process_run_custom", {{"appId", "nope"}, {"customId", "saved"}}, "App not found"},
        {"process_stop_custom", {{"appId", "nope"}, {"customId", "x"}}, nullptr},
        {"process_build",
         {},
         "invalid args `appId` for command `process_build`: command process_build missing required "
         "key appId"},
    };
    // One host answers all the rows in turn, so a new row should not leave a run behind that
    // changes the answer of a later one.
    for (const auto& c : cases) {
        auto answer = host.call(c.cmd, c.args);
        if (c.error) {
            EXPECT_FALSE(answer["ok"]) << c.cmd << " " << c.args.dump();
            EXPECT_EQ(answer["error"], c.error) << c.cmd << " " << c.args.dump();
        } else {
            EXPECT_TRUE(answer["ok"]) << c.cmd << " " << answer.dump();
        }
    }
    // Blank text with a saved id runs the saved command.
    ASSERT_TRUE(host.call("process_run_custom",
                          {{"appId", "off"}, {"customId", "saved"}, {"command", " \t"}})["ok"]);
    auto started = host.wait_event("custom-command-started");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["command"], "echo saved-ran");
    auto finished = host.wait_event("custom-command-finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["exitCode"], 0);
}

TEST(BuildsHost, OpenTerminalStartsATerminalInTheFolder) {
    Rig rig;
    auto bin = rig.home.path() / "termbin";
    auto record = rig.home.path() / "terminal.txt";
    write_text(bin / "x-terminal-emulator",
               fmt::format("#!/bin/sh\npwd > '{}'\nprintf '%s\\n' \"$@\" >> '{}'\n",
                           record.string(), record.string()));
    fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
    // The folder's name holds a double quote, a backslash, a single quote and spaces, so a path
    // pasted unquoted into a shell command would not arrive intact.
    auto odd = rig.home.path() / "we\"ird \\ o'ne";
    fs::create_directories(odd);
    auto& app = rig.add_app("web", "true", "true");
    // The subfolder still names the rig's project, so finding the terminal in the odd folder shows
    // that cursorProjectPath wins over it.
    app["cursorProjectPath"] = odd.string();
    auto& file_app = rig.add_app("file", "true", "true");
    write_text(rig.home.path() / "plain.txt", "x");
    // This path exists but is a plain file, so a mere test for existence would let it through; the
    // refusal at the end needs a check for a directory.
    file_app["subfolder"] = (rig.home.path() / "plain.txt").string();
    // The host is constructed directly in this test, without Rig::host(), so the configuration has
    // to be written here.
    rig.save();
    // The host inherits this process's PATH, with the fake terminal first.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    HostProcess host(rig.home.path());
    ::setenv("PATH", saved_path.c_str(), 1);
    auto answer = host.call("open_terminal", {{"appId", "web"}});
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    // The shell creates the record empty before pwd writes to it, so waiting for existence alone
    // could read the file too early.
    EXPECT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    auto recorded = testing_support::read_text(record);
    // Only the first line is compared, as arguments may follow it. The expected path is made
    // canonical so that a symbolic link in the temp path makes no difference.
    EXPECT_EQ(recorded.substr(0, recorded.find('\n')), fs::canonical(odd).string())
        << "the terminal starts in exactly that folder";

    auto refused = host.call("open_terminal", {{"appId", "file"}});
    EXPECT_EQ(refused["error"], "Directory not found: " + (rig.home.path() / "plain.txt").string());
}

}  // namespace

namespace {

TEST(BuildsHost, StartSettlesAnAutoPortFirstAndRestartDoesNot) {
    Rig rig;
    auto& web = rig.add_app("web", "true", "true", "sleep 30 # vite");
    web["autoPort"] = true;
    auto& api = rig.add_app("api", "true", "true", "sleep 30 # vite");
    api["autoPort"] = true;
    auto host = rig.host();

    auto unknown = host.call("process_start", {{"appId", "nope"}, {"mode", "dev"}});
    EXPECT_EQ(unknown["error"], "App not found");
    // Rig::save writes config.json alone, so a .bak beside it comes from a save made by the host.
    // The failed request for an unknown app is the only one sent so far, hence the save happens
    // before the lookup fails.
    EXPECT_TRUE(fs::exists(rig.home.storage() / "config.json.bak")) << "saved (unchanged) first";

    auto started = host.call("process_start", {{"appId", "web"}, {"mode", "dev"}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    auto config = host.call("get_config")["value"];
    ASSERT_TRUE(config["apps"][0]["port"].is_number());
    // The number is chosen by the host, so it is read back from the configuration and then
    // expected in the command line of the log. This ties the saved port to the one the run was
    // given.
    auto port = config["apps"][0]["port"].get<int>();
    ASSERT_TRUE(host.wait_event("process-started"));
    auto logs = texts_of(host.call("get_logs", {{"appId", "web"}, {"mode", "dev"}}));
    auto expected = fmt::format("Started Dev: sleep 30 # vite --port {} --strictPort", port);
    EXPECT_NE(std::find(logs.begin(), logs.end(), expected), logs.end());

    // The api app has not run before, so this restart amounts to a first start. Although autoPort
    // is set, its port stays null and the logged command has no port arguments, in contrast to the
    // start of web above.
    auto restarted = host.call("process_restart", {{"appId", "api"}, {"mode", "dev"}});
    ASSERT_TRUE(restarted["ok"]) << restarted.dump();
    EXPECT_EQ(restarted["value"]["status"], "starting");
    EXPECT_TRUE(host.call("get_config")["value"]["apps"][1]["port"].is_null());
    ASSERT_TRUE(host.wait_event("process-started"));
    auto api_logs = texts_of(host.call("get_logs", {{"appId", "api"}, {"mode", "dev"}}));
    EXPECT_NE(std::find(api_logs.begin(), api_logs.end(), "Started Dev: sleep 30 # vite"),
              api_logs.end());

    // Both commands would sleep on for 30 seconds, so each run is ended through the host before
    // the test returns.
    for (const char* id : {"web", "api"})
        EXPECT_TRUE(host.call("process_stop", {{"appId", id}, {"mode", "dev"}})["ok"]);
}

}  // namespace
