// The commands the supervisor runs around an app: the dependency install before a start or build,
// and the command that serves a production build.
#include <fmt/format.h>

#include "project/project.h"
#include "project/project_files.h"

namespace project {
namespace {

namespace fs = std::filesystem;

std::string node_install_command(const fs::path& folder) {
    switch (detect_package_manager(folder)) {
        case PackageManager::Npm:
            return files::is_file(folder / "package-lock.json") ? "npm ci" : "npm install";
        case PackageManager::Pnpm:
            return files::is_file(folder / "pnpm-lock.yaml") ? "pnpm install --frozen-lockfile"
                                                             : "pnpm install";
        case PackageManager::Yarn:
            return files::is_file(folder / "yarn.lock") ? "yarn install --immutable"
                                                        : "yarn install";
        case PackageManager::Bun:
            return "bun install";
    }
    return "npm install";
}

std::optional<std::string> python_install_command(const fs::path& folder) {
    if (files::is_file(folder / "uv.lock")) return "uv sync";
    if (files::is_file(folder / "poetry.lock")) return "poetry install";
    if (files::is_file(folder / "Pipfile")) return "pipenv install";
    if (files::is_file(folder / "pyproject.toml"))
        return "python3 -m venv .venv && . .venv/bin/activate && pip install -e .";
    if (files::is_file(folder / "requirements.txt"))
        return "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_install_command(const fs::path& folder) {
    if (files::is_file(folder / "package.json") && !files::is_dir(folder / "node_modules"))
        return node_install_command(folder);
    if (is_python_project(folder) && !has_python_venv(folder))
        return python_install_command(folder);
    return std::nullopt;
}

std::string resolve_prod_start_command(const fs::path& folder, std::string_view start_command,
                                       std::optional<std::uint16_t> port) {
    const std::string body = resolve_npm_script_body(folder, start_command);
    std::string command;
    // An exported Next.js site has no server of its own; `next start` would refuse to run it.
    if (nextjs_has_static_export(folder) && files::contains(body, "next start")) {
        command = "npx serve@latest out";
        if (auto declared = parse_port_flag(body)) command += fmt::format(" -l {}", *declared);
    } else {
        command = start_command;
    }
    if (!port) return command;
    if (parse_npm_run_command(command)) return inject_port_into_npm_command(folder, command, *port);
    return inject_port_into_script_body(command, *port);
}

}  // namespace project
