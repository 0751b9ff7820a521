/*
 * Checks the commands proposed for installing a project and for starting it in production, and how
 * a configured app's command is chosen by mode. Each case builds a small project folder and
 * compares the complete command text, so flags and their order are part of the contract. Install
 * commands follow from the manifest, the lock files and whether an install folder exists. Start
 * commands are rewritten when a port has to reach the server or when the project is a static
 * export.
 */
#include <gtest/gtest.h>

#include "process/resolve_command.h"
#include "project/project.h"
#include "project/project_fixture.h"

namespace {

using project_testing::ProjectDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// Every manifest in the install table declares at least one dependency, so there is something to
// install.
constexpr const char* kDeps = R"({"dependencies": {"left-pad": "^1.3.0"}})";

TEST(ProjectInstallCommand, ChoosesByPackageManagerAndLockFile) {
    struct Case {
        const char* what;
        Files files;
        std::vector<std::string> dirs;
        // No value means that nothing is to be run, either because the install folder is there or
        // because no project was recognized.
        std::optional<std::string> command;
    };
    // A lock file of the chosen manager selects the strict form, such as "npm ci"; the lock of
    // another manager does not, so "npm@10" beside a pnpm lock gives "npm install". For Python, a
    // tool's own file beats pyproject.toml, which beats requirements.txt, and requirements.txt
    // counts only next to an entry file. Node is looked at first; once "node_modules" exists, the
    // Python part may still ask for its install.
    const std::vector<Case> cases = {
        {"npm without lock", {{"package.json", kDeps}}, {}, "npm install"},
        {"npm with lock", {{"package.json", kDeps}, {"package-lock.json", "{}"}}, {}, "npm ci"},
        {"pnpm by packageManager with lock",
         {{"package.json", R"({"packageManager": "pnpm@9.0.0", "dependencies": {"a": "1"}})"},
          {"pnpm-lock.yaml", ""}},
         {},
         "pnpm install --frozen-lockfile"},
        {"pnpm by packageManager without lock",
         {{"package.json", R"({"packageManager": "pnpm@9.0.0", "dependencies": {"a": "1"}})"}},
         {},
         "pnpm install"},
        {"pnpm installed already",
         {{"package.json", kDeps}, {"pnpm-lock.yaml", ""}},
         {"node_modules"},
         std::nullopt},
        {"yarn lock", {{"package.json", kDeps}, {"yarn.lock", ""}}, {}, "yarn install --immutable"},
        {"yarn by packageManager",
         {{"package.json", R"({"packageManager": "yarn@4", "dependencies": {"a": "1"}})"}},
         {},
         "yarn install"},
        {"bun", {{"package.json", kDeps}, {"bun.lockb", ""}}, {}, "bun install"},
        {"npm project by packageManager, pnpm lock ignored",
         {{"package.json", R"({"packageManager": "npm@10", "dependencies": {"a": "1"}})"},
          {"pnpm-lock.yaml", ""}},
         {},
         "npm install"},
        {"requirements and entry file",
         {{"requirements.txt", "flask"}, {"main.py", ""}},
         {},
         "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt"},
        {"uv lock", {{"requirements.txt", ""}, {"main.py", ""}, {"uv.lock", ""}}, {}, "uv sync"},
        {"poetry lock", {{"pyproject.toml", ""}, {"poetry.lock", ""}}, {}, "poetry install"},
        {"Pipfile", {{"pyproject.toml", ""}, {"Pipfile", ""}}, {}, "pipenv install"},
        {"pyproject",
         {{"pyproject.toml", ""}, {"requirements.txt", ""}},
         {},
         "python3 -m venv .venv && . .venv/bin/activate && pip install -e ."},
        {"venv exists", {{"requirements.txt", ""}, {"main.py", ""}}, {"venv"}, std::nullopt},
        {"no entry file: no Python project", {{"requirements.txt", ""}}, {}, std::nullopt},
        {"node installed, python missing its venv",
         {{"package.json", kDeps}, {"pyproject.toml", ""}, {"uv.lock", ""}},
         {"node_modules"},
         "uv sync"},
        {"empty folder", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        for (const auto& [name, text] : c.files) dir.file(name, text);
        for (const auto& name : c.dirs) dir.dir(name);
        EXPECT_EQ(project::resolve_install_command(dir.path()), c.command) << c.what;
    }
    // A "node_modules" that is a link to a folder counts as installed too.
    ProjectDir linked;
    linked.package_json(kDeps)
        .dir("store/modules")
        .link("node_modules", linked.path() / "store/modules");
    EXPECT_EQ(project::resolve_install_command(linked.path()), std::nullopt);
}

TEST(ProjectProdStartCommand, ServesStaticExportsAndWritesThePort) {
    const char* exported = "module.exports = { output: 'export' }";
    struct Case {
        const char* what;
        // An empty script means that the folder gets no package.json at all.
        const char* script;
        bool static_export;
        const char* start;
        std::optional<std::uint16_t> port;
        const char* command;
    };
    // A static export is served from "out" if the start script, or the command itself, contains
    // "next start". A port in the script and the given port are both added there, hence "-l 3000
    // -l 3000". Otherwise the form depends on the server: npm needs "--" to hand "-p" on to the
    // script, uvicorn takes "--port", and an unrecognized command gets a PORT prefix. A script
    // that already sets its port leaves the command as it is.
    const std::vector<Case> cases = {
        {"static export, no port", "next start", true, "npm run start", std::nullopt,
         "npx serve@latest out"},
        {"static export, port", "next start", true, "npm run start", 30001,
         "npx serve@latest out -l 30001"},
        {"static export keeps the declared port and adds its own", "next start -p 3000", true,
         "npm run start", 3000, "npx serve@latest out -l 3000 -l 3000"},
        {"static export, start command is next start itself", "", true, "next start", std::nullopt,
         "npx serve@latest out"},
        {"the export test is case-sensitive", "Next Start", true, "npm run start", std::nullopt,
         "npm run start"},
        {"no static export", "next start", false, "npm run start", 30001,
         "npm run start -- -p 30001"},
        {"uvicorn", "", false, "uvicorn main:app --host 0.0.0.0", 8001,
         "uvicorn main:app --host 0.0.0.0 --port 8001"},
        {"start that sets its port", "next start -p 4000", false, "pnpm start", 30001,
         "pnpm start"},
        {"no port", "next start", false, "yarn start", std::nullopt, "yarn start"},
        {"plain generic command", "", false, "node server.js", 5000, "PORT=5000 node server.js"},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        // Builds {"scripts": {"start": ...}}, the script that a command such as "npm run start" is
        // looked up in.
        if (*c.script) dir.package_json(util::Json{{"scripts", {{"start", c.script}}}}.dump());
        if (c.static_export) dir.file("next.config.js", exported);
        EXPECT_EQ(project::resolve_prod_start_command(dir.path(), c.start, c.port), c.command)
            << c.what;
    }
}

// The configured command is returned unchanged while the app has no port. Setting the port later
// in the test adds the flags of the tool behind the script, which is found through the manifest in
// the app's subfolder. Both scripts run vite, so both modes get the same flags.
TEST(ProjectResolveCommand, DevGetsThePortWrittenInProdGetsItsStartCommand) {
    ProjectDir dir;
    dir.package_json(R"({"scripts": {"dev": "vite", "start": "vite preview"}})");
    config::AppEntry app;
    app.subfolder = dir.str();
    app.dev_command = "npm run dev";
    app.start_command = "npm run start";
    EXPECT_EQ(process::resolve_command(app, process::ProcessMode::Dev), "npm run dev");
    EXPECT_EQ(process::resolve_command(app, process::ProcessMode::Prod), "npm run start");
    app.port = 30004;
    // With "--strictPort" vite exits if the port is taken instead of moving to the next one, so
    // the app cannot end up on a port other than the configured one.
    EXPECT_EQ(process::resolve_command(app, process::ProcessMode::Dev),
              "npm run dev -- --port 30004 --strictPort");
    EXPECT_EQ(process::resolve_command(app, process::ProcessMode::Prod),
              "npm run start -- --port 30004 --strictPort");
    // An empty command stays empty and is not replaced by a detected script.
    app.dev_command.clear();
    app.port.reset();
    EXPECT_EQ(process::resolve_command(app, process::ProcessMode::Dev), "");

    EXPECT_EQ(process::parse_mode("dev"), process::ProcessMode::Dev);
    EXPECT_EQ(process::parse_mode("prod"), process::ProcessMode::Prod);
    // Mode names are matched with their exact case, and anything else gives no mode instead of a
    // default.
    EXPECT_EQ(process::parse_mode("Dev"), std::nullopt);
    EXPECT_EQ(process::mode_name(process::ProcessMode::Prod), "prod");
}

}  // namespace
