// Rows of the process area: start, stop, restart, build, custom commands and a terminal window.
#include "commands/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app_handle.h"
#include "app_state.h"
#include "config/store.h"
#include "project.h"
#include "util/fs.h"
#include "util/spawn.h"
#include "util/text.h"

namespace commands::process {
namespace {

using ::process::ProcessMode;

const config::AppEntry* find(const config::LauncherConfig& config, const std::string& id) {
    return config.find_app(id);
}

std::expected<ProcessMode, std::string> mode_of(const std::string& text) {
    if (auto mode = ::process::parse_mode(text)) return *mode;
    return std::unexpected("Invalid mode");
}

// An executable of that name on PATH.
std::optional<std::string> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto end = rest.find(':');
        auto dir = rest.substr(0, end);
        if (!dir.empty()) {
            auto candidate = (std::filesystem::path(dir) / name).string();
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

Answer process_start(AppHandle& app, AppState& state, const std::string& app_id,
                     const std::string& mode) {
    auto saved = ::process::update_config([&](config::LauncherConfig& config) {
        if (auto* entry = config.find_app(app_id)) {
            auto apps = config.apps;
            auto registry = config.port_registry;
            project::ensure_app_port(*entry, apps, registry);
        }
    });
    if (!saved) return std::unexpected(saved.error());
    const auto* entry = find(*saved, app_id);
    if (!entry) return std::unexpected("App not found");
    auto parsed = mode_of(mode);
    if (!parsed) return std::unexpected(parsed.error());
    auto command = ::process::resolve_command(*entry, *parsed);
    return ::process::to_json(state.process_manager->spawn_start(*entry, *parsed, command, app));
}

Answer process_stop(AppState& state, const std::string& app_id, const std::string& mode) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    auto parsed = mode_of(mode);
    if (!parsed) return std::unexpected(parsed.error());
    state.process_manager->stop(*entry, *parsed, ::process::resolve_command(*entry, *parsed));
    return nothing();
}

Answer process_restart(AppHandle& app, AppState& state, const std::string& app_id,
                       const std::string& mode) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    auto parsed = mode_of(mode);
    if (!parsed) return std::unexpected(parsed.error());
    auto command = ::process::resolve_command(*entry, *parsed);
    return ::process::to_json(state.process_manager->spawn_restart(*entry, *parsed, command, app));
}

Answer process_build(AppHandle& app, AppState& state, const std::string& app_id) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    if (!entry->build_enabled) return std::unexpected("Build command is disabled for this app");
    if (auto started = state.process_manager->spawn_build(*entry, app); !started)
        return std::unexpected(started.error());
    return nothing();
}

Answer process_run_custom(AppHandle& app, AppState& state, const std::string& app_id,
                          const std::string& custom_id, const std::optional<std::string>& command) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    std::string to_run;
    if (command && !util::trim(*command).empty()) {
        to_run = *command;
    } else {
        auto it = std::find_if(entry->custom_commands.begin(), entry->custom_commands.end(),
                               [&](const config::CustomCommand& c) { return c.id == custom_id; });
        if (it == entry->custom_commands.end()) return std::unexpected("Custom command not found");
        to_run = it->command;
    }
    if (auto started = state.process_manager->spawn_custom_command(*entry, custom_id, to_run, app);
        !started)
        return std::unexpected(started.error());
    return nothing();
}

Answer process_stop_custom(AppState& state, const std::string& app_id,
                           const std::string& custom_id) {
    state.process_manager->stop_custom_command(app_id, custom_id);
    return nothing();
}

std::optional<TerminalChoice> find_terminal(const std::string& folder) {
    struct Known {
        const char* name;
        std::vector<std::string> args;
    };
    const Known known[] = {
        {"x-terminal-emulator", {}},
        {"gnome-terminal", {"--working-directory=" + folder}},
        {"konsole", {"--workdir", folder}},
        {"xfce4-terminal", {"--working-directory=" + folder}},
        {"kitty", {"--directory", folder}},
        {"alacritty", {"--working-directory", folder}},
        {"xterm", {}},
    };
    for (const auto& k : known) {
        if (auto path = on_path(k.name)) return TerminalChoice{*path, k.args};
    }
    return std::nullopt;
}

Answer open_terminal(const std::string& app_id) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    auto folder = entry->cursor_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(fmt::format("Directory not found: {}", folder));
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return std::unexpected(fmt::format("Invalid path: {}", util::os_error_text(ec)));
    auto terminal = find_terminal(canonical.string());
    if (!terminal) return std::unexpected("Failed to open Terminal: no terminal program found");
    util::SpawnOptions options;
    options.program = terminal->program;
    options.args = terminal->args;
    options.cwd = canonical;
    options.out = util::Stdio::Null;
    options.err = util::Stdio::Null;
    auto child = util::spawn(options);
    if (!child) return std::unexpected(fmt::format("Failed to open Terminal: {}", child.error()));
    // The terminal lives on its own; it is reaped whenever it ends.
    util::reap_in_background(std::move(*child));
    return nothing();
}

void autostart_apps(AppHandle& app, const std::shared_ptr<::process::ProcessManager>& manager) {
    auto wanted = [](const config::AppEntry& a) {
        return a.auto_start_dev || a.auto_start_prod || a.session_running_dev ||
               a.session_running_prod;
    };
    auto saved = ::process::update_config([&](config::LauncherConfig& config) {
        const auto registry = config.port_registry;
        for (auto& entry : config.apps) {
            if (!wanted(entry)) continue;
            auto apps = config.apps;
            project::ensure_app_port(entry, apps, registry);
        }
    });
    config::LauncherConfig config;
    if (saved) {
        config = std::move(*saved);
    } else {
        std::fprintf(stderr, "autostart config save failed: %s\n", saved.error().c_str());
        config = config::load_config();
    }
    for (const auto& entry : config.apps) {
        std::vector<ProcessMode> modes;
        if (entry.dev_enabled && (entry.auto_start_dev || entry.session_running_dev))
            modes.push_back(ProcessMode::Dev);
        if (entry.start_enabled && (entry.auto_start_prod || entry.session_running_prod))
            modes.push_back(ProcessMode::Prod);
        for (auto mode : modes)
            (void)manager->spawn_start(entry, mode, ::process::resolve_command(entry, mode), app);
    }
}

}  // namespace commands::process

namespace commands {

void register_process_commands(CommandTable& table) {
    namespace p = commands::process;
    table.add("process_start", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        return p::process_start(c.app(), c.state(), id, mode);
    });
    table.add("process_stop", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        return p::process_stop(c.state(), id, mode);
    });
    table.add("process_restart", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        return p::process_restart(c.app(), c.state(), id, mode);
    });
    table.add("process_build", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        return p::process_build(c.app(), c.state(), id);
    });
    table.add("process_run_custom", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto custom = c.text("customId");
        auto command = c.optional_text("command");
        return p::process_run_custom(c.app(), c.state(), id, custom, command);
    });
    table.add("process_stop_custom", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto custom = c.text("customId");
        return p::process_stop_custom(c.state(), id, custom);
    });
    table.add("open_terminal",
              [](const Call& c) -> Answer { return p::open_terminal(c.text("appId")); });
}

}  // namespace commands
