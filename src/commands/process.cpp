// Rows of the process area: start, stop, restart, build, custom commands and a terminal window.
#include "commands/process.h"

#include "seam/app_handle.h"
#include "backend/app_state.h"
#include "config/store.h"
#include "project/project.h"
#include "process/terminal.h"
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

}  // namespace

Answer process_start(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
                     const std::string& mode) {
    auto saved = ::config::update_config([&](config::LauncherConfig& config) {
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

Answer process_stop(backend::AppState& state, const std::string& app_id, const std::string& mode) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    auto parsed = mode_of(mode);
    if (!parsed) return std::unexpected(parsed.error());
    state.process_manager->stop(*entry, *parsed, ::process::resolve_command(*entry, *parsed));
    return nothing();
}

Answer process_restart(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
                       const std::string& mode) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    auto parsed = mode_of(mode);
    if (!parsed) return std::unexpected(parsed.error());
    auto command = ::process::resolve_command(*entry, *parsed);
    return ::process::to_json(state.process_manager->spawn_restart(*entry, *parsed, command, app));
}

Answer process_build(seam::AppHandle& app, backend::AppState& state, const std::string& app_id) {
    auto config = config::load_config();
    const auto* entry = find(config, app_id);
    if (!entry) return std::unexpected("App not found");
    if (!entry->build_enabled) return std::unexpected("Build command is disabled for this app");
    if (auto started = state.process_manager->spawn_build(*entry, app); !started)
        return std::unexpected(started.error());
    return nothing();
}

Answer process_run_custom(seam::AppHandle& app, backend::AppState& state, const std::string& app_id,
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

Answer process_stop_custom(backend::AppState& state, const std::string& app_id,
                           const std::string& custom_id) {
    state.process_manager->stop_custom_command(app_id, custom_id);
    return nothing();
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
    table.add("open_terminal", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto config = config::load_config();
        const auto* entry = config.find_app(id);
        if (!entry) return std::unexpected("App not found");
        if (auto opened = ::process::open_terminal(*entry); !opened)
            return std::unexpected(opened.error());
        return nothing();
    });
}

}  // namespace commands
