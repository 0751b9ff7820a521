/*
 * Settles the inputs of a start before anything runs. One function updates the stored config and
 * reads the app back from the saved result; the other only chooses a text and changes nothing.
 */
#include "process/start_request.h"

#include <algorithm>

#include "config/store.h"
#include "project/project.h"
#include "util/text.h"
#include "util/try.h"

namespace process {

std::expected<config::AppEntry, std::string> settle_app_port(std::string_view app_id) {
    auto saved = TRY(config::update_config([&](config::LauncherConfig& config) {
        // An unknown id changes nothing here; the lookup after the save reports it.
        if (auto* entry = config.find_app(app_id)) {
            auto apps = config.apps;
            auto registry = config.port_registry;
            project::ensure_app_port(*entry, apps, registry);
        }
    }));
    return config::app_or_error(saved, app_id);
}

std::expected<std::string, std::string> custom_command_text(
    const config::AppEntry& app, std::string_view custom_id,
    const std::optional<std::string>& command) {
    // Blanks only decide whether the text counts; it is returned untrimmed.
    if (command && !util::trim(*command).empty()) return *command;
    auto it = std::find_if(app.custom_commands.begin(), app.custom_commands.end(),
                           [&](const config::CustomCommand& c) { return c.id == custom_id; });
    if (it == app.custom_commands.end())
        return std::unexpected(std::string("Custom command not found"));
    return it->command;
}

}  // namespace process
