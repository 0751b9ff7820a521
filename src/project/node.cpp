// Node projects: the package manager, the dev/build/start scripts of package.json, the Next.js
// static-export test and the list of scripts offered to the page.
#include <algorithm>
#include <array>

#include "project/dev_server_rules.h"
#include "project/project.h"
#include "project/project_files.h"
#include "util/fs.h"
#include "util/text.h"

namespace project {
namespace {

namespace fs = std::filesystem;
using files::contains;

// package.json's "scripts" member when it is an object. nlohmann::json keeps object members in
// ascending byte order of their names, the order the rules visit scripts in.
std::optional<nlohmann::json> scripts_object(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto it = manifest.find("scripts");
    if (it == manifest.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::optional<nlohmann::json> scripts_object(const fs::path& folder) {
    auto manifest = files::read_json(folder / "package.json");
    if (!manifest) return std::nullopt;
    return scripts_object(*manifest);
}

// "packageManager" of a manifest, when it names a manager with its version ("pnpm@9.1.0").
std::optional<PackageManager> declared_manager(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto it = manifest.find("packageManager");
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (value.starts_with("pnpm@")) return PackageManager::Pnpm;
    if (value.starts_with("yarn@")) return PackageManager::Yarn;
    if (value.starts_with("bun@")) return PackageManager::Bun;
    if (value.starts_with("npm@")) return PackageManager::Npm;
    return std::nullopt;
}

// The manager whose lock file the folder holds; npm's own lock file counts too, so that a
// package with one never takes another manager from a workspace above it.
std::optional<PackageManager> locked_manager(const fs::path& folder) {
    if (files::is_file(folder / "pnpm-lock.yaml")) return PackageManager::Pnpm;
    if (files::is_file(folder / "yarn.lock")) return PackageManager::Yarn;
    if (files::is_file(folder / "bun.lockb") || files::is_file(folder / "bun.lock"))
        return PackageManager::Bun;
    if (files::is_file(folder / "package-lock.json")) return PackageManager::Npm;
    return std::nullopt;
}

// A role no script is named for gets no command: a proposal never names a script the project
// lacks ("Missing script"). The page shows it as an empty field.
constexpr std::string_view kNoCommand = "";

// The script proposed for dev when no script is named for it: the one that runs a development
// server the launcher knows ("start" first, as Angular and Create React App name it), else
// "start" whatever it runs. Build scripts do not count.
std::optional<std::string> server_script(const nlohmann::json& scripts) {
    auto runs_server = [](const std::string& name, const nlohmann::json& body) {
        return body.is_string() && !contains(unicode_lowercase(name), "build") &&
               detect_dev_server_kind(body.get_ref<const std::string&>()) != DevServerKind::Generic;
    };
    const auto start = scripts.find("start");
    if (start != scripts.end() && runs_server("start", *start)) return "start";
    for (const auto& [name, body] : scripts.items()) {
        if (runs_server(name, body)) return name;
    }
    if (start != scripts.end()) return "start";
    return std::nullopt;
}

// A script name is the project's text: quoted where the shell would otherwise read it as more
// than one literal word, so a name can never add to what the command runs.
std::string run_command(std::string_view prefix, std::string_view script) {
    std::string out(prefix);
    out += ' ';
    out += shell_word(script);
    return out;
}

}  // namespace

ProjectScripts ProjectScripts::defaults() {
    return {{"npm run dev"}, {"npm run build"}, {"npm run start"}};
}

std::string_view run_prefix(PackageManager manager) {
    switch (manager) {
        case PackageManager::Npm:
            return "npm run";
        case PackageManager::Pnpm:
            return "pnpm run";
        case PackageManager::Yarn:
            return "yarn";
        case PackageManager::Bun:
            return "bun run";
    }
    return "npm run";
}

PackageManager detect_package_manager(const fs::path& folder) {
    if (auto manifest = files::read_json(folder / "package.json")) {
        if (auto named = declared_manager(*manifest)) return *named;
    }
    if (auto locked = locked_manager(folder)) return *locked;
    // A workspace member installs and runs through its workspace's manager: an npm install of
    // its own would make a second node_modules inside the workspace.
    if (auto root = workspace_root(folder)) {
        auto manifest = files::read_json(*root / "package.json");
        if (manifest) {
            if (auto named = declared_manager(*manifest)) return *named;
        }
        if (auto locked = locked_manager(*root)) return *locked;
        if (files::is_file(*root / "pnpm-workspace.yaml")) return PackageManager::Pnpm;
    }
    return PackageManager::Npm;
}

std::optional<fs::path> workspace_root(const fs::path& folder) {
    // A package with a lock file of its own is installed on its own.
    if (locked_manager(folder)) return std::nullopt;
    std::error_code ec;
    const fs::path start = fs::absolute(folder, ec).lexically_normal();
    if (ec) return std::nullopt;
    // Up to the home folder, never into it: a lock file left there by a stray install belongs
    // to no project.
    fs::path home = util::home_dir().value_or(fs::path()).lexically_normal();
    if (!home.has_filename()) home = home.parent_path();
    const bool under_home =
        !home.empty() &&
        std::mismatch(home.begin(), home.end(), start.begin(), start.end()).first == home.end();
    for (fs::path dir = start.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (under_home && dir.native().size() <= home.native().size()) break;
        if (locked_manager(dir) || files::is_file(dir / "pnpm-workspace.yaml")) return dir;
        if (auto manifest = files::read_json(dir / "package.json");
            manifest && manifest->is_object() && manifest->contains("workspaces"))
            return dir;
    }
    return std::nullopt;
}

ProjectScripts detect_project_scripts(const fs::path& folder) {
    if (!files::is_file(folder / "package.json")) return detect_python_project_scripts(folder);
    return detect_node_project_scripts(folder);
}

std::vector<std::string> dedupe(std::vector<std::string> list, std::string_view fallback) {
    std::vector<std::string> out;
    for (auto& entry : list) {
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    if (out.empty()) out.emplace_back(fallback);
    return out;
}

ProjectScripts detect_node_project_scripts(const fs::path& folder) {
    auto manifest = files::read_json(folder / "package.json");
    // Without a readable manifest nothing tells which scripts exist: the usual names stand.
    if (!manifest || !manifest->is_object()) return ProjectScripts::defaults();
    const nlohmann::json scripts = scripts_object(*manifest).value_or(nlohmann::json::object());
    const std::string_view p = run_prefix(detect_package_manager(folder));

    ProjectScripts out;
    for (const auto& [name, value] : scripts.items()) {
        const std::string command = run_command(p, name);
        const std::string lower = unicode_lowercase(name);
        if (contains(lower, "dev") || lower == "serve") out.dev.push_back(command);
        if (contains(lower, "build")) out.build.push_back(command);
        if (lower == "start" || lower == "prod" || lower == "preview") out.start.push_back(command);
    }

    out.start = dedupe(std::move(out.start), kNoCommand);
    if (nextjs_has_static_export(folder)) {
        // An exported site has no server of its own: serve the `out` folder instead.
        std::erase_if(out.start, [](const std::string& entry) {
            return entry.empty() || entry.ends_with(" start") || entry.ends_with(" preview");
        });
        bool serves = std::any_of(out.start.begin(), out.start.end(), [](const std::string& entry) {
            return contains(entry, "serve");
        });
        if (!serves) out.start.insert(out.start.begin(), "npx serve@latest out");
    }
    const auto server = server_script(scripts);
    out.dev = dedupe(std::move(out.dev), server ? run_command(p, *server) : kNoCommand);
    out.build = dedupe(std::move(out.build), kNoCommand);

    if (files::is_file(folder / "src-tauri" / "tauri.conf.json") &&
        scripts.contains("tauri:build")) {
        const std::string tauri_build = run_command(p, "tauri:build");
        std::erase_if(out.build, [&](const std::string& entry) {
            return entry == tauri_build || entry.ends_with(" build:mac");
        });
        out.build.insert(out.build.begin(), tauri_build);
    }
    return out;
}

bool nextjs_has_static_export(const fs::path& folder) {
    static constexpr std::array<std::string_view, 6> kExportForms{
        "output:'export'", "output:\"export\"", "output:`export`",
        "output:export,",  "output:export}",    "output:export;"};
    for (const char* name :
         {"next.config.js", "next.config.mjs", "next.config.ts", "next.config.cjs"}) {
        auto text = files::read_text(folder / name);
        if (!text) continue;
        std::string compact;
        compact.reserve(text->size());
        for (std::size_t i = 0; i < text->size();) {
            if (std::size_t n = files::space_length_at(*text, i); n > 0) {
                i += n;
            } else {
                compact += (*text)[i++];
            }
        }
        for (std::string_view form : kExportForms) {
            if (contains(compact, form)) return true;
        }
    }
    return false;
}

std::vector<ScriptRecommendation> list_script_recommendations(const fs::path& folder) {
    if (!files::is_file(folder / "package.json")) return {};
    auto scripts = scripts_object(folder);
    if (!scripts) return {};
    const std::string_view p = run_prefix(detect_package_manager(folder));

    struct Named {
        std::string lower;
        std::string name;
    };
    std::vector<Named> names;
    for (const auto& [name, value] : scripts->items())
        names.push_back({unicode_lowercase(name), name});
    // Already in byte order; the stable sort keeps "Build" before "build".
    std::stable_sort(names.begin(), names.end(),
                     [](const Named& a, const Named& b) { return a.lower < b.lower; });

    std::vector<ScriptRecommendation> out;
    out.reserve(names.size());
    for (auto& named : names) out.push_back({named.name, run_command(p, named.name)});
    return out;
}

util::Json to_json(const ProjectScripts& scripts) {
    util::Json out = util::Json::object();
    out["dev"] = scripts.dev;
    out["build"] = scripts.build;
    out["start"] = scripts.start;
    return out;
}

util::Json to_json(const ScriptRecommendation& recommendation) {
    util::Json out = util::Json::object();
    out["key"] = recommendation.key;
    out["command"] = recommendation.command;
    return out;
}

util::Json to_json(const std::vector<ScriptRecommendation>& recommendations) {
    util::Json out = util::Json::array();
    for (const auto& recommendation : recommendations) out.push_back(to_json(recommendation));
    return out;
}

}  // namespace project
