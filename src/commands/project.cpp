// Rows of the project-inspection area: scripts, script recommendations and port control.
#include "project/project.h"
#include "commands/table.h"
#include "config/store.h"

namespace commands {

void register_project_commands(CommandTable& table) {
    table.add("detect_scripts", Runs::OffMain, [](const Call& c) -> Answer {
        return project::to_json(project::detect_project_scripts(c.text("projectPath")));
    });
    table.add("list_script_recommendations_cmd", Runs::OffMain, [](const Call& c) -> Answer {
        return project::to_json(project::list_script_recommendations(c.text("projectPath")));
    });
    table.add("inspect_project_port", Runs::OffMain, [](const Call& c) -> Answer {
        auto folder = c.text("projectPath");
        auto dev = c.text("devCommand");
        auto start = c.text("startCommand");
        return project::to_json(project::inspect_port_control(folder, dev, start));
    });
    table.add("inspect_app_ports", Runs::OffMain, [](const Call&) -> Answer {
        const auto config = config::load_config();
        // A later app with the same id replaces the earlier one's entry.
        util::Json out = util::Json::object();
        for (const auto& app : config.apps) {
            out[app.id] = project::to_json(
                project::inspect_port_control(app.subfolder, app.dev_command, app.start_command));
        }
        return out;
    });
}

}  // namespace commands
