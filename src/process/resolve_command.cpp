#include "process/resolve_command.h"

#include "project/project.h"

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
    if (mode == ProcessMode::Prod)
        return project::resolve_prod_start_command(app.subfolder, app.start_command, app.port);
    if (!app.port) return app.dev_command;
    return project::inject_port_into_npm_command(app.subfolder, app.dev_command, *app.port);
}

}  // namespace process
