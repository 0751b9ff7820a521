// Python projects: their script tables, Makefile targets and framework defaults, and the small
// questions other rules ask (is it a Python project, has it an entry file or a virtual env).
#include <array>

#include "project/project.h"
#include "project/project_files.h"
#include "util/text.h"

namespace project {
namespace {

namespace fs = std::filesystem;
using files::contains;

// The order is a precedence: detect_uvicorn_module, detect_flask_module and fastapi_defaults stop
// at the first entry that fits, so "main.py" wins over "src/main.py" when both do. The forward
// slashes matter too, since module_of turns them into dots.
constexpr std::array<std::string_view, 6> kEntryFiles{
    "main.py", "app.py", "app/main.py", "src/main.py", "src/app/main.py", "api/main.py"};

// Hands back a reference into `scripts`, so callers append in place; it is valid no longer than
// the object passed in.
std::vector<std::string>& list_of(ProjectScripts& scripts, ScriptRole role) {
    switch (role) {
        case ScriptRole::Dev:
            return scripts.dev;
        case ScriptRole::Build:
            return scripts.build;
        case ScriptRole::Start:
            return scripts.start;
    }
    // Reached only by a value outside the enumeration; the switch covers the named roles.
    return scripts.dev;
}

// "pkg.module:function": dotted names, one colon, dotted names.
bool is_entry_point_reference(std::string_view value) {
    // `at_start` is true where a new name must begin. In "pkg.cli" the "p" clears it, the dot sets
    // it and the "c" clears it again. "a..b" fails at the second dot, "3d" at the leading digit,
    // and "a." at the final check, because a name was still due.
    auto dotted = [](std::string_view text) {
        if (text.empty()) return false;
        bool at_start = true;
        for (char c : text) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            const bool digit = c >= '0' && c <= '9';
            if (c == '.') {
                if (at_start) return false;
                at_start = true;
            } else if (letter || (digit && !at_start)) {
                at_start = false;
            } else {
                return false;
            }
        }
        return !at_start;
    };
    // The split is at the first colon, so in "a:b:c" the right half is "b:c" and `dotted` refuses
    // its colon. A command such as "uvicorn main:app" fails on the space in its left half.
    auto colon = value.find(':');
    return colon != std::string_view::npos && dotted(value.substr(0, colon)) &&
           dotted(value.substr(colon + 1));
}

// An entry whose value is an entry-point reference ("pkg.cli:main") is a console script: the
// install puts its name on the search path, and the reference is no command.
void add_table_scripts(ProjectScripts& out, std::string_view toml, std::string_view table) {
    // The role is judged from the key and value as they stand in the table, before the value is
    // swapped for the script's name. Thus dev = "pkg.cli:main" is Dev by its key and gives the
    // command "dev", while dev = "uvicorn main:app --reload" is kept as written. An entry without
    // a role is dropped.
    for (const auto& [key, value] : extract_toml_table_scripts(toml, table)) {
        if (auto role = classify_python_script(key, value)) {
            // The extractor leaves the quotes on a quoted key; they come off here so that they do
            // not end up in the command. A bare key parses to none and is used unchanged.
            const std::string name = parse_quoted_toml_value(key).value_or(key);
            push_python_script(list_of(out, *role),
                               is_entry_point_reference(value) ? shell_word(name) : value);
        }
    }
}

// Works line by line on the text before the first colon and does not read the recipes: "dev: deps"
// gives the target "dev" and the command "make dev".
ProjectScripts makefile_scripts(std::string_view makefile) {
    ProjectScripts out;
    files::for_each_line(makefile, [&](std::string_view raw) {
        std::string_view line = util::trim(raw);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view target = util::trim(line.substr(0, colon));
        // A leading dot marks make's special targets, such as .PHONY, which are not things to run.
        if (target.empty() || target.starts_with('.')) return;
        // The target stands in for both name and command, so the tests on command text apply to it
        // as well: "run-gunicorn" matches no name test but becomes Start through "gunicorn".
        if (auto role = classify_python_script(target, target))
            push_python_script(list_of(out, *role), "make " + shell_word(target));
    });
    return out;
}

// A role no file of the project gives a command for: a proposal never names a module the project
// does not define (uvicorn's reloader outlives a worker that cannot import it). The page shows
// it as an empty field.
constexpr std::string_view kNoCommand = "";

// No server the project's files define: only a build that fits them ("pip install -e ." needs a
// pyproject.toml or setup.py, which a requirements-only project lacks).
ProjectScripts python_defaults_for(const fs::path& folder) {
    // Dev and start keep kNoCommand; the build list is replaced as a whole, not added to.
    ProjectScripts out = ProjectScripts::python_defaults();
    out.build = {python_sync_command(folder)};
    return out;
}

// "src/app/main.py" is the module "src.app.main".
std::string module_of(std::string_view entry) {
    std::string module(entry);
    while (module.ends_with(".py")) module.resize(module.size() - 3);
    for (char& c : module) {
        if (c == '/') c = '.';
    }
    return module;
}

// ASCII only. Digits pass here, so the caller has to refuse a leading one itself.
bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name a line such as "app = Starlette(" or "api: FastAPI = FastAPI(" assigns the object
// made at `at` to; none when the object is made in any other way (inside a call, a factory).
std::optional<std::string> assigned_name(std::string_view text, std::size_t at) {
    // Searches backwards for the line feed before the constructor. In "x = 1\napp = FastAPI(" the
    // constructor is at 12 and the feed at 5, so the line starts at 6. With `at` 0 there is
    // nothing before it, and at - 1 would wrap round to a search of the whole text.
    const std::size_t newline = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view before = util::trim(text.substr(line_start, at - line_start));
    // A comparison also ends in "=", hence the second test. "return FastAPI(" and "app =
    // fastapi.FastAPI(" stop here as well, since what precedes the constructor does not end in
    // "=".
    if (!before.ends_with('=') || before.ends_with("==")) return std::nullopt;
    before = util::trim(before.substr(0, before.size() - 1));
    // Drops a type annotation: "api: FastAPI" becomes "api".
    if (auto colon = before.find(':'); colon != std::string_view::npos)
        before = util::trim(before.substr(0, colon));
    if (before.empty() || (before.front() >= '0' && before.front() <= '9')) return std::nullopt;
    // Refuses what is no plain module-level name: "self.app" fails on the dot, and the keyword
    // argument in "mount(app=FastAPI(" fails on the bracket.
    for (char c : before) {
        if (!identifier_char(c)) return std::nullopt;
    }
    return std::string(before);
}

// The ASGI frameworks whose application object uvicorn serves.
constexpr std::array<std::string_view, 3> kAsgiConstructors{"FastAPI(", "Starlette(", "Quart("};

// Goes from the most exact answer to the least: an application object found in the source, then an
// entry file that merely exists, then the plain defaults. The braces fill dev, build and start in
// that order.
ProjectScripts fastapi_defaults(const fs::path& folder) {
    if (auto module = detect_uvicorn_module(folder)) {
        return {{"uvicorn " + *module + " --reload"},
                {python_sync_command(folder)},
                {"uvicorn " + *module + " --host 0.0.0.0"}};
    }
    // No constructor was found in an entry file, so no object can be named. The fastapi command
    // takes a file path and looks for the application itself, so the first existing entry is
    // enough.
    for (std::string_view entry : kEntryFiles) {
        if (files::is_file(folder / entry)) {
            return {{"fastapi dev " + std::string(entry)},
                    {python_sync_command(folder)},
                    {"fastapi run " + std::string(entry)}};
        }
    }
    return python_defaults_for(folder);
}

// The order decides for projects that mention several frameworks: one that lists both fastapi and
// flask gets the FastAPI commands. Django also needs manage.py, because its commands run that
// file; without it the later tests still get their turn.
ProjectScripts framework_defaults(const fs::path& folder) {
    if (detect_dependency(folder, "fastapi")) return fastapi_defaults(folder);
    if (detect_dependency(folder, "django") && files::is_file(folder / "manage.py"))
        return default_django_scripts();
    if (detect_dependency(folder, "flask")) return default_flask_scripts(folder);
    // Catches applications whose dependency files mention neither fastapi nor flask, such as a
    // Starlette one. The module was just found, so fastapi_defaults takes its uvicorn branch.
    if (detect_uvicorn_module(folder)) return fastapi_defaults(folder);
    return python_defaults_for(folder);
}

}  // namespace

// The build command here is a placeholder for python_defaults_for, which replaces it with one that
// fits the folder.
ProjectScripts ProjectScripts::python_defaults() {
    return {{std::string(kNoCommand)}, {"pip install -e ."}, {std::string(kNoCommand)}};
}

// Django has no build step, so the build role carries the database migration. Start differs from
// dev in listening on every interface, at port 8000.
ProjectScripts default_django_scripts() {
    return {{"python manage.py runserver"},
            {"python manage.py migrate"},
            {"python manage.py runserver 0.0.0.0:8000"}};
}

ProjectScripts default_flask_scripts(const fs::path& folder) {
    // "--debug" before "run": `flask run --debug` needs Flask 2.3, the top-level option works
    // from 2.2 on.
    ProjectScripts out;
    out.build.push_back(python_sync_command(folder));
    // Without --app, Flask looks for its application in wsgi.py and app.py only.
    const bool wsgi = files::is_file(folder / "wsgi.py");
    // When both files exist wsgi.py is the one named. Dev gets two commands, the short one first
    // and then the one that names the module; start relies on Flask's own search.
    if (wsgi || files::is_file(folder / "app.py")) {
        out.dev.emplace_back("flask --debug run");
        out.dev.emplace_back(wsgi ? "flask --app wsgi --debug run" : "flask --app app --debug run");
        out.start.emplace_back("flask run --host 0.0.0.0");
    } else if (auto module = detect_flask_module(folder)) {
        // Reached when neither file is in the folder itself, so the module has to be named:
        // "src/main.py" gives "flask --app src.main --debug run".
        out.dev.push_back("flask --app " + *module + " --debug run");
        out.start.push_back("flask --app " + *module + " run --host 0.0.0.0");
    } else {
        out.dev.emplace_back(kNoCommand);
        out.start.emplace_back(kNoCommand);
    }
    return out;
}

// Fills the roles from the strongest source to the weakest: script tables, then Makefile targets,
// then defaults. Framework defaults apply only if the first two gave nothing at all; otherwise
// just the empty roles are filled, so a project's own commands are not displaced.
ProjectScripts detect_python_project_scripts(const fs::path& folder) {
    ProjectScripts found;
    if (auto toml = files::read_text(folder / "pyproject.toml")) {
        // Both tables feed the same lists, project.scripts first; a command found in both is kept
        // once by push_python_script.
        add_table_scripts(found, *toml, "project.scripts");
        add_table_scripts(found, *toml, "tool.poetry.scripts");
    }
    if (auto makefile = files::read_text(folder / "Makefile")) {
        ProjectScripts make = makefile_scripts(*makefile);
        if (!make.dev.empty() || !make.build.empty() || !make.start.empty()) {
            // Script tables win over Makefile targets of the same role.
            if (found.dev.empty()) found.dev = make.dev;
            if (found.build.empty()) found.build = make.build;
            if (found.start.empty()) found.start = make.start;
        }
    }
    if (found.dev.empty() && found.build.empty() && found.start.empty())
        return framework_defaults(folder);
    const auto module = detect_uvicorn_module(folder);
    if (found.dev.empty())
        found.dev.push_back(module ? "uvicorn " + *module + " --reload" : std::string(kNoCommand));
    if (found.build.empty()) found.build.push_back(python_sync_command(folder));
    if (found.start.empty()) {
        found.start.push_back(module ? "uvicorn " + *module + " --host 0.0.0.0"
                                     : std::string(kNoCommand));
    }
    return found;
}

// The first matching test decides, so their order is the rule. "dev-build" is Dev, and "start"
// running "uvicorn main:app --reload" is Dev too because of the flag. Without the flag "start" is
// Start by its name, which is tested before the bare server commands below.
std::optional<ScriptRole> classify_python_script(std::string_view name, std::string_view command) {
    const std::string n = unicode_lowercase(name);
    const std::string c = unicode_lowercase(command);
    if (contains(n, "dev") || n == "serve" || contains(c, " --reload") ||
        contains(c, "fastapi dev"))
        return ScriptRole::Dev;
    // The space before "build" asks for it to begin a later word of the command, as in "python -m
    // build".
    if (contains(n, "build") || contains(c, " build")) return ScriptRole::Build;
    if (n == "run" || n == "prod" || n == "start" || n == "preview" || contains(c, "fastapi run") ||
        contains(c, "gunicorn"))
        return ScriptRole::Start;
    // A server command under a telling name was settled above; under a name like "api" it counts
    // as Dev.
    if (contains(c, "uvicorn") || contains(c, "flask run") || contains(c, "runserver") ||
        contains(c, "fastapi "))
        return ScriptRole::Dev;
    return std::nullopt;
}

// A line scanner, not a TOML parser: it keeps lines of the form key = "text" below the exact
// header, in file order. Keys are returned with their quotes, if they have them, and callers
// remove those.
std::vector<std::pair<std::string, std::string>> extract_toml_table_scripts(
    std::string_view toml, std::string_view table) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string header(1, '[');
    header.append(table).push_back(']');
    bool inside = false;
    files::for_each_line(toml, [&](std::string_view raw) {
        std::string_view line = util::trim(raw);
        if (line.empty()) return;
        // Every bracketed line switches the state, so the next table's header ends this one, and a
        // table that appears again is picked up again.
        if (line.starts_with('[') && line.ends_with(']')) {
            inside = line == header;
            return;
        }
        if (!inside || line.starts_with('#')) return;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = util::trim(line.substr(0, eq));
        // An inline table or an array is not a quoted string, so it parses to none and its entry
        // is left out.
        auto value = parse_quoted_toml_value(line.substr(eq + 1));
        if (value && !key.empty() && !value->empty())
            pairs.emplace_back(std::string(key), std::move(*value));
    });
    return pairs;
}

// The way back from add_table_scripts: it turns a console script's command into the reference
// behind it. With serve = "pkg.cli:main", the command "serve --port 80" gives "pkg.cli:main --port
// 80". None means the first word is no such script.
std::optional<std::string> console_script_entry(const fs::path& folder, std::string_view command) {
    std::string_view text = util::trim(command);
    std::size_t end = 0;
    while (end < text.size() && files::space_length_at(text, end) == 0) ++end;
    const std::string_view word = text.substr(0, end);
    const std::string_view args = util::trim(text.substr(end));
    if (word.empty()) return std::nullopt;
    auto toml = files::read_text(folder / "pyproject.toml");
    if (!toml) return std::nullopt;
    for (std::string_view table : {"project.scripts", "tool.poetry.scripts"}) {
        for (const auto& [key, value] : extract_toml_table_scripts(*toml, table)) {
            // The name goes through the same unquoting and shell_word as when the command was
            // made; change one side and the words no longer match.
            if (!is_entry_point_reference(value) ||
                shell_word(parse_quoted_toml_value(key).value_or(key)) != word)
                continue;
            return args.empty() ? value : value + " " + std::string(args);
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_quoted_toml_value(std::string_view text) {
    std::string_view v = util::trim(text);
    // A lone quote is both first and last character, so without this test it would pass as a
    // quoted value.
    if (v.size() < 2) return std::nullopt;
    const char first = v.front();
    // Both ends must be the same kind of quote. The text between is returned as written, with
    // escapes not decoded.
    if ((first == '"' || first == '\'') && v.back() == first)
        return std::string(v.substr(1, v.size() - 2));
    return std::nullopt;
}

// Keeps the list free of blanks and repeats while preserving order, so the first source to offer a
// command sets its place.
void push_python_script(std::vector<std::string>& list, std::string_view command) {
    std::string_view trimmed = util::trim(command);
    if (trimmed.empty()) return;
    for (const auto& existing : list) {
        if (existing == trimmed) return;
    }
    list.emplace_back(trimmed);
}

// The entry's place in the list counts first, then the constructor's, not its position in the
// text: a file with both "Starlette(" and "FastAPI(" is judged by FastAPI. "api = Starlette(" in
// src/main.py gives "src.main:api".
std::optional<std::string> detect_uvicorn_module(const fs::path& folder) {
    for (std::string_view entry : kEntryFiles) {
        auto text = files::read_text(folder / entry);
        if (!text) continue;
        for (std::string_view constructor : kAsgiConstructors) {
            const auto at = text->find(constructor);
            if (at == std::string::npos) continue;
            // An object made otherwise than by assignment keeps the usual name.
            return module_of(entry) + ":" + assigned_name(*text, at).value_or("app");
        }
    }
    return std::nullopt;
}

// Returns the module alone, without ":name", unlike detect_uvicorn_module.
std::optional<std::string> detect_flask_module(const fs::path& folder) {
    for (std::string_view entry : kEntryFiles) {
        auto text = files::read_text(folder / entry);
        // Flask finds an application object or a `create_app` factory in the module by itself.
        if (text && (contains(*text, "Flask(") || contains(*text, "def create_app(")))
            return module_of(entry);
    }
    return std::nullopt;
}

// Lock files come first because they tell which tool manages the project; a uv project that also
// keeps a requirements.txt still gets "uv sync".
std::string python_sync_command(const fs::path& folder) {
    if (files::is_file(folder / "uv.lock")) return "uv sync";
    if (files::is_file(folder / "poetry.lock")) return "poetry install";
    if (files::is_file(folder / "requirements.txt")) return "pip install -r requirements.txt";
    return "pip install -e .";
}

// A plain substring search in lowercased text, so `name` must be given in lowercase, and "flask"
// is also found in "flask-login". If neither file can be read the text is empty and the answer is
// no.
bool detect_dependency(const fs::path& folder, std::string_view name) {
    std::string joined;
    bool any = false;
    for (const char* file : {"requirements.txt", "pyproject.toml"}) {
        if (auto text = files::read_text(folder / file)) {
            // The line feed keeps the end of one file and the start of the next from forming a
            // name together.
            if (any) joined += '\n';
            joined += *text;
            any = true;
        }
    }
    return contains(unicode_lowercase(joined), name);
}

bool has_python_entrypoint(const fs::path& folder) {
    for (std::string_view entry : kEntryFiles) {
        if (files::is_file(folder / entry)) return true;
    }
    return files::is_file(folder / "manage.py");
}

// A pyproject.toml is enough alone. A requirements.txt also needs an entry file, the same
// condition the folder walk sets before it keeps one.
bool is_python_project(const fs::path& folder) {
    return files::is_file(folder / "pyproject.toml") ||
           (files::is_file(folder / "requirements.txt") && has_python_entrypoint(folder));
}

// Looks for the folder alone; whether an interpreter is inside is not checked.
bool has_python_venv(const fs::path& folder) {
    return files::is_dir(folder / ".venv") || files::is_dir(folder / "venv");
}

}  // namespace project
