// Project inspection: what a project folder is and how its commands behave. Tells the Node package
// manager and scripts, proposes Python commands, reads and writes the port of a command, settles
// an app's port from the managed range, and decides the install and production start commands.
//
// Nothing here fails or throws: a project file that is missing, unreadable, too large, not UTF-8
// text or not valid JSON counts as absent, and every answer falls back to its documented default.
// Every call reads the project's files afresh; nothing is cached, except within a ReadOnce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/records.h"
#include "util/json.h"

namespace project {

// While one lives, the JSON manifests that the calls on its thread read (package.json, and the
// like) are read and parsed once each and answered from memory after, so that a pass over every
// app asks the disk once per manifest however many of its rules look at it. It is meant for one
// short pass: what changes on disk meanwhile is seen by the next one.
class ReadOnce {
  public:
    ReadOnce();
    ~ReadOnce();
    ReadOnce(const ReadOnce&) = delete;
    ReadOnce& operator=(const ReadOnce&) = delete;

    // The one of this thread, or none.
    [[nodiscard]] static ReadOnce* current();
    // The manifest as first read within this one: parsed, or none for an absent or unusable file.
    [[nodiscard]] const std::optional<nlohmann::json>& json(const std::filesystem::path& path);

  private:
    ReadOnce* outer_;
    std::map<std::string, std::optional<nlohmann::json>> json_;
};

// ---------------------------------------------------------------------------------------------
// Shared text rules

// Full Unicode lower case of a UTF-8 text (an invalid byte becomes U+FFFD).
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

// The pieces between runs of Unicode white space; empty pieces are skipped.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// The text as one word of a shell command: unchanged when the shell takes every character of it
// literally (letters, digits, "_-:@./+=,%" and non-ASCII), else single-quoted. Names read from a
// project's files (package scripts, Makefile targets) go into commands only through this.
[[nodiscard]] std::string shell_word(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Scripts of a project

// Candidate commands per role, the first entry of each list being the proposed one.
struct ProjectScripts {
    std::vector<std::string> dev;
    std::vector<std::string> build;
    std::vector<std::string> start;

    // The npm commands "npm run dev", "npm run build", "npm run start".
    [[nodiscard]] static ProjectScripts defaults();
    // A Python folder whose files define no server: no dev and no start command (none names a
    // guessed module), and "pip install -e .".
    [[nodiscard]] static ProjectScripts python_defaults();

    bool operator==(const ProjectScripts&) const = default;
};

// {"dev": [...], "build": [...], "start": [...]}
[[nodiscard]] util::Json to_json(const ProjectScripts& scripts);

enum class PackageManager { Npm, Pnpm, Yarn, Bun };

// "npm run", "pnpm run", "yarn", "bun run".
[[nodiscard]] std::string_view run_prefix(PackageManager manager);

struct ScriptRecommendation {
    std::string key;      // the script's name as written in package.json
    std::string command;  // "{run prefix} {key}"
    bool operator==(const ScriptRecommendation&) const = default;
};

[[nodiscard]] util::Json to_json(const ScriptRecommendation& recommendation);
[[nodiscard]] util::Json to_json(const std::vector<ScriptRecommendation>& recommendations);

// Node projects. A folder without a lock file or "packageManager" of its own takes the manager
// of its workspace root.
[[nodiscard]] PackageManager detect_package_manager(const std::filesystem::path& folder);
// For a folder without a lock file of its own: the nearest folder above it that holds a lock
// file, a pnpm-workspace.yaml or a package.json with "workspaces", below the home folder (for a
// folder inside it).
[[nodiscard]] std::optional<std::filesystem::path> workspace_root(
    const std::filesystem::path& folder);
// The whole detection: folders without a package.json get the Python detection.
[[nodiscard]] ProjectScripts detect_project_scripts(const std::filesystem::path& folder);
[[nodiscard]] ProjectScripts detect_node_project_scripts(const std::filesystem::path& folder);
// Removes repeats (first kept); an empty result becomes the one fallback entry.
[[nodiscard]] std::vector<std::string> dedupe(std::vector<std::string> list,
                                              std::string_view fallback);
// A Next.js config asking for `output: "export"` (textual test over the four config names).
[[nodiscard]] bool nextjs_has_static_export(const std::filesystem::path& folder);
[[nodiscard]] std::vector<ScriptRecommendation> list_script_recommendations(
    const std::filesystem::path& folder);

// Python projects.
enum class ScriptRole { Dev, Build, Start };

[[nodiscard]] ProjectScripts detect_python_project_scripts(const std::filesystem::path& folder);
[[nodiscard]] std::optional<ScriptRole> classify_python_script(std::string_view name,
                                                               std::string_view command);
// The string-valued assignments of one `[table]` of a TOML text, in file order (a line reader,
// not a TOML parser: it reads exactly the forms project script tables are written in).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> extract_toml_table_scripts(
    std::string_view toml, std::string_view table);
[[nodiscard]] std::optional<std::string> parse_quoted_toml_value(std::string_view text);
// The entry point ("pkg.cli:main", with the command's arguments) of the console script of the
// project's pyproject.toml that the command's first word names, as proposed from
// `[project.scripts]` or `[tool.poetry.scripts]`; none for any other command. A console script's
// name says nothing of the server it starts ("serve" is no static server).
[[nodiscard]] std::optional<std::string> console_script_entry(const std::filesystem::path& folder,
                                                              std::string_view command);
void push_python_script(std::vector<std::string>& list, std::string_view command);
[[nodiscard]] ProjectScripts default_django_scripts();
[[nodiscard]] ProjectScripts default_flask_scripts(const std::filesystem::path& folder);
// "{module}:{object}" of the first entry file that makes a FastAPI, Starlette or Quart
// application (the object is the name it is assigned to, else "app").
[[nodiscard]] std::optional<std::string> detect_uvicorn_module(const std::filesystem::path& folder);
// The module of the first entry file that makes a Flask application or defines `create_app`.
[[nodiscard]] std::optional<std::string> detect_flask_module(const std::filesystem::path& folder);
[[nodiscard]] std::string python_sync_command(const std::filesystem::path& folder);
[[nodiscard]] bool detect_dependency(const std::filesystem::path& folder, std::string_view name);
[[nodiscard]] bool is_python_project(const std::filesystem::path& folder);
[[nodiscard]] bool has_python_entrypoint(const std::filesystem::path& folder);
[[nodiscard]] bool has_python_venv(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Ports of commands

// A package-manager run form: 'pnpm run dev --turbo' is ("dev", "--turbo").
struct RunForm {
    std::string script;
    std::string args;
    bool operator==(const RunForm&) const = default;
};

[[nodiscard]] std::optional<RunForm> parse_npm_run_command(std::string_view command);
// The package script a run form runs, with its arguments, or the entry point of the console
// script a command runs (console_script_entry); else the command unchanged.
[[nodiscard]] std::string resolve_npm_script_body(const std::filesystem::path& folder,
                                                  std::string_view command);
// An unsigned 16-bit decimal number with an optional "+"; 0 counts.
[[nodiscard]] std::optional<std::uint16_t> parse_port_number(std::string_view text);
// "-p 3000", "-p3000", "--port=3000", "--port 3000" ...: the first word that yields a port.
[[nodiscard]] std::optional<std::uint16_t> parse_port_flag(std::string_view text);
// "PORT=3000" or "port=3000" as a word.
[[nodiscard]] std::optional<std::uint16_t> parse_port_env(std::string_view text);
// The port a command (or the script it runs) sets itself: a flag, a PORT= word, or the positional
// port of a server that takes one (`runserver [addr:]port`, `-m http.server port`).
[[nodiscard]] std::optional<std::uint16_t> declared_command_port(
    const std::filesystem::path& folder, std::string_view command);
// The port the launcher writes into one of the app's commands: the app's port, none for a
// command that sets its own port while Auto port is off (it runs as typed).
[[nodiscard]] std::optional<std::uint16_t> port_to_write(const config::AppEntry& app,
                                                         std::string_view command);
// The port a command of the app uses: the port written into it, else the port it declares.
[[nodiscard]] std::optional<std::uint16_t> resolve_port(const config::AppEntry& app,
                                                        std::string_view command);
// Whether the command sets a port the launcher cannot change: a flag of its own, or a port of the
// package script it runs. A positional port in the command itself is written over instead.
[[nodiscard]] bool command_specifies_port(const std::filesystem::path& folder,
                                          std::string_view command);
// The port the project uses by itself: a declared port, else its server's default port.
[[nodiscard]] std::optional<std::uint16_t> detect_native_port(const std::filesystem::path& folder,
                                                              std::string_view dev_command,
                                                              std::string_view start_command);
// The port of a development URL such as "http://localhost:1420" or "http://[::1]:5173/app".
[[nodiscard]] std::optional<std::uint16_t> port_of_dev_url(std::string_view url);
[[nodiscard]] bool needs_managed_port(const std::filesystem::path& folder,
                                      std::string_view command);
// Writes the port into a command in the way its server takes it; a command that sets its own
// port comes back unchanged, except that a positional port gets the new number in its place. Only
// the port argument is added: the command text is never re-read or re-quoted, so nothing from a
// project file ends up in the shell text.
[[nodiscard]] std::string inject_port_into_npm_command(const std::filesystem::path& folder,
                                                       std::string_view command,
                                                       std::uint16_t port);
[[nodiscard]] std::string inject_port_into_script_body(std::string_view body, std::uint16_t port);

[[nodiscard]] bool is_next_dev_command(const std::filesystem::path& folder,
                                       std::string_view command);
[[nodiscard]] bool script_mentions_next(std::string_view text);
[[nodiscard]] bool script_mentions_opennext(std::string_view text);

// What the page shows about a project's port.
struct PortControlInfo {
    bool can_apply = false;
    std::optional<std::uint16_t> native_port;
    std::optional<std::string> reason;  // none exactly when `can_apply`
    bool operator==(const PortControlInfo&) const = default;
};

// {"canApply": ..., "nativePort": ..., "reason": ...}
[[nodiscard]] util::Json to_json(const PortControlInfo& info);

[[nodiscard]] PortControlInfo inspect_port_control(const std::filesystem::path& folder,
                                                   std::string_view dev_command,
                                                   std::string_view start_command);

// ---------------------------------------------------------------------------------------------
// Ports of apps (callers hold the loaded configuration inside one load-change-save)

// The lowest port of the registry's range that no app (but the one left out) holds and that is
// not reserved. Never 0; none when the range is empty or every port of it is taken.
[[nodiscard]] std::optional<std::uint16_t> allocate_unique_port(
    const std::vector<config::AppEntry>& apps, std::optional<std::string_view> leave_out,
    const config::PortRegistry& registry);

// The error text for a command that must assign a port when none is free.
[[nodiscard]] std::string no_free_port_text(const config::PortRegistry& registry);

// Settles `app.port`: a port the launcher cannot change; else (Auto off) the native port (which
// counts a positional port) or no managed port; else (Auto on) the lowest free port when the app
// needs one and has none. A full range leaves an Auto app without a port.
void ensure_app_port(config::AppEntry& app, const std::vector<config::AppEntry>& apps,
                     const config::PortRegistry& registry);

// Sets `app.autoPort`; switching it on drops a hand-set port; then settles the port.
void apply_app_auto_port(config::AppEntry& app, const std::vector<config::AppEntry>& apps,
                         const config::PortRegistry& registry, bool enabled);

// ---------------------------------------------------------------------------------------------
// Install and production start commands

// The command that installs missing dependencies, or none when nothing needs installing.
[[nodiscard]] std::optional<std::string> resolve_install_command(
    const std::filesystem::path& folder);

// The file a virtual-environment install keeps in the `.venv` it makes until it has succeeded.
inline constexpr std::string_view kVenvInstallMark = ".orvel-install-incomplete";

// A `venv` folder, or a `.venv` folder that holds no mark of an unfinished install.
[[nodiscard]] bool has_installed_python_venv(const std::filesystem::path& folder);
// Whether the install command makes the project's `.venv` (the install of a pyproject or
// requirements project without uv, poetry or pipenv).
[[nodiscard]] bool install_makes_venv(std::string_view command);
// Around such an install: the mark goes into `.venv` before it runs, and only its success
// removes it. Both are best effort; neither ever fails the install.
void begin_venv_install(const std::filesystem::path& folder);
void end_venv_install(const std::filesystem::path& folder);

// The command that serves the production build, with the port written in when one is given.
[[nodiscard]] std::string resolve_prod_start_command(const std::filesystem::path& folder,
                                                     std::string_view start_command,
                                                     std::optional<std::uint16_t> port);

}  // namespace project
