// Apps added from folders shaped like generators' output, whose roles lack a script: a blank dev
// or start command is never run, and a blank build command is no build step. Driven through the
// real headless host in a temp HOME, the apps added the way the wizard adds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/eventually.h"
#include "support/files.h"
#include "support/host.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_text;
using util::Json;

// An npm-workspaces root and a turbo root (no `start`: only their packages serve), and an
// express-generator app (`start` only, which also serves as its dev command; its server reads
// PORT as the generated bin/www does).
void workspaces_root(const fs::path& dir) {
    write_text(dir / "package.json", R"({"name": "monorepo", "private": true,
  "workspaces": ["packages/*"],
  "scripts": {"dev": "npm run dev --workspaces", "build": "npm run build --workspaces"}})");
    write_text(dir / "packages" / "web" / "package.json",
               R"({"name": "web", "scripts": {"dev": "vite", "build": "vite build"}})");
    fs::create_directories(dir / "node_modules");
}

void turbo_root(const fs::path& dir) {
    write_text(dir / "package.json", R"({"name": "turbo-root", "private": true,
  "scripts": {"build": "turbo run build", "dev": "turbo run dev", "lint": "turbo run lint"},
  "devDependencies": {"turbo": "^2.0.0"}, "packageManager": "npm@10.0.0",
  "workspaces": ["apps/*", "packages/*"]})");
    write_text(dir / "turbo.json", R"({"tasks": {"build": {}, "dev": {"cache": false}}})");
    fs::create_directories(dir / "node_modules");
}

void express_app(const fs::path& dir) {
    write_text(dir / "package.json", R"({"name": "myapp", "version": "0.0.0", "private": true,
  "scripts": {"start": "node ./bin/www"},
  "dependencies": {"express": "~4.16.1", "morgan": "~1.9.1"}})");
    write_text(dir / "bin" / "www", R"JS(#!/usr/bin/env node
var http = require('http');
var port = process.env.PORT || '3000';
http.createServer(function (req, res) { res.end('ok'); }).listen(port, '127.0.0.1', function () {
  console.log('listening on ' + port);
});
)JS");
    fs::create_directories(dir / "node_modules");
}

// A package that builds and serves nothing (a library, a workspace root whose build script runs
// its members' builds): no dev and no start script.
void library(const fs::path& dir) {
    write_text(dir / "package.json", R"({"name": "lib", "private": true,
  "scripts": {"build": "node build.js"}})");
    write_text(dir / "build.js", "require('fs').writeFileSync('built.txt', 'ok');\n");
}

using testing_support::eventually;

std::vector<std::string> log_texts(testing_support::HostProcess& host, const std::string& id,
                                   const char* mode) {
    std::vector<std::string> out;
    auto answer = host.call("get_logs", {{"appId", id}, {"mode", mode}});
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    for (const auto& line : answer["value"]) out.push_back(line["text"].get<std::string>());
    return out;
}

std::size_t events_named(testing_support::HostProcess& host, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : host.events())
        if (e["event"] == name) ++n;
    return n;
}

TEST(EmptyCommandsHost, BlankCommandsStartNothingAndABlankBuildIsNoStep) {
    testing_support::TempHome home;
    testing_support::HostProcess host(home.path());
    const auto port = testing_support::free_port();

    // Each folder is added with its proposals, a role without one getting the empty command.
    struct Fixture {
        const char* name;
        void (*make)(const fs::path&);
    };
    std::map<std::string, std::string> ids;
    for (const auto& f : {Fixture{"workspaces", workspaces_root}, Fixture{"turbo", turbo_root},
                          Fixture{"express", express_app}, Fixture{"library", library}}) {
        auto folder = home.path() / f.name;
        f.make(folder);
        auto scripts = host.call("detect_scripts", {{"projectPath", folder.string()}})["value"];
        auto first = [&](const char* role) {
            return scripts[role].empty() ? std::string() : scripts[role][0].get<std::string>();
        };
        Json params = {{"name", f.name},
                       {"subfolder", folder.string()},
                       {"devCommand", first("dev")},
                       {"buildCommand", first("build")},
                       {"startCommand", first("start")},
                       {"port", port},
                       {"autoPort", false}};
        auto created = host.call("create_app", {{"params", params}});
        ASSERT_TRUE(created["ok"]) << created.dump();
        for (const auto& app : created["value"]["apps"])
            if (app["name"] == f.name) ids[f.name] = app["id"].get<std::string>();
        ASSERT_TRUE(ids.contains(f.name)) << created.dump();
    }

    const std::string no_prod =
        "No prod command is set. Set the start command in the app's settings.";
    struct Case {
        const char* app;
        const char* command;
        const char* mode;
        const std::string& error;
    };
    const Case refused[] = {
        {"workspaces", "process_start", "prod", no_prod},
        {"turbo", "process_start", "prod", no_prod},
        {"turbo", "process_restart", "prod", no_prod},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.app) + " " + c.command + " " + c.mode);
        auto answer = host.call(c.command, {{"appId", ids[c.app]}, {"mode", c.mode}});
        EXPECT_FALSE(answer["ok"]) << answer.dump();
        EXPECT_EQ(answer["error"], c.error);
    }
    // Each refusal came before anything was started, so what follows reads a settled run table.
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.app) + " " + c.mode);
        EXPECT_TRUE(log_texts(host, ids[c.app], c.mode).empty()) << "no Started line, no failure";
    }
    EXPECT_EQ(events_named(host, "process-started"), 0u);
    EXPECT_EQ(events_named(host, "process-start-failed"), 0u);
    EXPECT_TRUE(host.notifications().empty());
    auto snapshots = host.call("get_process_snapshots")["value"];
    ASSERT_EQ(snapshots.size(), 8u);
    for (const auto& snap : snapshots) {
        EXPECT_EQ(snap["status"], "stopped") << snap.dump();
        EXPECT_FALSE(snap["hasError"]) << snap.dump();
    }
    EXPECT_FALSE(testing_support::port_accepts(port)) << "something was started";

    // Build of the app without a build script: straight to its production start.
    const auto& express = ids["express"];
    ASSERT_TRUE(host.call("process_build", {{"appId", express}})["ok"]);
    auto finished = host.wait_event("build-finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["exitCode"], 0);
    EXPECT_TRUE(eventually([&] { return testing_support::port_accepts(port); }))
        << "the production start never served: "
        << util::Json(log_texts(host, express, "prod")).dump();
    EXPECT_TRUE(log_texts(host, express, "build").empty()) << "no \"Running build: \" line";
    auto prod = log_texts(host, express, "prod");
    EXPECT_FALSE(prod.empty());
    if (!prod.empty()) {
        EXPECT_TRUE(prod.front().starts_with("Started Prod: ")) << prod.front();
        EXPECT_NE(prod.front().find("npm"), std::string::npos) << prod.front();
    }
    // Also when the checks above failed: a server that came up late must not outlive the test.
    EXPECT_TRUE(host.call("process_stop", {{"appId", express}, {"mode", "prod"}})["ok"]);

    // A good build of an app without a start command is all there is to do: no start, no mark.
    const auto& lib = ids["library"];
    ASSERT_TRUE(host.call("process_build", {{"appId", lib}})["ok"]);
    auto built = host.wait_event("build-finished");
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)["appId"], lib);
    EXPECT_EQ((*built)["exitCode"], 0);
    const std::string nothing_started =
        "Build finished. No start command is set, so nothing is started.";
    EXPECT_TRUE(eventually([&] {
        auto lines = log_texts(host, lib, "build");
        return std::find(lines.begin(), lines.end(), nothing_started) != lines.end();
    })) << util::Json(log_texts(host, lib, "build")).dump();
    EXPECT_TRUE(fs::exists(home.path() / "library" / "built.txt"));
    EXPECT_EQ(events_named(host, "process-start-failed"), 0u);
    EXPECT_TRUE(log_texts(host, lib, "prod").empty());
    snapshots = host.call("get_process_snapshots")["value"];
    for (const auto& snap : snapshots) {
        if (snap["appId"] != lib) continue;
        EXPECT_EQ(snap["status"], "stopped") << snap.dump();
        EXPECT_FALSE(snap["hasError"]) << snap.dump();
    }
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
