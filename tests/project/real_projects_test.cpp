// The rules that real generated projects showed to be wrong, case by case on folders shaped like
// each generator's output: what the wizard proposes, which port the project uses and takes, the
// commands the supervisor runs in dev and prod, and whether an install runs first.
#include <gtest/gtest.h>

#include "caches/cache_dirs.h"
#include "process/resolve_command.h"
#include "project/dev_server_rules.h"
#include "project/framework_projects.h"
#include "project/generated_projects.h"
#include "project/project.h"
#include "project/project_fixture.h"

namespace {

namespace gen = generated_projects;
namespace fw = framework_projects;
using project::DevServerKind;
using project::PortControlInfo;
using project::ProjectScripts;
using project_testing::ProjectDir;
using K = DevServerKind;

constexpr std::uint16_t kPort = 39730;

// An app made from the wizard's first proposals for the folder, with Auto off (the native port)
// or on (a port of the managed range).
config::AppEntry app_from_proposals(const std::filesystem::path& folder, bool auto_port) {
    const ProjectScripts scripts = project::detect_project_scripts(folder);
    config::AppEntry app;
    app.id = "app";
    app.subfolder = folder.string();
    app.dev_command = scripts.dev.front();
    app.build_command = scripts.build.front();
    app.start_command = scripts.start.front();
    app.auto_port = auto_port;
    config::PortRegistry registry;
    registry.min = kPort;
    registry.max = kPort + 10;
    project::ensure_app_port(app, {}, registry);
    return app;
}

config::AppEntry app_from_proposals(const ProjectDir& dir, bool auto_port) {
    return app_from_proposals(dir.path(), auto_port);
}

struct Resolved {
    std::optional<std::uint16_t> port;
    std::string dev;
    std::string prod;
    bool operator==(const Resolved&) const = default;
};

void PrintTo(const Resolved& r, std::ostream* os) {
    *os << "{port " << (r.port ? std::to_string(*r.port) : "none") << ", dev '" << r.dev
        << "', prod '" << r.prod << "'}";
}

Resolved resolve(const config::AppEntry& app) {
    return {app.port, process::resolve_command(app, process::ProcessMode::Dev),
            process::resolve_command(app, process::ProcessMode::Prod)};
}

TEST(RealProjects, RunserverDeclaresItsPortAndInjectionReplacesIt) {
    struct Case {
        const char* command;
        std::optional<std::uint16_t> declared;
        const char* injected;
    };
    const Case cases[] = {
        // No address: Django's own default address, so the dev server stays on loopback.
        {"python manage.py runserver", std::nullopt, "python manage.py runserver 127.0.0.1:39730"},
        {"python manage.py runserver 0.0.0.0:8000", 8000,
         "python manage.py runserver 0.0.0.0:39730"},
        {"python manage.py runserver 8001", 8001, "python manage.py runserver 39730"},
        {"python manage.py runserver localhost:8000 --noreload", 8000,
         "python manage.py runserver localhost:39730 --noreload"},
        {"python manage.py runserver [::1]:8000", 8000, "python manage.py runserver [::1]:39730"},
        {"python3 manage.py runserver --settings mysite.settings 0.0.0.0:9000", 9000,
         "python3 manage.py runserver --settings mysite.settings 0.0.0.0:39730"},
        {"django-admin runserver 8000", 8000, "django-admin runserver 39730"},
        // A flag wins and is never written over.
        {"PORT=7000 python manage.py runserver 0.0.0.0:8000", 7000,
         "PORT=7000 python manage.py runserver 0.0.0.0:8000"},
        // What follows the command is another program's.
        {"python manage.py runserver && echo 8000", std::nullopt,
         "python manage.py runserver && echo 8000 127.0.0.1:39730"},
    };
    ProjectDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(project::declared_command_port(dir.path(), c.command), c.declared) << c.command;
        EXPECT_EQ(project::inject_port_into_npm_command(dir.path(), c.command, kPort), c.injected)
            << c.command;
    }
    // Inside a package script the port is the project's own: the launcher cannot change it.
    dir.package_json(R"({"scripts": {"dev": "python manage.py runserver 0.0.0.0:8000"}})");
    EXPECT_EQ(project::inject_port_into_npm_command(dir.path(), "npm run dev", kPort),
              "npm run dev");
    EXPECT_FALSE(project::inspect_port_control(dir.path(), "npm run dev", "").can_apply);
}

TEST(RealProjects, DjangoStartprojectRunsOnItsPortInBothModes) {
    ProjectDir dir;
    gen::django(dir.path());
    EXPECT_EQ(project::detect_project_scripts(dir.path()), project::default_django_scripts());
    EXPECT_EQ(project::inspect_port_control(dir.path(), "python manage.py runserver",
                                            "python manage.py runserver 0.0.0.0:8000"),
              (PortControlInfo{true, 8000, std::nullopt}));
    struct Case {
        bool auto_port;
        Resolved resolved;
    };
    const Case cases[] = {
        {false,
         {8000, "python manage.py runserver 127.0.0.1:8000",
          "python manage.py runserver 0.0.0.0:8000"}},
        {true,
         {kPort, "python manage.py runserver 127.0.0.1:39730",
          "python manage.py runserver 0.0.0.0:39730"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(app_from_proposals(dir, c.auto_port)), c.resolved)
            << "auto port " << c.auto_port;
    }
}

TEST(RealProjects, NgServeIsAKindOfItsOwn) {
    struct Kind {
        const char* command;
        K kind;
    };
    const Kind kinds[] = {
        {"ng serve", K::Angular},     {"npx ng serve --open", K::Angular},
        {"ng build", K::Generic},     {"ng build --watch --configuration development", K::Generic},
        {"serve -s build", K::Serve}, {"npm run serve", K::Generic},
    };
    for (const auto& c : kinds) EXPECT_EQ(project::detect_dev_server_kind(c.command), c.kind);

    struct Case {
        const char* what;
        const char* serve_options;
        std::optional<std::uint16_t> native;
    };
    const Case cases[] = {
        {"as generated", "", 4200},
        {"serve options name a port", R"({"port": 4300})", 4300},
        {"a port that is no number", R"({"port": "4300"})", 4200},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        gen::angular(dir.path(), c.serve_options);
        // No "dev" script: the script that runs the development server is proposed.
        EXPECT_EQ(project::detect_project_scripts(dir.path()),
                  (ProjectScripts{{"npm run start"}, {"npm run build"}, {"npm run start"}}))
            << c.what;
        EXPECT_EQ(project::inspect_port_control(dir.path(), "npm run start", "npm run start"),
                  (PortControlInfo{true, c.native, std::nullopt}))
            << c.what;
        EXPECT_EQ(
            resolve(app_from_proposals(dir, true)),
            (Resolved{kPort, "npm run start -- --port 39730", "npm run start -- --port 39730"}))
            << c.what;
        EXPECT_EQ(resolve(app_from_proposals(dir, false)).port, c.native) << c.what;
        EXPECT_EQ(project::resolve_install_command(dir.path()), "npm ci") << c.what;
    }
}

TEST(RealProjects, NoProposalNamesAScriptThePackageLacks) {
    struct Case {
        const char* what;
        const char* scripts;
        ProjectScripts expected;
    };
    const Case cases[] = {
        {"create-react-app",
         R"({"start": "react-scripts start", "build": "react-scripts build", "test": "react-scripts test", "eject": "react-scripts eject"})",
         {{"npm run start"}, {"npm run build"}, {"npm run start"}}},
        {"a server script of another name, build scripts passed over",
         R"({"build": "vite build && vite preview", "web": "vite", "start": "node server.js"})",
         {{"npm run web"}, {"npm run build"}, {"npm run start"}}},
        {"a start script that runs no known server",
         R"({"start": "node server.js"})",
         {{"npm run start"}, {""}, {"npm run start"}}},
        {"only a test script", R"({"test": "jest"})", {{""}, {""}, {""}}},
        {"vite keeps its own scripts",
         R"({"dev": "vite", "build": "tsc && vite build", "preview": "vite preview"})",
         {{"npm run dev"}, {"npm run build"}, {"npm run preview"}}},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        dir.package_json(std::string(R"({"scripts": )") + c.scripts + "}");
        EXPECT_EQ(project::detect_project_scripts(dir.path()), c.expected) << c.what;
    }
}

TEST(RealProjects, FlaskRunTakesItsPortByFlag) {
    ProjectDir dir;
    gen::flask(dir.path());
    // The debug option before "run" works from Flask 2.2 on; after it, only from 2.3.
    EXPECT_EQ(project::detect_project_scripts(dir.path()),
              (ProjectScripts{{"flask --debug run", "flask --app app --debug run"},
                              {"pip install -r requirements.txt"},
                              {"flask run --host 0.0.0.0"}}));
    EXPECT_EQ(
        project::inspect_port_control(dir.path(), "flask --debug run", "flask run --host 0.0.0.0"),
        (PortControlInfo{true, 5000, std::nullopt}));
    EXPECT_EQ(resolve(app_from_proposals(dir, true)),
              (Resolved{kPort, "flask --debug run --port 39730",
                        "flask run --host 0.0.0.0 --port 39730"}));
    EXPECT_EQ(resolve(app_from_proposals(dir, false)).port, 5000);

    struct Case {
        const char* command;
        K kind;
        std::optional<std::uint16_t> declared;
    };
    const Case cases[] = {
        {"flask run", K::Flask, std::nullopt},
        {"python -m flask --app app run", K::Flask, std::nullopt},
        {"flask run -p 5001", K::Flask, 5001},
        {"flask routes", K::Generic, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::detect_dev_server_kind(c.command), c.kind) << c.command;
        EXPECT_EQ(project::declared_command_port(dir.path(), c.command), c.declared) << c.command;
    }
}

TEST(RealProjects, HttpServerTakesItsPortAsAnArgument) {
    struct Case {
        const char* command;
        std::optional<std::uint16_t> declared;
        const char* injected;
    };
    const Case cases[] = {
        {"python3 -m http.server", std::nullopt, "python3 -m http.server 39730"},
        {"python -m http.server", std::nullopt, "python -m http.server 39730"},
        {"python3 -m http.server 8080", 8080, "python3 -m http.server 39730"},
        {"python3 -m http.server --bind 127.0.0.1 9000", 9000,
         "python3 -m http.server --bind 127.0.0.1 39730"},
        {"python3 -m http.server -d out", std::nullopt, "python3 -m http.server -d out 39730"},
        {"python3 -mhttp.server 8000 --bind ::1", 8000, "python3 -mhttp.server 39730 --bind ::1"},
    };
    ProjectDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(project::detect_dev_server_kind(c.command), K::PythonHttpServer) << c.command;
        EXPECT_EQ(project::declared_command_port(dir.path(), c.command), c.declared) << c.command;
        EXPECT_EQ(project::inject_port_into_npm_command(dir.path(), c.command, kPort), c.injected)
            << c.command;
    }
    ProjectDir site;
    gen::static_site(site.path());
    EXPECT_EQ(project::inspect_port_control(site.path(), "npm run dev", ""),
              (PortControlInfo{true, 8000, std::nullopt}));
    EXPECT_EQ(resolve(app_from_proposals(site, true)).dev, "npm run dev -- 39730");
    EXPECT_EQ(project::resolve_install_command(site.path()), std::nullopt);
}

TEST(RealProjects, ConsoleScriptsAreProposedByName) {
    struct Case {
        const char* what;
        const char* toml;
        std::vector<std::string> dev;
    };
    const Case cases[] = {
        {"project.scripts entry", "[project.scripts]\nserve = \"webapp.server:main\"\n", {"serve"}},
        {"a quoted name", "[project.scripts]\n\"web-dev\" = \"webapp.cli:main\"\n", {"web-dev"}},
        {"poetry scripts", "[tool.poetry.scripts]\ndev = \"app.main:run\"\n", {"dev"}},
        // A value that is a command line is still proposed as written.
        {"a command value",
         "[project.scripts]\ndev = \"uvicorn app:api --reload\"\n",
         {"uvicorn app:api --reload"}},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        dir.file("pyproject.toml", c.toml);
        EXPECT_EQ(project::detect_project_scripts(dir.path()).dev, c.dev) << c.what;
    }
    ProjectDir dir;
    gen::pyproject_script(dir.path());
    const auto app = app_from_proposals(dir, true);
    EXPECT_EQ(app.dev_command, "webapp-dev");
    EXPECT_EQ(app.build_command, "pip install -e .");
    EXPECT_EQ(resolve(app).dev, "PORT=39730 webapp-dev");
}

// A console script runs whatever its entry point starts: its name ("serve", "start") tells no
// server kind, so it takes the port the generic way, in both modes, and claims no native port.
TEST(RealProjects, ConsoleScriptsNamedLikeServersRunAsTheGenericKind) {
    struct Case {
        const char* what;
        void (*generate)(const std::filesystem::path&);
        bool auto_port;
        Resolved resolved;
    };
    const Case cases[] = {
        {"setuptools, Auto off",
         gen::pyproject_serve_script,
         false,
         {std::nullopt, "serve", "start"}},
        {"setuptools, Auto on",
         gen::pyproject_serve_script,
         true,
         {kPort, "PORT=39730 serve", "PORT=39730 start"}},
        // Poetry's project defines no application: no start proposal names one.
        {"poetry, Auto off", gen::poetry_serve_script, false, {std::nullopt, "serve", ""}},
        {"poetry, Auto on", gen::poetry_serve_script, true, {kPort, "PORT=39730 serve", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProjectDir dir;
        c.generate(dir.path());
        const auto app = app_from_proposals(dir, c.auto_port);
        EXPECT_EQ(app.dev_command, "serve");
        EXPECT_EQ(resolve(app), c.resolved);
        EXPECT_EQ(project::inspect_port_control(dir.path(), "serve", ""),
                  (PortControlInfo{true, std::nullopt, std::nullopt}));
    }

    // Named by the user as the production command too; with its own flag it keeps it. A command
    // whose first word is no console script of the project keeps its kind.
    ProjectDir dir;
    gen::pyproject_serve_script(dir.path());
    auto app = app_from_proposals(dir, true);
    app.start_command = "serve --workers 2";
    EXPECT_EQ(resolve(app).prod, "PORT=39730 serve --workers 2");
    app.start_command = "serve --port 9000";
    EXPECT_EQ(resolve(app).prod, "serve --port 9000");
    app.start_command = "npx serve@latest dist";
    EXPECT_EQ(resolve(app).prod, "npx serve@latest dist -l 39730");
    EXPECT_EQ(project::detect_native_port(dir.path(), "npx serve@latest dist", ""), 3000);
}

TEST(RealProjects, BuildProposalFitsTheProjectFiles) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Files files;
        const char* build;
    };
    const Case cases[] = {
        // "pip install -e ." needs a pyproject.toml or a setup.py.
        {"requirements alone",
         {{"requirements.txt", "requests\n"}},
         "pip install -r requirements.txt"},
        {"requirements and a pyproject",
         {{"requirements.txt", "requests\n"}, {"pyproject.toml", "[project]\nname = 'x'\n"}},
         "pip install -r requirements.txt"},
        {"a pyproject alone", {{"pyproject.toml", "[project]\nname = 'x'\n"}}, "pip install -e ."},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        for (const auto& [name, text] : c.files) dir.file(name, text);
        EXPECT_EQ(project::detect_project_scripts(dir.path()).build,
                  std::vector<std::string>{c.build})
            << c.what;
    }
    ProjectDir script;
    gen::requirements_only(script.path());
    // The script defines no application: no proposal guesses main:app.
    EXPECT_EQ(project::detect_project_scripts(script.path()),
              (ProjectScripts{{""}, {"pip install -r requirements.txt"}, {""}}));
}

TEST(RealProjects, ManifestsWithoutDependenciesNeedNoInstall) {
    struct Case {
        const char* what;
        const char* manifest;
        std::optional<std::string> install;
    };
    const Case cases[] = {
        {"npm init with a start script", nullptr, std::nullopt},
        {"empty dependency objects", R"({"dependencies": {}, "devDependencies": {}})",
         std::nullopt},
        {"dependencies", R"({"dependencies": {"express": "^4.19.2"}})", "npm ci"},
        {"dev dependencies", R"({"devDependencies": {"nodemon": "^3"}})", "npm ci"},
        {"optional dependencies", R"({"optionalDependencies": {"fsevents": "*"}})", "npm ci"},
        {"peer dependencies", R"({"peerDependencies": {"react": ">=18"}})", "npm ci"},
        {"bundled dependencies", R"({"bundleDependencies": ["x"]})", "npm ci"},
        {"workspaces", R"({"workspaces": ["packages/*"]})", "npm ci"},
        {"workspaces object", R"({"workspaces": {"packages": ["apps/*"]}})", "npm ci"},
        {"an unreadable manifest installs as before", R"({"dependencies": )", "npm ci"},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        gen::node_server(dir.path());
        if (c.manifest) dir.package_json(c.manifest);
        EXPECT_EQ(project::resolve_install_command(dir.path()), c.install) << c.what;
    }
}

TEST(RealProjects, AVenvOfAnUnfinishedInstallDoesNotCountAsInstalled) {
    const std::string venv_install =
        "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt";
    ProjectDir dir;
    gen::flask(dir.path());
    ASSERT_EQ(project::resolve_install_command(dir.path()), venv_install);
    ASSERT_TRUE(project::install_makes_venv(venv_install));
    EXPECT_FALSE(project::install_makes_venv("uv sync"));

    project::begin_venv_install(dir.path());
    ASSERT_TRUE(std::filesystem::is_directory(dir.path() / ".venv"));
    EXPECT_FALSE(project::has_installed_python_venv(dir.path()));
    EXPECT_EQ(project::resolve_install_command(dir.path()), venv_install);
    // A mark that is a link still marks; only the end of a good install removes it, never its
    // target.
    std::filesystem::remove(dir.path() / ".venv" / std::string(project::kVenvInstallMark));
    dir.file("elsewhere", "keep");
    dir.link(".venv/" + std::string(project::kVenvInstallMark), dir.path() / "elsewhere");
    project::begin_venv_install(dir.path());
    EXPECT_EQ(testing_support::read_text(dir.path() / "elsewhere"), "keep");
    EXPECT_EQ(project::resolve_install_command(dir.path()), venv_install);

    project::end_venv_install(dir.path());
    EXPECT_TRUE(project::has_installed_python_venv(dir.path()));
    EXPECT_EQ(project::resolve_install_command(dir.path()), std::nullopt);
    EXPECT_EQ(testing_support::read_text(dir.path() / "elsewhere"), "keep");

    ProjectDir own;
    gen::flask(own.path());
    own.dir("venv");  // a virtual environment the user made counts as it is
    EXPECT_EQ(project::resolve_install_command(own.path()), std::nullopt);
}

// Real frameworks as their generators leave them: what the wizard proposes, the server kind of
// the proposed dev command, the commands run with Auto port on, the cache folders of each mode
// and the install. The port each tool takes is checked against its own documented options (in
// the comment of each row): a command the launcher writes must be one the tool accepts.
TEST(RealFrameworks, ProposalsKindsPortsAndCachesFitWhatTheToolAccepts) {
    using Folders = caches::FolderList;
    struct Case {
        const char* what;
        void (*generate)(const std::filesystem::path&);
        const char* member;  // the app's folder inside the generated one
        ProjectScripts proposals;
        K kind;
        Resolved auto_on;
        Folders dev_caches, prod_caches;
        std::optional<std::string> install;
    };
    const Folders no_server_caches{".turbo", ".cache"};
    const Folders build_outputs{"dist", "build", "out", ".turbo"};
    const Case cases[] = {
        // `vue-cli-service serve --port N`; without it the PORT variable, then 8080 (its
        // lib/commands/serve.js). No start script: Vue CLI builds a static site into dist/.
        {"Vue CLI 5",
         fw::vue_cli,
         "",
         {{"npm run serve"}, {"npm run build"}, {""}},
         K::Generic,
         {kPort, "PORT=39730 npm run serve", ""},
         no_server_caches,
         build_outputs,
         "npm ci"},
        // `docusaurus start|serve --port N`; without it PORT, then 3000 (DEFAULT_PORT of
        // @docusaurus/utils). Its build output is build/.
        {"Docusaurus 3",
         fw::docusaurus,
         "",
         {{"npm run serve"}, {"npm run build"}, {"npm run start"}},
         K::Generic,
         {kPort, "PORT=39730 npm run serve", "PORT=39730 npm run start"},
         no_server_caches,
         build_outputs,
         "npm ci"},
        // `gatsby develop -p|--port N`, default PORT or 8000; `gatsby serve -p|--port N`,
        // default 9000 and no PORT (gatsby-cli's create-cli.ts): the second dev proposal listens
        // on 9000, which the row shows from the listening socket.
        {"Gatsby 5",
         fw::gatsby,
         "",
         {{"npm run develop", "npm run serve"}, {"npm run build"}, {"npm run start"}},
         K::Generic,
         {kPort, "PORT=39730 npm run develop", "PORT=39730 npm run start"},
         no_server_caches,
         build_outputs,
         "npm ci"},
        // react-scripts start takes no port option, only PORT (default 3000).
        {"create-react-app",
         fw::create_react_app,
         "",
         {{"npm run start"}, {"npm run build"}, {"npm run start"}},
         K::ReactScripts,
         {kPort, "PORT=39730 npm run start", "PORT=39730 npm run start"},
         {"node_modules/.cache", ".turbo", ".cache"},
         {"build", ".turbo"},
         "npm ci"},
        // vite and vite preview `--port N --strictPort`; Storybook's own script sets `-p 6006`
        // (`storybook dev -p, --port <number>`) and is no proposal.
        {"Storybook in a Vite app",
         fw::vite_storybook,
         "",
         {{"npm run dev"}, {"npm run build", "npm run build-storybook"}, {"npm run preview"}},
         K::Vite,
         {kPort, "npm run dev -- --port 39730 --strictPort",
          "npm run preview -- --port 39730 --strictPort"},
         {"node_modules/.vite", ".turbo", ".cache"},
         {"dist", ".turbo"},
         "npm ci"},
        // `uvicorn --port INTEGER`, default 8000; the object is the one app.py assigns.
        {"Starlette",
         fw::starlette,
         "",
         {{"uvicorn app:app --reload"},
          {"pip install -r requirements.txt"},
          {"uvicorn app:app --host 0.0.0.0"}},
         K::Uvicorn,
         {kPort, "uvicorn app:app --reload --port 39730",
          "uvicorn app:app --host 0.0.0.0 --port 39730"},
         no_server_caches,
         build_outputs,
         "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt"},
        // `flask run -p, --port INTEGER`, default 5000; without --app Flask looks in wsgi.py and
        // app.py only ("Could not locate a Flask application").
        {"Flask in main.py",
         [](const std::filesystem::path& dir) { fw::flask_in(dir, "main.py"); },
         "",
         {{"flask --app main --debug run"},
          {"pip install -r requirements.txt"},
          {"flask --app main run --host 0.0.0.0"}},
         K::Flask,
         {kPort, "flask --app main --debug run --port 39730",
          "flask --app main run --host 0.0.0.0 --port 39730"},
         no_server_caches,
         build_outputs,
         "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt"},
        // Flask finds a `create_app` factory in the module --app names.
        {"a Flask factory in app/main.py",
         fw::flask_factory,
         "",
         {{"flask --app app.main --debug run"},
          {"pip install -r requirements.txt"},
          {"flask --app app.main run --host 0.0.0.0"}},
         K::Flask,
         {kPort, "flask --app app.main --debug run --port 39730",
          "flask --app app.main run --host 0.0.0.0 --port 39730"},
         no_server_caches,
         build_outputs,
         "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt"},
        // An app in a file no rule reads: no proposal guesses its module.
        {"Flask in hello.py",
         [](const std::filesystem::path& dir) { fw::flask_in(dir, "hello.py"); },
         "",
         {{""}, {"pip install -r requirements.txt"}, {""}},
         K::Generic,
         {kPort, "", ""},
         no_server_caches,
         build_outputs,
         std::nullopt},
        // pnpm passes arguments after the script name on to it: vite's `--port N --strictPort`.
        {"a pnpm workspace member",
         fw::pnpm_workspace,
         "packages/web",
         {{"pnpm run dev"}, {"pnpm run build"}, {"pnpm run preview"}},
         K::Vite,
         {kPort, "pnpm run dev --port 39730 --strictPort",
          "pnpm run preview --port 39730 --strictPort"},
         {"node_modules/.vite", ".turbo", ".cache"},
         {"dist", ".turbo"},
         "pnpm install --frozen-lockfile"},
        // A server of the project's own reads PORT, the generic way.
        {"a yarn workspace member",
         fw::yarn_workspace,
         "packages/api",
         {{"yarn dev"}, {""}, {"yarn start"}},
         K::Generic,
         {kPort, "PORT=39730 yarn dev", "PORT=39730 yarn start"},
         no_server_caches,
         build_outputs,
         "yarn install --immutable"},
        // The root builds its members and serves nothing.
        {"a workspace root with a build script",
         fw::pnpm_workspace,
         "",
         {{""}, {"pnpm run build"}, {""}},
         K::Generic,
         {kPort, "", ""},
         no_server_caches,
         build_outputs,
         "pnpm install --frozen-lockfile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProjectDir root;
        c.generate(root.path());
        const auto folder = root.path() / c.member;
        EXPECT_EQ(project::detect_project_scripts(folder), c.proposals);
        EXPECT_EQ(project::detect_dev_server_kind(
                      project::resolve_npm_script_body(folder, c.proposals.dev.front())),
                  c.kind);
        const auto app = app_from_proposals(folder, true);
        const Resolved resolved = resolve(app);
        EXPECT_EQ(resolved, c.auto_on);
        EXPECT_EQ(
            caches::cache_dirs_for_mode(app.subfolder, "dev", resolved.dev, app.build_command),
            c.dev_caches);
        EXPECT_EQ(
            caches::cache_dirs_for_mode(app.subfolder, "prod", resolved.prod, app.build_command),
            c.prod_caches);
        EXPECT_EQ(project::resolve_install_command(folder), c.install);
    }
}

// A tool's own `serve` subcommand is not the static server: only the `serve` program, as the
// program word of a command (through a package runner too), takes `-l`.
TEST(RealFrameworks, ServeIsTheServeProgramItself) {
    const std::pair<const char*, K> kinds[] = {
        {"serve", K::Serve},
        {"serve -s build", K::Serve},
        {"npx serve@latest out", K::Serve},
        {"npx --yes serve dist", K::Serve},
        {"pnpm dlx serve out", K::Serve},
        {"yarn dlx serve@14 out", K::Serve},
        {"bunx serve", K::Serve},
        {"PORT=3000 serve -s build", K::Serve},
        {"npm run build && serve -s build", K::Serve},
        {"vue-cli-service serve", K::Generic},
        {"docusaurus serve", K::Generic},
        {"gatsby serve", K::Generic},
        {"npx docusaurus serve --build", K::Generic},
        {"npm run serve", K::Generic},
        {"echo serve", K::Generic},
        {"ng serve", K::Angular},
        {"webpack serve", K::Webpack},
    };
    for (const auto& [command, kind] : kinds)
        EXPECT_EQ(project::detect_dev_server_kind(command), kind) << command;

    // The hand swap of Docusaurus's two scripts runs too, and its prod folders hold build/.
    ProjectDir dir;
    fw::docusaurus(dir.path());
    auto app = app_from_proposals(dir, true);
    std::swap(app.dev_command, app.start_command);
    EXPECT_EQ(resolve(app),
              (Resolved{kPort, "PORT=39730 npm run start", "PORT=39730 npm run serve"}));
    EXPECT_EQ(caches::cache_dirs_for_mode(app.subfolder, "prod", "npm run serve", "npm run build"),
              (caches::FolderList{"dist", "build", "out", ".turbo"}));
}

// With Auto port off the launcher controls no port: every command that sets its own runs as
// typed, also in the positional forms the port writer replaces in a proposal while Auto is on.
TEST(RealProjects, TypedPortsRunAsTypedWhileAutoPortIsOff) {
    struct Case {
        const char* dev;
        const char* start;
        std::optional<std::uint16_t> port;  // what the app's row shows
        std::optional<std::uint16_t> prod_port;
    };
    const Case cases[] = {
        {"python3 -m http.server 38621", "python3 -m http.server 38622", 38621, 38622},
        {"python manage.py runserver 0.0.0.0:38621", "python manage.py runserver 38622", 38621,
         38622},
        {"python manage.py runserver 38621", "python manage.py runserver [::1]:38622", 38621,
         38622},
        {"flask run --port 38621", "flask run --host 0.0.0.0 --port 38622", 38621, 38622},
    };
    ProjectDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dev);
        config::AppEntry app;
        app.id = "app";
        app.subfolder = dir.str();
        app.dev_command = c.dev;
        app.start_command = c.start;
        app.auto_port = false;
        project::ensure_app_port(app, {}, config::PortRegistry{});
        EXPECT_EQ(resolve(app), (Resolved{c.port, c.dev, c.start}));
        EXPECT_EQ(project::resolve_port(app, resolve(app).prod), c.prod_port);
    }
    // A command without a port of its own still gets the app's, and Auto on writes over a
    // positional port as before.
    config::AppEntry app;
    app.id = "app";
    app.subfolder = dir.str();
    app.dev_command = "python3 -m http.server";
    app.start_command = "python3 -m http.server 8000";
    app.auto_port = false;
    app.port = 38630;
    EXPECT_EQ(resolve(app),
              (Resolved{38630, "python3 -m http.server 38630", "python3 -m http.server 8000"}));
    app.auto_port = true;
    EXPECT_EQ(resolve(app),
              (Resolved{38630, "python3 -m http.server 38630", "python3 -m http.server 38630"}));
}

}  // namespace
