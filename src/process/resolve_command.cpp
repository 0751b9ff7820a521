/*
 * Turns an app's stored settings and a mode into the command text to run. resolve_command has no
 * error to return and hands a blank command back unchanged; require_mode_command is what turns
 * that same blank into a message for the user.
 */
#include "process/resolve_command.h"

#include "project/project.h"
#include "util/text.h"

namespace process {

std::string_view mode_name(ProcessMode mode) {
    return mode == ProcessMode::Dev ? "dev" : "prod";
}

std::optional<ProcessMode> parse_mode(std::string_view text) {
    if (text == "dev") return ProcessMode::Dev;
    if (text == "prod") return ProcessMode::Prod;
    return std::nullopt;
}

std::expected<ProcessMode, std::string> mode_or_error(std::string_view text) {
    if (auto mode = parse_mode(text)) return *mode;
    return std::unexpected(std::string("Invalid mode"));
}

std::string resolve_command(const config::AppEntry& app, ProcessMode mode) {
    const std::string& command = mode == ProcessMode::Dev ? app.dev_command : app.start_command;
    // A blank command is no command (see require_mode_command): nothing to write a port into.
    if (util::trim(command).empty()) return command;
    const auto port = project::port_to_write(app, command);
    // The production helper gets the port as it is, set or not. The dev path below has to test it
    // first, because it dereferences it.
    if (mode == ProcessMode::Prod)
        return project::resolve_prod_start_command(app.subfolder, command, port);
    if (!port) return command;
    return project::inject_port_into_npm_command(app.subfolder, command, *port);
}

std::expected<void, std::string> require_mode_command(const config::AppEntry& app,
                                                      ProcessMode mode) {
    const auto& command = mode == ProcessMode::Dev ? app.dev_command : app.start_command;
    // Trimming serves the test only: "  " is refused, while " npm run dev " passes and the stored
    // text keeps its spaces.
    if (!util::trim(command).empty()) return {};
    return std::unexpected(mode == ProcessMode::Dev
                               ? "No dev command is set. Set the dev command in the app's settings."
                               : "No prod command is set. Set the start command in the app's "
                                 "settings.");
}

bool has_build_step(const config::AppEntry& app) {
    return !util::trim(app.build_command).empty();
}

}  // namespace process
