// The commands the supervisor runs around an app: the dependency install before a start or build,
// and the command that serves a production build.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "project/project.h"
#include "project/project_files.h"

namespace project {
namespace {

namespace fs = std::filesystem;

// The lock file of a workspace member lies at its workspace root.
std::string node_install_command(const fs::path& folder, const std::optional<fs::path>& root) {
    auto locked = [&](const char* name) {
        return files::is_file(folder / name) || (root && files::is_file(*root / name));
    };
    switch (detect_package_manager(folder)) {
        case PackageManager::Npm:
            return locked("package-lock.json") ? "npm ci" : "npm install";
        case PackageManager::Pnpm:
            return locked("pnpm-lock.yaml") ? "pnpm install --frozen-lockfile" : "pnpm install";
        case PackageManager::Yarn:
            return locked("yarn.lock") ? "yarn install --immutable" : "yarn install";
        case PackageManager::Bun:
            return "bun install";
    }
    return "npm install";
}

// npm, pnpm, yarn and bun create no node_modules for a manifest that declares nothing to install,
// so its absence says nothing there. An unreadable manifest counts as declaring dependencies.
bool declares_node_dependencies(const fs::path& folder) {
    auto manifest = files::read_json(folder / "package.json");
    if (!manifest || !manifest->is_object()) return true;
    static constexpr std::array<std::string_view, 7> kFields{
        "dependencies",     "devDependencies",    "optionalDependencies",
        "peerDependencies", "bundleDependencies", "bundledDependencies",
        "workspaces"};
    for (std::string_view field : kFields) {
        auto it = manifest->find(field);
        if (it == manifest->end() || it->is_null()) continue;
        // An empty object or list declares nothing; any other value is left to the installer.
        if ((it->is_object() || it->is_array()) && it->empty()) continue;
        if (it->is_boolean() && !it->get<bool>()) continue;
        return true;
    }
    return false;
}

bool declares_workspace(const fs::path& root) {
    if (files::is_file(root / "pnpm-workspace.yaml")) return true;
    auto manifest = files::read_json(root / "package.json");
    return manifest && manifest->is_object() && manifest->contains("workspaces");
}

constexpr std::string_view kVenvInstallPrefix = "python3 -m venv .venv && ";

std::optional<std::string> python_install_command(const fs::path& folder) {
    if (files::is_file(folder / "uv.lock")) return "uv sync";
    if (files::is_file(folder / "poetry.lock")) return "poetry install";
    if (files::is_file(folder / "Pipfile")) return "pipenv install";
    if (files::is_file(folder / "pyproject.toml"))
        return fmt::format("{}. .venv/bin/activate && pip install -e .", kVenvInstallPrefix);
    if (files::is_file(folder / "requirements.txt"))
        return fmt::format("{}. .venv/bin/activate && pip install -r requirements.txt",
                           kVenvInstallPrefix);
    return std::nullopt;
}

fs::path venv_install_mark(const fs::path& folder) {
    return folder / ".venv" / std::string(kVenvInstallMark);
}

}  // namespace

std::optional<std::string> resolve_install_command(const fs::path& folder) {
    if (files::is_file(folder / "package.json") && !files::is_dir(folder / "node_modules") &&
        declares_node_dependencies(folder)) {
        const auto root = workspace_root(folder);
        // A workspace's install serves its members; one hoisted into the root's node_modules
        // leaves a member without a folder of its own. A lock file above a package that no
        // workspace declares says nothing of its dependencies.
        if (!root || !declares_workspace(*root) || !files::is_dir(*root / "node_modules"))
            return node_install_command(folder, root);
    }
    if (is_python_project(folder) && !has_installed_python_venv(folder))
        return python_install_command(folder);
    return std::nullopt;
}

bool has_installed_python_venv(const fs::path& folder) {
    if (files::is_dir(folder / "venv")) return true;
    std::error_code ec;
    return files::is_dir(folder / ".venv") &&
           !fs::exists(fs::symlink_status(venv_install_mark(folder), ec));
}

bool install_makes_venv(std::string_view command) {
    return command.starts_with(kVenvInstallPrefix);
}

void begin_venv_install(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder / ".venv", ec);
    if (ec) return;
    // The mark is written before the install runs, so that an install that fails, is stopped or
    // dies with the program leaves a .venv that does not count as installed. A new file only,
    // never through a link: the folder is the project's.
    int fd = ::open(venv_install_mark(folder).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    constexpr std::string_view kText =
        "The dependency install into this environment has not finished; the next start of the "
        "app installs again.\n";
    (void)!::write(fd, kText.data(), kText.size());
    ::close(fd);
}

void end_venv_install(const fs::path& folder) {
    std::error_code ec;
    fs::remove(venv_install_mark(folder), ec);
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
    if (parse_npm_run_command(command) || console_script_entry(folder, command))
        return inject_port_into_npm_command(folder, command, *port);
    return inject_port_into_script_body(command, *port);
}

}  // namespace project
