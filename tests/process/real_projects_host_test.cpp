// Generated projects end to end through one headless host: each folder is added the way the
// page's wizard adds it (scan, first proposals, port inspection, create_app with Auto port), then
// started in dev (and, for Django and Flask, prod); the port the snapshot shows must answer HTTP
// on 127.0.0.1, and a stop must end every process of the run and free the port. Only Debian's
// packages run: Django, Flask, venv, Node.js. Nothing is downloaded: the host's pip is told to use
// no index, so a Python project is given the virtual environment a user's installed project has
// (one that sees the system's packages), and the one project without it shows the failed install.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "config/store.h"
#include "process/fixtures.h"
#include "project/framework_projects.h"
#include "project/generated_projects.h"
#include "project/project.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/host.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace gen = generated_projects;
namespace fw = framework_projects;
using testing_support::HostProcess;
using testing_support::port_accepts;
using testing_support::write_text;
using util::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kReady = std::chrono::seconds(90);
constexpr int kApps = 14;

// A managed range of ports that are all free now, so that the launcher's freeing of a port
// before a start can never meet another program's listener.
std::uint16_t free_range(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t base = process_tests::free_port();
        if (base == 0 || base > 65535 - count) continue;
        std::vector<std::unique_ptr<process_tests::Listener>> held;
        bool all = true;
        for (int i = 0; i < count && all; ++i) {
            held.push_back(std::make_unique<process_tests::Listener>(
                "127.0.0.1", static_cast<std::uint16_t>(base + i)));
            all = held.back()->ok();
        }
        if (all) return base;
    }
    return 0;
}

// The first line of the answer to a GET of "/", or empty when nothing answers.
std::string http_status_line(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (answer.find('\n') == std::string::npos && Clock::now() < deadline) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 500) <= 0) continue;
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// The processes of the session a run's shell leads: the run's whole tree.
std::set<std::uint32_t> session_members(std::uint32_t leader) {
    std::set<std::uint32_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = testing_support::read_text(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, ppid, pgrp, session.
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        fields >> state >> ppid >> pgrp >> session;
        if (session == static_cast<long>(leader) && state != "Z")
            members.insert(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return members;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kReady) {
    return testing_support::eventually(done, limit);
}

// A virtual environment that sees the system's packages, with nothing installed into it: what a
// user's installed project looks like when its requirements are Debian's own.
void make_venv(const fs::path& project) {
    const std::string command = "/usr/bin/python3 -m venv --system-site-packages --without-pip '" +
                                (project / ".venv").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What `pip install -e .` leaves for the pyproject package: its sources on the path and its
// console script in the environment's bin folder.
void install_editable(const fs::path& project) {
    fs::path site;
    for (const auto& entry : fs::directory_iterator(project / ".venv" / "lib"))
        site = entry.path() / "site-packages";
    ASSERT_TRUE(fs::is_directory(site));
    write_text(site / "__editable__.webapp-0.1.0.pth", (project / "src").string() + "\n");
    const fs::path script = project / ".venv" / "bin" / "webapp-dev";
    write_text(script, "#!" + (project / ".venv" / "bin" / "python").string() +
                           "\nimport sys\nfrom webapp.server import main\nsys.exit(main())\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// What `pip install uvicorn` leaves in the environment's bin folder: its console script.
void install_uvicorn_script(const fs::path& project) {
    const fs::path script = project / ".venv" / "bin" / "uvicorn";
    write_text(script,
               "#!" + (project / ".venv" / "bin" / "python").string() +
                   "\nimport sys\nfrom uvicorn.main import main\nif __name__ == '__main__':\n"
                   "    sys.exit(main())\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A stand-in for a Node CLI too heavy to install here, in the project's node_modules/.bin where
// npm finds it: its server subcommands take exactly the real tool's port options (`--port N`,
// `--port=N`, else the PORT variable, else its default port) and any other option ends it with
// "unknown option", as the real one's option parser answers.
void install_stand_in(const fs::path& project, const std::string& tool,
                      const std::string& subcommands, int default_port) {
    const fs::path script = project / "node_modules" / ".bin" / tool;
    write_text(script, fmt::format(R"(#!/usr/bin/env python3
import http.server, os, sys
args = sys.argv[1:]
if not args or args[0] not in ({}):
    sys.exit('{}: unknown command')
port = int(os.environ.get('PORT') or {})
rest = args[1:]
while rest:
    word = rest.pop(0)
    if word == '--port' and rest:
        port = int(rest.pop(0))
    elif word.startswith('--port='):
        port = int(word[7:])
    else:
        sys.exit("error: unknown option '" + word + "'")
print('serving on', port, flush=True)
http.server.ThreadingHTTPServer(('127.0.0.1', port),
                                http.server.SimpleHTTPRequestHandler).serve_forever()
)",
                                   subcommands, tool, default_port));
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class RealProjectsHost : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = free_range(kApps);
        ASSERT_NE(base_, 0) << "no run of free ports";
        config::LauncherConfig config;
        config.port_registry.min = base_;
        config.port_registry.max = static_cast<std::uint16_t>(base_ + kApps - 1);
        ASSERT_TRUE(config::save_config(config).has_value());
        // pip never reaches a package index here, in CI or not.
        host_ = std::make_unique<HostProcess>(
            home_.path(),
            std::vector<std::string>{"PIP_NO_INDEX=1", "PIP_DISABLE_PIP_VERSION_CHECK=1"});
    }

    void TearDown() override {
        // A failed check must not leave servers running past the test.
        for (const auto& id : ids_) {
            for (const char* mode : {"dev", "prod"})
                host_->call("process_stop", {{"appId", id}, {"mode", mode}});
        }
        EXPECT_EQ(host_->finish(), 0);
    }

    fs::path project(const std::string& name) {
        fs::path dir = home_.path() / "projects" / name;
        fs::create_directories(dir);
        return dir;
    }

    // The wizard: scan the folder, take the first proposal of each role, inspect the port, turn
    // Auto on and create the app with the port the page previews (the lowest of the range that
    // no app holds). Answers the stored app.
    Json add_through_wizard(const fs::path& folder) {
        auto found = host_->call("scan_projects", {{"folderPath", folder.string()}});
        EXPECT_TRUE(found["ok"].get<bool>()) << found.dump();
        EXPECT_EQ(found["value"].size(), 1u) << found.dump();
        const Json candidate = found["value"][0];
        const Json& scripts = candidate["scripts"];
        const std::string dev = scripts["dev"][0], start = scripts["start"][0];
        auto info = host_->call("inspect_project_port", {{"projectPath", candidate["absolutePath"]},
                                                         {"devCommand", dev},
                                                         {"startCommand", start}});
        EXPECT_TRUE(info["value"]["canApply"].get<bool>()) << info.dump();
        auto config = host_->call("get_config");
        std::set<std::uint16_t> held;
        for (const auto& app : config["value"]["apps"])
            if (app["port"].is_number()) held.insert(app["port"].get<std::uint16_t>());
        std::uint16_t port = base_;
        while (held.contains(port)) ++port;
        Json params = {{"name", candidate["name"]},
                       {"subfolder", candidate["absolutePath"]},
                       {"devCommand", dev},
                       {"buildCommand", scripts["build"][0]},
                       {"startCommand", start},
                       {"devEnabled", true},
                       {"buildEnabled", true},
                       {"startEnabled", true},
                       {"cursorProjectPath", candidate["absolutePath"]},
                       {"groupId", folder.parent_path().string()},
                       {"groupLabel", "projects"},
                       {"packagePath", candidate["relativePath"]},
                       {"icon", "📦"},
                       {"port", port},
                       {"autoPort", true}};
        auto created = host_->call("create_app", {{"params", params}});
        EXPECT_TRUE(created["ok"].get<bool>()) << created.dump();
        for (const auto& app : created["value"]["apps"]) {
            if (app["subfolder"] == folder.string()) {
                ids_.push_back(app["id"].get<std::string>());
                return app;
            }
        }
        ADD_FAILURE() << "the created app is not in the answer: " << created.dump();
        return Json::object();
    }

    std::optional<Json> snapshot(const std::string& id, const std::string& mode) {
        auto answer = host_->call("get_process_snapshots");
        for (const auto& snap : answer["value"])
            if (snap["appId"] == id && snap["mode"] == mode) return snap;
        return std::nullopt;
    }

    std::vector<std::string> log_texts(const std::string& id, const std::string& mode) {
        std::vector<std::string> out;
        auto logs = host_->call("get_logs", {{"appId", id}, {"mode", mode}});
        for (const auto& line : logs["value"]) out.push_back(line["text"].get<std::string>());
        return out;
    }

    std::string log_report(const std::string& id, const std::string& mode) {
        std::string out;
        for (const auto& text : log_texts(id, mode)) out += "  " + text + "\n";
        return out;
    }

    // Starts the mode, waits until the port its snapshot shows answers HTTP, stops it and checks
    // that the run's processes are gone and the port is free.
    void serve_and_stop(const Json& app, const std::string& mode,
                        std::optional<std::uint16_t> served_on = std::nullopt) {
        SCOPED_TRACE(mode);
        if (!served_on) served_on = app["port"].get<std::uint16_t>();
        const std::string id = app["id"];
        auto started = host_->call("process_start", {{"appId", id}, {"mode", mode}});
        ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
        std::optional<std::uint16_t> port;
        std::uint32_t pid = 0;
        std::string status_line;
        bool answered = eventually([&] {
            auto snap = snapshot(id, mode);
            if (!snap || (*snap)["status"] != "running" || !(*snap)["port"].is_number() ||
                !(*snap)["pid"].is_number())
                return false;
            port = (*snap)["port"].get<std::uint16_t>();
            pid = (*snap)["pid"].get<std::uint32_t>();
            status_line = http_status_line(*port);
            return status_line.starts_with("HTTP/");
        });
        ASSERT_TRUE(answered) << "no HTTP answer; log:\n" << log_report(id, mode);
        EXPECT_EQ(port, served_on) << "the port given is the one served";
        const auto tree = session_members(pid);
        EXPECT_FALSE(tree.empty());

        auto stopped = host_->call("process_stop", {{"appId", id}, {"mode", mode}});
        ASSERT_TRUE(stopped["ok"].get<bool>()) << stopped.dump();
        EXPECT_TRUE(eventually([&] {
            for (auto member : tree)
                if (process_tests::pid_alive(member)) return false;
            return session_members(pid).empty();
        })) << "a process of the run outlived its stop";
        EXPECT_TRUE(eventually([&] { return !port_accepts(*port); })) << "the port stays taken";
    }

    testing_support::TempHome home_;
    std::uint16_t base_ = 0;
    std::unique_ptr<HostProcess> host_;
    std::vector<std::string> ids_;
};

bool has_line_starting(const std::vector<std::string>& lines, std::string_view start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
}

// How the test gives a project the environment a user's installed project has.
enum class Setup { Nothing, Venv, VenvAndPackage, VenvAndUvicorn, VueCli, Docusaurus };

void set_up(const fs::path& dir, Setup setup) {
    switch (setup) {
        case Setup::Nothing:
            return;
        case Setup::Venv:
            make_venv(dir);
            return;
        case Setup::VenvAndPackage:
            make_venv(dir);
            install_editable(dir);
            return;
        case Setup::VenvAndUvicorn:
            make_venv(dir);
            install_uvicorn_script(dir);
            return;
        // vue-cli-service serve: --port, else PORT, else 8080.
        case Setup::VueCli:
            install_stand_in(dir, "vue-cli-service", "'serve',", 8080);
            return;
        // docusaurus start and serve: --port, else PORT, else 3000.
        case Setup::Docusaurus:
            install_stand_in(dir, "docusaurus", "'start', 'serve'", 3000);
            return;
    }
}

bool installs_node_modules(Setup setup) {
    return setup == Setup::VueCli || setup == Setup::Docusaurus;
}

struct Served {
    const char* what;
    void (*write)(const fs::path&);
    Setup setup;
    const char* dev_command;
    // Each mode started, with the command line its log shows ("{port}" for the app's port).
    std::vector<std::pair<std::string, std::string>> started;
};

// An app whose commands name their ports, added with Auto port off.
struct Typed {
    const char* what;
    void (*write)(const fs::path&);
    Setup setup;
    const char* dev;
    const char* start;
};

std::string with_port(std::string text, std::uint16_t port) {
    return text.replace(text.find("{port}"), 6, std::to_string(port));
}

// One test, so that one host serves every project: a host per project would cost more than the
// projects themselves.
TEST_F(RealProjectsHost, GeneratedProjectsServeOnTheirPortAndStopClean) {
    const Served served[] = {
        {"mysite",
         gen::django,
         Setup::Venv,
         "python manage.py runserver",
         {{"dev", "Started Dev: python manage.py runserver 127.0.0.1:{port}"},
          {"prod", "Started Prod: python manage.py runserver 0.0.0.0:{port}"}}},
        {"flaskapp",
         gen::flask,
         Setup::Venv,
         "flask --debug run",
         {{"dev", "Started Dev: flask --debug run --port {port}"},
          {"prod", "Started Prod: flask run --host 0.0.0.0 --port {port}"}}},
        {"site",
         gen::static_site,
         Setup::Nothing,
         "npm run dev",
         {{"dev", "Started Dev: npm run dev -- {port}"}}},
        {"webapp",
         gen::pyproject_script,
         Setup::VenvAndPackage,
         "webapp-dev",
         {{"dev", "Started Dev: PORT={port} webapp-dev"}}},
        {"hello-server",
         gen::node_server,
         Setup::Nothing,
         "npm run start",
         {{"dev", "Started Dev: PORT={port} npm run start"}}},
        // Another tool's `serve` is no static server: no "-l", which these refuse.
        {"vue-app",
         fw::vue_cli,
         Setup::VueCli,
         "npm run serve",
         {{"dev", "Started Dev: PORT={port} npm run serve"}}},
        {"my-website",
         fw::docusaurus,
         Setup::Docusaurus,
         "npm run serve",
         {{"dev", "Started Dev: PORT={port} npm run serve"},
          {"prod", "Started Prod: PORT={port} npm run start"}}},
        // The module and object the project defines, not main:app.
        {"starlette-app",
         fw::starlette,
         Setup::VenvAndUvicorn,
         "uvicorn app:app --reload",
         {{"dev", "Started Dev: uvicorn app:app --reload --port {port}"},
          {"prod", "Started Prod: uvicorn app:app --host 0.0.0.0 --port {port}"}}},
        {"flask-main",
         [](const fs::path& dir) { fw::flask_in(dir, "main.py"); },
         Setup::Venv,
         "flask --app main --debug run",
         {{"dev", "Started Dev: flask --app main --debug run --port {port}"}}},
    };
    for (const auto& c : served) {
        SCOPED_TRACE(c.what);
        auto dir = project(c.what);
        c.write(dir);
        set_up(dir, c.setup);
        auto app = add_through_wizard(dir);
        EXPECT_EQ(app["devCommand"], c.dev_command);
        for (const auto& [mode, started] : c.started) {
            serve_and_stop(app, mode);
            const auto lines = log_texts(app["id"], mode);
            EXPECT_TRUE(has_line_starting(lines, with_port(started, app["port"])))
                << log_report(app["id"], mode);
            // Installed already, or nothing to install: a manifest without dependencies needs
            // no install.
            EXPECT_FALSE(has_line_starting(lines, "Installing dependencies"));
        }
        if (!installs_node_modules(c.setup)) {
            EXPECT_FALSE(fs::exists(dir / "node_modules"));
        }
    }
    {
        SCOPED_TRACE("a requirements file pip cannot satisfy");
        auto dir = project("offline");
        gen::flask(dir);
        auto app = add_through_wizard(dir);
        const std::string id = app["id"];
        auto failed_start = [&](std::size_t nth) {
            host_->call("process_start", {{"appId", id}, {"mode", "dev"}});
            std::vector<Json> failures;
            bool failed = eventually([&] {
                failures.clear();
                for (const auto& e : host_->events())
                    if (e["event"] == "process-start-failed" && e["payload"]["appId"] == id)
                        failures.push_back(e["payload"]);
                if (failures.size() >= nth) return true;
                host_->wait_event("process-start-failed", std::chrono::milliseconds(200));
                return false;
            });
            EXPECT_TRUE(failed) << log_report(id, "dev");
            return failed ? failures[nth - 1]["error"].get<std::string>() : std::string();
        };
        EXPECT_TRUE(failed_start(1).starts_with("Dependency install failed"));
        EXPECT_TRUE(fs::is_directory(dir / ".venv")) << "the install left its half-made .venv";
        EXPECT_FALSE(project::has_installed_python_venv(dir));
        // The next start installs again instead of running without the packages.
        EXPECT_TRUE(failed_start(2).starts_with("Dependency install failed"));
        const auto lines = log_texts(id, "dev");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with(
                                        "Installing dependencies: python3 -m venv .venv");
                                }),
                  2)
            << log_report(id, "dev");
        EXPECT_FALSE(has_line_starting(lines, "Started Dev")) << log_report(id, "dev");
    }
    {
        // With Auto port off the launcher controls no port: a port the user typed, in the
        // positional forms the port writer replaces in its own proposals, runs as typed.
        const Typed typed[] = {
            {"http.server", [](const fs::path&) {}, Setup::Nothing, "python3 -m http.server {port}",
             "python3 -m http.server {port}"},
            {"runserver", gen::django, Setup::Venv, "python manage.py runserver {port}",
             "python manage.py runserver 0.0.0.0:{port}"},
        };
        std::uint16_t next = static_cast<std::uint16_t>(base_ + kApps - 4);
        for (const auto& c : typed) {
            SCOPED_TRACE(c.what);
            auto dir = project(std::string("typed-") + c.what);
            c.write(dir);
            set_up(dir, c.setup);
            const std::uint16_t dev_port = next++, prod_port = next++;
            const std::string dev = with_port(c.dev, dev_port);
            const std::string start = with_port(c.start, prod_port);
            Json params = {{"name", std::string("typed-") + c.what},
                           {"subfolder", dir.string()},
                           {"devCommand", dev},
                           {"buildCommand", ""},
                           {"startCommand", start},
                           {"port", dev_port},
                           {"autoPort", false}};
            auto created = host_->call("create_app", {{"params", params}});
            ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
            Json app;
            for (const auto& entry : created["value"]["apps"])
                if (entry["subfolder"] == dir.string()) app = entry;
            ASSERT_TRUE(app.is_object()) << created.dump();
            ids_.push_back(app["id"].get<std::string>());
            for (const auto& [mode, command, port] :
                 {std::tuple{"dev", "Started Dev: " + dev, dev_port},
                  std::tuple{"prod", "Started Prod: " + start, prod_port}}) {
                serve_and_stop(app, mode, port);
                EXPECT_TRUE(has_line_starting(log_texts(app["id"], mode), command))
                    << log_report(app["id"], mode);
            }
        }
    }
}

}  // namespace
