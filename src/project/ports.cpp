// Ports of commands and apps: reading the port a command or its package script sets, the port a
// project's server uses by itself, writing a managed port into a command, and settling the port
// of an app from the managed range.
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "project/dev_server_rules.h"
#include "project/project.h"
#include "project/project_files.h"
#include "util/text.h"

namespace project {
namespace {

namespace fs = std::filesystem;
using project::detect_dev_server_kind;
using project::DevServerKind;
using project::rule_for;

constexpr std::string_view kReasonNoCommand = "No dev or start command to attach a port to.";
constexpr std::string_view kReasonSetsPort =
    "This project's command already sets a port, so the launcher cannot change it.";
constexpr std::string_view kReasonNoPortArg =
    "This server does not accept a port from the launcher (for example Tauri).";

std::string_view strip_leading_equals(std::string_view text) {
    while (text.starts_with('=')) text.remove_prefix(1);
    return text;
}

// The string script of package.json that a run form names.
std::optional<std::string> package_script(const fs::path& folder, const RunForm& form) {
    auto manifest = files::read_json(folder / "package.json");
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto scripts = manifest->find("scripts");
    if (scripts == manifest->end() || !scripts->is_object()) return std::nullopt;
    auto script = scripts->find(form.script);
    if (script == scripts->end() || !script->is_string()) return std::nullopt;
    return script->get<std::string>();
}

// A port the launcher cannot write over: a flag or a PORT= word.
std::optional<std::uint16_t> flag_or_env(std::string_view text) {
    if (auto port = parse_port_flag(text)) return port;
    return parse_port_env(text);
}

// Any port the text sets: a flag, a PORT= word, or the positional argument of a server that
// takes its port that way (which the port writer replaces in a command of the app's own).
std::optional<std::uint16_t> text_port(std::string_view text) {
    if (auto port = flag_or_env(text)) return port;
    if (auto span = positional_port(text)) return span->port;
    return std::nullopt;
}

// The port a command sets in a way the launcher cannot change: its own flag or PORT= word, or
// any port of the package script it runs, which lives in the project's files.
std::optional<std::uint16_t> fixed_command_port(const fs::path& folder, std::string_view command) {
    if (auto port = flag_or_env(command)) return port;
    auto form = parse_npm_run_command(command);
    if (!form) return std::nullopt;
    auto script = package_script(folder, *form);
    if (!script) return std::nullopt;
    return text_port(*script);
}

bool blank(std::string_view text) {
    return util::trim(text).empty();
}

// The port of the serve options of an Angular workspace's first project that names one.
std::optional<std::uint16_t> angular_serve_port(const fs::path& folder) {
    auto workspace = files::read_json(folder / "angular.json");
    if (!workspace || !workspace->is_object()) return std::nullopt;
    auto projects = workspace->find("projects");
    if (projects == workspace->end() || !projects->is_object()) return std::nullopt;
    for (const auto& [name, project] : projects->items()) {
        for (const char* targets : {"architect", "targets"}) {
            const nlohmann::json::json_pointer pointer(std::string("/") + targets +
                                                       "/serve/options/port");
            if (!project.is_object() || !project.contains(pointer)) continue;
            const auto& port = project.at(pointer);
            if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535)
                return static_cast<std::uint16_t>(port.get<std::uint64_t>());
        }
    }
    return std::nullopt;
}

// Ports of a Tauri project's development URL, from its configuration files in order.
std::optional<std::uint16_t> tauri_dev_url_port(const fs::path& folder) {
    for (const fs::path& file :
         {folder / "src-tauri" / "tauri.conf.json", folder / "tauri.conf.json"}) {
        auto conf = files::read_json(file);
        if (!conf || !conf->is_object()) continue;
        auto build = conf->find("build");
        if (build == conf->end() || !build->is_object()) continue;
        auto url = build->find("devUrl");
        if (url == build->end() || !url->is_string()) continue;
        if (auto port = port_of_dev_url(url->get_ref<const std::string&>())) return port;
    }
    return std::nullopt;
}

// Kinds whose project configuration can name the port their server uses by itself; it counts
// before the kind's default.
struct ConfiguredPort {
    DevServerKind kind;
    std::optional<std::uint16_t> (*read)(const fs::path& folder);
};
constexpr std::array<ConfiguredPort, 2> kConfiguredPorts{{
    {DevServerKind::Tauri, tauri_dev_url_port},
    {DevServerKind::Angular, angular_serve_port},
}};

}  // namespace

std::optional<RunForm> parse_npm_run_command(std::string_view command) {
    std::string_view text = util::trim(command);
    static constexpr std::array<std::string_view, 4> kRunPrefixes{"npm run ", "pnpm run ",
                                                                  "yarn run ", "bun run "};
    static constexpr std::array<std::string_view, 2> kShortPrefixes{"pnpm ", "yarn "};
    std::optional<std::string_view> rest;
    for (std::string_view prefix : kRunPrefixes) {
        if (text.starts_with(prefix)) {
            rest = text.substr(prefix.size());
            break;
        }
    }
    if (!rest) {
        for (std::string_view prefix : kShortPrefixes) {
            if (text.starts_with(prefix)) {
                rest = text.substr(prefix.size());
                break;
            }
        }
    }
    if (!rest) return std::nullopt;
    for (std::size_t i = 0; i < rest->size(); ++i) {
        if (std::size_t n = files::space_length_at(*rest, i); n > 0) {
            return RunForm{std::string(rest->substr(0, i)),
                           std::string(util::trim(rest->substr(i + n)))};
        }
    }
    return RunForm{std::string(*rest), ""};
}

std::string resolve_npm_script_body(const fs::path& folder, std::string_view command) {
    auto form = parse_npm_run_command(command);
    if (!form) return console_script_entry(folder, command).value_or(std::string(command));
    auto script = package_script(folder, *form);
    if (!script) return std::string(command);
    if (!form->args.empty()) {
        *script += ' ';
        *script += form->args;
    }
    return std::move(*script);
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_port_flag(std::string_view text) {
    const auto words = split_words(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::optional<std::uint16_t> port;
        if (word == "-p" || word == "--port") {
            // A flag without a usable value lets the next word be looked at in its own right.
            if (i + 1 < words.size()) port = parse_port_number(strip_leading_equals(words[i + 1]));
        } else if (word.starts_with("-p")) {
            port = parse_port_number(strip_leading_equals(word.substr(2)));
        } else if (word.starts_with("--port=")) {
            port = parse_port_number(word.substr(7));
        } else if (word.starts_with("--port")) {
            port = parse_port_number(word.substr(6));
        }
        if (port) return port;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port_env(std::string_view text) {
    for (std::string_view word : split_words(text)) {
        if (word.starts_with("PORT=") || word.starts_with("port=")) {
            if (auto port = parse_port_number(word.substr(5))) return port;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> declared_command_port(const fs::path& folder,
                                                   std::string_view command) {
    if (auto port = text_port(command)) return port;
    auto form = parse_npm_run_command(command);
    if (!form) return std::nullopt;
    // The script alone: the run form's arguments were part of the command just read.
    auto script = package_script(folder, *form);
    if (!script) return std::nullopt;
    return text_port(*script);
}

std::optional<std::uint16_t> port_to_write(const config::AppEntry& app, std::string_view command) {
    // With Auto off the launcher does not control the port: a port the user wrote stands, also
    // one the writer would replace in a command of the launcher's own proposing.
    if (!app.auto_port && declared_command_port(app.subfolder, command)) return std::nullopt;
    return app.port;
}

std::optional<std::uint16_t> resolve_port(const config::AppEntry& app, std::string_view command) {
    if (auto port = port_to_write(app, command)) return port;
    return declared_command_port(app.subfolder, command);
}

bool command_specifies_port(const fs::path& folder, std::string_view command) {
    if (parse_port_flag(command)) return true;
    const std::string body = resolve_npm_script_body(folder, command);
    if (flag_or_env(body)) return true;
    // A positional port is written over in the command itself, never inside a package script.
    return parse_npm_run_command(command) && positional_port(body);
}

std::optional<std::uint16_t> port_of_dev_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.starts_with('[')) {
        std::string_view inner = authority.substr(1);
        auto split = inner.find("]:");
        if (split == std::string_view::npos) return std::nullopt;
        std::string_view second = inner.substr(split + 2);
        return parse_port_number(second.substr(0, second.find("]:")));
    }
    auto colon = authority.rfind(':');
    return parse_port_number(colon == std::string_view::npos ? authority
                                                             : authority.substr(colon + 1));
}

std::optional<std::uint16_t> detect_native_port(const fs::path& folder,
                                                std::string_view dev_command,
                                                std::string_view start_command) {
    const std::array<std::string_view, 2> commands{dev_command, start_command};
    std::array<std::string, 2> bodies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        bodies[i] = resolve_npm_script_body(folder, commands[i]);
        if (auto port = text_port(commands[i])) return port;
        if (auto port = text_port(bodies[i])) return port;
    }
    // Declared ports of both commands come before any server's own port.
    for (const auto& body : bodies) {
        const DevServerKind kind = detect_dev_server_kind(body);
        for (const auto& configured : kConfiguredPorts) {
            if (configured.kind != kind) continue;
            if (auto port = configured.read(folder)) return port;
        }
        if (auto port = rule_for(kind).default_port) return port;
    }
    return std::nullopt;
}

bool needs_managed_port(const fs::path& folder, std::string_view command) {
    if (command_specifies_port(folder, command)) return false;
    return rule_for(detect_dev_server_kind(resolve_npm_script_body(folder, command))).accepts_port;
}

std::string inject_port_into_npm_command(const fs::path& folder, std::string_view command,
                                         std::uint16_t port) {
    if (command_specifies_port(folder, command)) return std::string(command);
    const std::string body = resolve_npm_script_body(folder, command);
    if (!parse_npm_run_command(command) && !console_script_entry(folder, command))
        return inject_port_into_script_body(body, port);
    // The script's text only picks the server kind; what is added is built from fixed templates
    // and the port number, never from the project's files.
    const DevServerKind kind = detect_dev_server_kind(body);
    if (rule_for(kind).port_via_env) return fmt::format("PORT={} {}", port, command);
    const std::string args = project::port_args_for_kind(kind, port);
    if (args.empty()) return std::string(command);
    // npm hands arguments to the script only after "--"; pnpm, yarn and bun pass them on as given.
    if (util::trim(command).starts_with("npm run ")) return fmt::format("{} -- {}", command, args);
    return fmt::format("{} {}", command, args);
}

std::string inject_port_into_script_body(std::string_view body, std::uint16_t port) {
    if (flag_or_env(body)) return std::string(body);
    // The port of a positional argument is replaced; an address written with it stays.
    if (auto span = positional_port(body)) {
        std::string out(body);
        out.replace(span->at, span->length, std::to_string(port));
        return out;
    }
    const DevServerKind kind = detect_dev_server_kind(body);
    if (rule_for(kind).port_via_env) return fmt::format("PORT={} {}", port, body);
    return fmt::format("{} {}", body, project::port_args_for_kind(kind, port));
}

bool is_next_dev_command(const fs::path& folder, std::string_view command) {
    return files::contains(unicode_lowercase(resolve_npm_script_body(folder, command)), "next dev");
}

bool script_mentions_next(std::string_view text) {
    const std::string lower = unicode_lowercase(text);
    return files::contains(lower, "next dev") || files::contains(lower, "next build") ||
           files::contains(lower, "next start");
}

bool script_mentions_opennext(std::string_view text) {
    const std::string lower = unicode_lowercase(text);
    return files::contains(lower, "opennext") || files::contains(lower, "open-next");
}

PortControlInfo inspect_port_control(const fs::path& folder, std::string_view dev_command,
                                     std::string_view start_command) {
    PortControlInfo info;
    info.native_port = detect_native_port(folder, dev_command, start_command);
    bool any = false;
    for (std::string_view command : {dev_command, start_command}) {
        if (blank(command)) continue;
        any = true;
        if (command_specifies_port(folder, command)) {
            info.reason = std::string(kReasonSetsPort);
            break;
        }
        const DevServerKind kind = detect_dev_server_kind(resolve_npm_script_body(folder, command));
        if (!rule_for(kind).port_via_env && project::port_args_for_kind(kind, 1).empty()) {
            info.reason = std::string(kReasonNoPortArg);
            break;
        }
    }
    if (!any) info.reason = std::string(kReasonNoCommand);
    info.can_apply = !info.reason.has_value();
    return info;
}

util::Json to_json(const PortControlInfo& info) {
    util::Json out = util::Json::object();
    out["canApply"] = info.can_apply;
    out["nativePort"] = info.native_port ? util::Json(*info.native_port) : util::Json(nullptr);
    out["reason"] = info.reason ? util::Json(*info.reason) : util::Json(nullptr);
    return out;
}

std::optional<std::uint16_t> allocate_unique_port(const std::vector<config::AppEntry>& apps,
                                                  std::optional<std::string_view> leave_out,
                                                  const config::PortRegistry& registry) {
    std::unordered_set<std::uint16_t> used(registry.reserved.begin(), registry.reserved.end());
    for (const auto& app : apps) {
        if (!app.port) continue;
        if (leave_out && app.id == *leave_out) continue;
        used.insert(*app.port);
    }
    // Port 0 means "any port" to a server, never a port of its own.
    const std::uint32_t first = std::max<std::uint32_t>(registry.min, 1);
    for (std::uint32_t port = first; port <= registry.max; ++port) {
        if (!used.contains(static_cast<std::uint16_t>(port)))
            return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::string no_free_port_text(const config::PortRegistry& registry) {
    return fmt::format("No free port left in the managed range {}-{}", registry.min, registry.max);
}

void ensure_app_port(config::AppEntry& app, const std::vector<config::AppEntry>& apps,
                     const config::PortRegistry& registry) {
    const fs::path folder = app.subfolder;
    // A positional port the launcher writes over counts as the project's own port below.
    auto declared = fixed_command_port(folder, app.dev_command);
    if (!declared) declared = fixed_command_port(folder, app.start_command);
    if (declared) {
        app.port = declared;
        return;
    }
    if (!app.auto_port) {
        if (auto native = detect_native_port(folder, app.dev_command, app.start_command)) {
            app.port = native;
        } else if (app.port && *app.port >= registry.min && *app.port <= registry.max) {
            app.port.reset();
        }
        return;
    }
    if (!app.port && registry.enabled &&
        (needs_managed_port(folder, app.dev_command) ||
         needs_managed_port(folder, app.start_command))) {
        app.port = allocate_unique_port(apps, app.id, registry);
    }
}

void apply_app_auto_port(config::AppEntry& app, const std::vector<config::AppEntry>& apps,
                         const config::PortRegistry& registry, bool enabled) {
    app.auto_port = enabled;
    if (enabled && registry.enabled && !fixed_command_port(app.subfolder, app.dev_command) &&
        !fixed_command_port(app.subfolder, app.start_command)) {
        app.port.reset();
    }
    ensure_app_port(app, apps, registry);
}

}  // namespace project
