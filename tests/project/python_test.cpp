/*
 * Checks which dev, build and start commands are proposed for a Python folder. The first two
 * tables run the whole detection through detect(), which writes the listed files into a fresh
 * folder and returns the proposal. Script tables in pyproject.toml come first, Makefile targets
 * fill the roles left open, and framework defaults answer when neither gives a script. The later
 * tests take the parts one by one: classification, table scanning, quoted values, project and
 * environment checks, and the install command. The last one makes sure that files which cannot be
 * read are treated as if they were not there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "project/project.h"
#include "project/project_fixture.h"

namespace {

using project::ProjectScripts;
using project::ScriptRole;
using project_testing::ProjectDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// The folder is deleted when this returns, so the result is compared after the files are gone and
// each case starts from an empty folder.
ProjectScripts detect(const Files& files) {
    ProjectDir dir;
    for (const auto& [name, text] : files) dir.file(name, text);
    return project::detect_python_project_scripts(dir.path());
}

TEST(ProjectPythonScripts, ProposesCommandsFromFrameworkDefaults) {
    struct Case {
        const char* what;
        Files files;
        ProjectScripts expected;
    };
    // The three inner lists are dev, build and start in that order, and {""} is a list with one
    // empty command, meaning nothing to propose. Dependency names are matched loosely:
    // "djangorestframework" counts as Django, and even the comment "# we use Flask" counts as
    // Flask. A path turns into a module name, so src/app/main.py with `app = FastAPI(...)` gives
    // "src.app.main:app". When wsgi.py and app.py both exist, wsgi is named. The build command
    // follows the lock or requirements file.
    const std::vector<Case> cases = {
        {"empty folder", {}, ProjectScripts::python_defaults()},
        {"FastAPI app in main.py",
         {{"requirements.txt", "fastapi\nuvicorn\n"},
          {"main.py", "from fastapi import FastAPI\napp = FastAPI()\n"}},
         {{"uvicorn main:app --reload"},
          {"pip install -r requirements.txt"},
          {"uvicorn main:app --host 0.0.0.0"}}},
        {"FastAPI dependency, entry file without an app",
         {{"requirements.txt", "fastapi\n"}, {"app/main.py", "print('hi')\n"}},
         {{"fastapi dev app/main.py"},
          {"pip install -r requirements.txt"},
          {"fastapi run app/main.py"}}},
        // No module the project defines: no proposal guesses main:app.
        {"FastAPI dependency and no entry file",
         {{"requirements.txt", "FastAPI==0.110\n"}},
         {{""}, {"pip install -r requirements.txt"}, {""}}},
        {"FastAPI app in a nested package, poetry lock",
         {{"pyproject.toml", "[tool.poetry]\nname='x'\n"},
          {"poetry.lock", ""},
          {"src/app/main.py", "app = FastAPI(title='x')\n"}},
         {{"uvicorn src.app.main:app --reload"},
          {"poetry install"},
          {"uvicorn src.app.main:app --host 0.0.0.0"}}},
        {"Django with manage.py and uv.lock",
         {{"pyproject.toml", "[project]\ndependencies = [\"Django>=5\"]\n"},
          {"manage.py", ""},
          {"uv.lock", ""}},
         project::default_django_scripts()},
        {"Django without manage.py falls through to Flask",
         {{"pyproject.toml", "dependencies = [\"django\", \"flask\"]\n"}, {"uv.lock", ""}},
         {{""}, {"uv sync"}, {""}}},
        {"djangorestframework counts as django",
         {{"requirements.txt", "djangorestframework\n"}, {"manage.py", ""}},
         project::default_django_scripts()},
        {"Flask with wsgi.py and app.py",
         {{"requirements.txt", "flask-cors\n"}, {"wsgi.py", ""}, {"app.py", ""}},
         {{"flask --debug run", "flask --app wsgi --debug run"},
          {"pip install -r requirements.txt"},
          {"flask run --host 0.0.0.0"}}},
        {"Flask with app.py alone",
         {{"requirements.txt", "# we use Flask\n"}, {"app.py", ""}},
         {{"flask --debug run", "flask --app app --debug run"},
          {"pip install -r requirements.txt"},
          {"flask run --host 0.0.0.0"}}},
        {"the object is the name the application is assigned to",
         {{"main.py", "from fastapi import FastAPI\n\napi: FastAPI = FastAPI()\n"}},
         {{"uvicorn main:api --reload"},
          {"pip install -e ."},
          {"uvicorn main:api --host 0.0.0.0"}}},
        {"a Quart application",
         {{"app.py", "from quart import Quart\nweb = Quart(__name__)\n"}},
         {{"uvicorn app:web --reload"}, {"pip install -e ."}, {"uvicorn app:web --host 0.0.0.0"}}},
        {"an application made inside a call keeps the usual name",
         {{"main.py", "from starlette.applications import Starlette\nserve(Starlette())\n"}},
         {{"uvicorn main:app --reload"},
          {"pip install -e ."},
          {"uvicorn main:app --host 0.0.0.0"}}},
        {"FastAPI app found without any dependency file",
         {{"api/main.py", "app = FastAPI()"}},
         {{"uvicorn api.main:app --reload"},
          {"pip install -e ."},
          {"uvicorn api.main:app --host 0.0.0.0"}}},
        {"python defaults build with the installer the files name",
         {{"uv.lock", ""}},
         {{""}, {"uv sync"}, {""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.files), c.expected) << c.what;
}

// Each role is settled by itself, so dev can come from the Makefile while build comes from
// pyproject.toml. If neither source names a build command, the install command takes its place,
// but an open dev or start stays empty.
TEST(ProjectPythonScripts, ReadsScriptTablesAndMakefileTargets) {
    struct Case {
        const char* what;
        Files files;
        ProjectScripts expected;
    };
    // Target names are quoted for the shell as soon as they hold a blank or a special character,
    // so "$(shell id)" reaches make as plain text. The recipe line "uvicorn main:app --reload" is
    // cut at its first colon, which is how "uvicorn main" comes about. Values are trimmed before
    // they are compared, so "  uvicorn a:b --reload  " and its untrimmed twin give one command.
    const std::vector<Case> cases = {
        {"Makefile targets, .PHONY skipped, any line with a colon read",
         {{"Makefile",
           ".PHONY: dev build run\r\ndev:\r\n\tuvicorn main:app --reload\nbuild: deps\nrun:\n"}},
         // Recipe lines are not told apart from targets: the recipe's "uvicorn main" counts too.
         {{"make dev", "make 'uvicorn main'"}, {"make build"}, {"make run"}}},
        {"a target the shell would expand is quoted",
         {{"Makefile", "dev-$(shell id):\nbuild;rm -rf ~:\n"}},
         {{"make 'dev-$(shell id)'"}, {"make 'build;rm -rf ~'"}, {""}}},
        {"serve entry only",
         {{"pyproject.toml", "[project.scripts]\nserve = 'myapp.server:main'\n"}},
         // The install puts the script's name on the search path; the reference is no command.
         {{"serve"}, {"pip install -e ."}, {""}}},
        {"build from the table, dev from the Makefile",
         {{"pyproject.toml", "[tool.poetry.scripts]\nbuild = \"python -m build\"\n"},
          {"Makefile", "dev:\n\tstuff\n"},
          {"requirements.txt", ""}},
         {{"make dev"}, {"python -m build"}, {""}}},
        {"table wins over Makefile of the same role",
         {{"pyproject.toml", "[project.scripts]\ndev = \"uvicorn app:api --reload\"\n"},
          {"Makefile", "dev:\nstart:\n"}},
         {{"uvicorn app:api --reload"}, {"pip install -e ."}, {"make start"}}},
        {"repeated values are kept once, both tables read in order",
         {{"pyproject.toml",
           "[project.scripts]\nweb-dev = \"  uvicorn a:b --reload  \"\nother = \"uvicorn a:b "
           "--reload\"\n"
           "[tool.poetry.scripts]\nprod = \"gunicorn a:b\"\n"}},
         {{"uvicorn a:b --reload"}, {"pip install -e ."}, {"gunicorn a:b"}}},
        {"a commented value is skipped; a header with a comment is none",
         {{"pyproject.toml",
           "[project.scripts]\ndev = \"uvicorn x:y --reload\" # local\nstart = 'uvicorn x:y'\n"
           "[tool.poetry.scripts] # c\nbuild = \"make\"\n"}},
         // The header with a comment is no header: "build" still belongs to the first table.
         {{""}, {"make"}, {"uvicorn x:y"}}},
        {"a Makefile with only unclassified targets adds nothing",
         {{"Makefile", "test:\nlint:\n"}, {"requirements.txt", "flask"}},
         {{""}, {"pip install -r requirements.txt"}, {""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.files), c.expected) << c.what;
}

// The role is empty when neither the name nor the command gives a hint, as for "test" with
// "pytest".
TEST(ProjectPythonScripts, ClassifiesByNameThenByCommand) {
    struct Case {
        const char* name;
        const char* command;
        std::optional<ScriptRole> role;
    };
    // "build-dev" fits two roles and comes out as Dev, so dev is asked before build. Names are
    // matched by whole words and without regard to case: "DEV" counts, "starter" is not start.
    // "server" is too weak to decide alone, so "python -m build" makes it Build, whereas "run"
    // makes the same uvicorn command Start. "flask run" is Dev but "fastapi run" is Start.
    const Case cases[] = {
        {"web", "gunicorn app:app --reload", ScriptRole::Dev},  // --reload is looked at first
        {"run", "uvicorn main:app", ScriptRole::Start},
        {"server", "uvicorn main:app", ScriptRole::Dev},
        {"build-dev", "x", ScriptRole::Dev},
        {"DEV", "x", ScriptRole::Dev},
        {"serve", "x", ScriptRole::Dev},
        {"server", "python -m build", ScriptRole::Build},
        {"Preview", "x", ScriptRole::Start},
        {"api", "fastapi run main.py", ScriptRole::Start},
        {"api", "fastapi dev main.py", ScriptRole::Dev},
        {"api", "fastapi  main.py", ScriptRole::Dev},
        {"web", "flask run", ScriptRole::Dev},
        {"web", "python manage.py runserver", ScriptRole::Dev},
        {"starter", "x", std::nullopt},
        {"test", "pytest", std::nullopt},
        {"api", "fastapi", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project::classify_python_script(c.name, c.command), c.role)
            << c.name << " / " << c.command;
    }
}

TEST(ProjectPythonScripts, TableScannerReadsOnlyTheNamedTable) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The malformed "[not a header" does not end the table, because "esc" and the second "a" after
    // it are still read. The double-bracket and the spaced headers do end it without opening it
    // again, which keeps z and y out. The last header opens the table a second time, and its entry
    // has no closing newline.
    const std::string toml =
        "[project]\nname = \"demo\"\n"
        "[project.scripts]\r\n"
        "  # comment\n"
        "a = \"one\"\n"
        "\"quoted key\" = 'two'\n"
        "[not a header\n"
        "empty = \"\"\n"
        "num = 3\n"
        "arr = [\"x\"]\n"
        "esc = \"a\\\"b\"\n"
        "a = \"again\"\n"
        "=\"nokey\"\n"
        "noequals\n"
        "[[project.scripts]]\nz = \"no\"\n"
        "[ project.scripts ]\ny = \"no\"\n"
        "[project.scripts]\nlast = \"yes\"";
    // Keys keep their quotes and escapes are not undone, so the value of "esc" still holds its
    // backslash. A repeated key gives two entries in file order, while empty values, numbers and
    // arrays are dropped.
    EXPECT_EQ(project::extract_toml_table_scripts(toml, "project.scripts"),
              (Pairs{{"a", "one"},
                     {"\"quoted key\"", "two"},
                     {"esc", "a\\\"b"},
                     {"a", "again"},
                     {"last", "yes"}}));
    // The name must match exactly: asking for "project" does not bring in the entries of
    // "project.scripts".
    EXPECT_EQ(project::extract_toml_table_scripts(toml, "project"), (Pairs{{"name", "demo"}}));
    EXPECT_TRUE(project::extract_toml_table_scripts("", "project.scripts").empty());
}

TEST(ProjectPythonScripts, QuotedValuesNeedMatchingOuterQuotes) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    // Blanks around the value are trimmed, then exactly one quote is taken from each end, so three
    // quotes on each side leave two. A single quote character is too short to be a pair. An empty
    // pair gives an empty text, not a missing value, and anything after the closing quote, even a
    // comment, makes the value invalid.
    const Case cases[] = {
        {" \"abc\" ", "abc"},   {"'a b'", "a b"},
        {"\"\"", ""},           {"\"", std::nullopt},
        {"'a\"", std::nullopt}, {"\"a\" # c", std::nullopt},
        {"3", std::nullopt},    {"\"\"\"x\"\"\"", "\"\"x\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project::parse_quoted_toml_value(c.text), c.value) << c.text;
}

TEST(ProjectPythonScripts, TellsProjectsEntriesAndVirtualEnvs) {
    ProjectDir dir;
    // A requirements file alone does not make a Python project; the same folder becomes one as
    // soon as an entry file joins it.
    dir.file("requirements.txt", "requests\n");
    EXPECT_FALSE(project::is_python_project(dir.path()));
    EXPECT_FALSE(project::has_python_entrypoint(dir.path()));
    dir.file("manage.py");
    EXPECT_TRUE(project::has_python_entrypoint(dir.path()));
    EXPECT_TRUE(project::is_python_project(dir.path()));

    ProjectDir toml;
    // Here the file is empty, so its presence is enough and its content is not asked for.
    toml.file("pyproject.toml");
    EXPECT_TRUE(project::is_python_project(toml.path()));
    // A folder named like the manifest is not one.
    ProjectDir fake;
    fake.dir("pyproject.toml");
    EXPECT_FALSE(project::is_python_project(fake.path()));

    ProjectDir venv;
    EXPECT_FALSE(project::has_python_venv(venv.path()));
    venv.file("venv");  // a file is no virtual environment
    EXPECT_FALSE(project::has_python_venv(venv.path()));
    ProjectDir real_env;
    // The environment folder may be a symbolic link: the check follows it and finds a directory at
    // the other end.
    real_env.dir("elsewhere").link(".venv", real_env.path() / "elsewhere");
    EXPECT_TRUE(project::has_python_venv(real_env.path()));
    ProjectDir plain_env;
    plain_env.dir("venv");
    EXPECT_TRUE(project::has_python_venv(plain_env.path()));
}

TEST(ProjectPythonScripts, SyncCommandFollowsTheLockFiles) {
    struct Case {
        Files files;
        const char* command;
    };
    // The rows go down the order of preference: uv.lock, poetry.lock, requirements.txt. The first
    // row holds all three and must still give "uv sync". A Pipfile has no command of its own and
    // ends at the editable install.
    const std::vector<Case> cases = {
        {{{"uv.lock", ""}, {"poetry.lock", ""}, {"requirements.txt", ""}}, "uv sync"},
        {{{"poetry.lock", ""}, {"requirements.txt", ""}}, "poetry install"},
        {{{"requirements.txt", ""}}, "pip install -r requirements.txt"},
        {{{"Pipfile", ""}}, "pip install -e ."},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        for (const auto& [name, text] : c.files) dir.file(name, text);
        EXPECT_EQ(project::python_sync_command(dir.path()), c.command);
    }
}

TEST(ProjectPythonScripts, UnreadableOrBrokenFilesCountAsAbsent) {
    // Not UTF-8: the table is not read, so the framework defaults answer.
    ProjectDir latin1;
    // The byte E9 followed by a quote or a newline is not valid UTF-8. The start line carries the
    // test: the dev value has a comment behind it and would be skipped even in a readable file,
    // while start would show up in the proposal.
    latin1.file("pyproject.toml",
                "[project.scripts]\ndev = \"uvicorn x:y --reload\" # caf\xE9\n"
                "start = \"caf\xE9\"\n");
    EXPECT_EQ(project::detect_python_project_scripts(latin1.path()),
              ProjectScripts::python_defaults());

    ProjectDir huge;
    std::string big = "[project.scripts]\ndev = \"uvicorn x:y --reload\"\n";
    // 9 << 20 is 9,437,184 bytes, appended as one long comment line. The dev entry before it is
    // valid, so getting the defaults shows that the size alone made the file count as absent.
    big.append(std::size_t{9} << 20, '#');
    huge.file("pyproject.toml", big);
    EXPECT_EQ(project::detect_python_project_scripts(huge.path()),
              ProjectScripts::python_defaults());

    // A FIFO named like a manifest must neither hang nor count.
    ProjectDir fifo;
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The ASSERT ends the test if the FIFO cannot be made, since the check below would then pass
    // on an empty folder and prove nothing.
    ASSERT_EQ(::mkfifo((fifo.path() / "Makefile").c_str(), 0600), 0);
    EXPECT_EQ(project::detect_python_project_scripts(fifo.path()),
              ProjectScripts::python_defaults());

    // Root may read files whatever their permission bits say, so these checks make sense only for
    // an ordinary user.
    if (::geteuid() != 0) {
        ProjectDir locked;
        locked.file("pyproject.toml", "[project.scripts]\ndev = \"uvicorn x:y --reload\"\n");
        std::filesystem::permissions(locked.path() / "pyproject.toml",
                                     std::filesystem::perms::none);
        EXPECT_EQ(project::detect_python_project_scripts(locked.path()),
                  ProjectScripts::python_defaults());
        // Now the folder itself is closed, so even looking up a name in it fails, and the
        // functions must answer instead of throwing. This has to follow the file case, because the
        // file can no longer be reached afterwards. The destructor of ProjectDir gives the rights
        // back before it removes the folder.
        std::filesystem::permissions(locked.path(), std::filesystem::perms::none);
        EXPECT_EQ(project::detect_python_project_scripts(locked.path()),
                  ProjectScripts::python_defaults());
        EXPECT_FALSE(project::is_python_project(locked.path()));
    }
}

}  // namespace
