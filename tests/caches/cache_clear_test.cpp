// Clearing an app mode's caches through the real host while the mode runs.
#include <gtest/gtest.h>

#include "apps/tree.h"
#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using testing_support::HostProcess;
using testing_support::TempHome;
using util::Json;
namespace fs = std::filesystem;

// A Vite-kind development command (the comment keeps the port arguments away from the shell)
// that keeps recreating node_modules while it runs: if the clearing deleted before stopping it,
// the folder would come back.
constexpr const char* kServer =
    "while :; do mkdir -p node_modules && touch node_modules/.alive; sleep 0.05; done # vite "
    "--port 38457";

// Puts app a1 straight into the storage folder. Both tests do this before starting the host, so
// the app is there for the first call. The build and start commands are the shell's true, which
// exits at once without touching the project.
void write_config(const TempHome& home, const fs::path& project) {
    Json app = {{"id", "a1"},
                {"name", "Shop"},
                {"subfolder", project.string()},
                {"devCommand", kServer},
                {"buildCommand", "true"},
                {"startCommand", "true"},
                {"autoPort", false}};
    Json config = {{"apps", Json::array({app})},
                   {"cursor",
                    {{"cliPath", "agent"},
                     {"autoBuildOnStop", true},
                     {"autoFixOnBuildFail", true},
                     {"httpPort", 19420}}}};
    testing_support::write_text(home.storage() / "config.json", util::to_pretty_json(config));
}

// Keeps arrival order and repeats, so a comparison also checks how often each event was sent.
std::vector<std::string> names_of(const std::vector<Json>& events, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto name = e["event"].get<std::string>();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

TEST(RegistryCacheClear, StopsTheRunningModeThenDeletesInOrder) {
    TempHome home;
    registry_test::Tree project;
    project.file("package.json", R"({"scripts": {"dev": "vite"}})");
    // The many small folders make the deletion take longer. The second clear request below depends
    // on the first still being under way.
    for (int i = 0; i < 400; ++i)
        project.file("node_modules/pkg" + std::to_string(i) + "/index.js", "x");
    project.file(".turbo/cache.bin", "y");
    write_config(home, project.root());
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});

    auto started = host.call("process_start", {{"appId", "a1"}, {"mode", "dev"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(host.wait_event("process-started").has_value());
    // The started event tells only that the process was launched. The loop may not have created
    // its file yet, so the test polls for it up to 100 times before relying on it.
    for (int i = 0; i < 100 && !fs::exists(project / "node_modules/.alive"); ++i) host.sleep(50);
    ASSERT_TRUE(fs::exists(project / "node_modules/.alive"));

    // Only folders that exist are listed: of the candidates for dev mode, just .turbo and
    // node_modules are on disk.
    auto entries = host.call("get_project_cache_paths", {{"appId", "a1"}, {"mode", "dev"}});
    ASSERT_EQ(entries["ok"], true) << entries.dump();
    EXPECT_EQ(entries["value"],
              Json::array({(project / ".turbo").string(), (project / "node_modules").string()}));

    // The call answers with null before the work is finished, and the outcome arrives as an event.
    // The second request is refused although it names the other mode, so one clear blocks both
    // modes.
    auto first = host.call("clear_project_cache", {{"appId", "a1"}, {"mode", "dev"}});
    auto second = host.call("clear_project_cache", {{"appId", "a1"}, {"mode", "prod"}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_TRUE(first["value"].is_null());
    ASSERT_EQ(second["ok"], false);
    EXPECT_EQ(second["error"], "A cache clear is already in progress");

    auto finished = host.wait_event("cache-clear-finished");
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(
        util::to_compact_json(*finished),
        R"({"appId":"a1","appName":"Shop","mode":"dev","cleared":[".turbo","node_modules"]})");
    // One start, one progress event for each of the two folders, one finish. The refused request
    // must add no events of its own.
    EXPECT_EQ(names_of(host.events(), "cache-clear"),
              (std::vector<std::string>{"cache-clear-started", "cache-clear-progress",
                                        "cache-clear-progress", "cache-clear-finished"}));
    std::vector<Json> clear_events;
    // names_of() drops the payloads, so they are gathered here in arrival order: index 0 is the
    // start, 1 and 2 the progress events, 3 the finish.
    for (const auto& e : host.events())
        if (e["event"].get<std::string>().starts_with("cache-clear"))
            clear_events.push_back(e["payload"]);
    EXPECT_EQ(util::to_compact_json(clear_events[0]),
              R"({"appId":"a1","appName":"Shop","mode":"dev","total":2})");
    EXPECT_EQ(clear_events[1]["index"], 1);
    EXPECT_EQ(clear_events[2]["index"], 2);
    EXPECT_EQ(clear_events[2]["total"], 2);
    std::vector<std::string> keys;
    // Collected in iteration order, which pins the order of the payload's fields as well as their
    // names.
    for (const auto& [key, value] : clear_events[1].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"appId", "appName", "mode", "path", "index", "total"}));

    // The server was stopped before the deletion and is not started again.
    host.sleep(400);
    // The server loop recreates the folder about every 0.05 seconds, so a server that was still
    // alive would have brought it back several times during the wait.
    EXPECT_FALSE(fs::exists(project / "node_modules"));
    EXPECT_FALSE(fs::exists(project / ".turbo"));
    EXPECT_TRUE(host.wait_event("cache-size-updated").has_value());
    auto status = host.call("get_config");
    EXPECT_EQ(status["value"]["apps"][0]["sessionRunningDev"], false);

    // The flag is free again: a clearing of a folder that does not exist reports nothing to do.
    auto again = host.call("clear_project_cache",
                           {{"appId", "a1"}, {"mode", "dev"}, {"relPaths", {"missing"}}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    // This has to be the second finish event: the first one listed two cleared folders, this one
    // none.
    auto empty = host.wait_event("cache-clear-finished");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["cleared"], Json::array());
    EXPECT_EQ(host.finish(), 0);
}

// Here the mode was not started, so this also covers clearing with nothing to stop.
TEST(RegistryCacheClear, SelectionLimitsTheFolders) {
    TempHome home;
    registry_test::Tree project;
    project.file("package.json", R"({"scripts": {"dev": "vite"}})");
    project.file("node_modules/x/index.js", "x");
    project.file(".turbo/cache.bin", "y");
    write_config(home, project.root());
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
    auto answer =
        host.call("clear_project_cache",
                  {{"appId", "a1"}, {"mode", "dev"}, {"relPaths", {".turbo", ".turbo", "src"}}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto started = host.wait_event("cache-clear-started");
    ASSERT_TRUE(started.has_value());
    // Three names are sent but one folder counts: the repeated .turbo is merged and src is not a
    // clearable folder. The merging happens before clear_cache_dirs_from(), which by itself would
    // count a repeated name twice.
    EXPECT_EQ((*started)["total"], 1);
    auto finished = host.wait_event("cache-clear-finished");
    ASSERT_TRUE(finished.has_value()) << util::to_compact_json(host.events());
    EXPECT_EQ((*finished)["cleared"], Json::array({".turbo"}));
    EXPECT_TRUE(fs::exists(project / "node_modules/x/index.js"));
    EXPECT_FALSE(fs::exists(project / ".turbo"));
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
