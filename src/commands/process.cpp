// Rows of the process area: start, stop, restart, build, custom commands and a terminal window.
#include "backend/app_state.h"
#include "commands/table.h"
#include "process/start_request.h"
#include "process/terminal.h"
#include "util/try.h"

namespace commands {

void register_process_commands(CommandTable& table) {
    table.add("process_start", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode_text = c.mode("mode");
        auto app = TRY(::process::settle_app_port(id));
        auto mode = TRY(mode_text);
        auto command = ::process::resolve_command(app, mode);
        return ::process::to_json(
            TRY(c.state().process_manager->spawn_start(app, mode, command, c.app())));
    });
    table.add("process_stop", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode_text = c.mode("mode");
        auto& manager = *c.state().process_manager;
        // The key alone names the run: it is killed before the configuration is read, a read
        // that can wait for a save in progress. A run whose app has left the configuration since
        // it started still ends, and that is the stop's answer.
        bool ended = mode_text && manager.end_tracked(id, *mode_text);
        auto found = c.app("appId");
        if (!found && ended) return nothing();
        auto app = TRY(found);
        auto mode = TRY(mode_text);
        manager.finish_stop(app, mode, ::process::resolve_command(app, mode), ended);
        return nothing();
    });
    table.add("process_restart", Runs::OffMain, [](const Call& c) -> Answer {
        auto found = c.app("appId");
        auto mode_text = c.mode("mode");
        auto app = TRY(found);
        auto mode = TRY(mode_text);
        auto command = ::process::resolve_command(app, mode);
        return ::process::to_json(
            TRY(c.state().process_manager->spawn_restart(app, mode, command, c.app())));
    });
    table.add("process_build", [](const Call& c) -> Answer {
        auto app = TRY(c.app("appId"));
        if (!app.build_enabled) return std::unexpected("Build command is disabled for this app");
        TRY(c.state().process_manager->spawn_build(app, c.app()));
        return nothing();
    });
    table.add("process_run_custom", [](const Call& c) -> Answer {
        auto found = c.app("appId");
        auto custom = c.text("customId");
        auto command = c.optional_text("command");
        auto app = TRY(found);
        auto to_run = TRY(::process::custom_command_text(app, custom, command));
        TRY(c.state().process_manager->spawn_custom_command(app, custom, to_run, c.app()));
        return nothing();
    });
    table.add("process_stop_custom", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto custom = c.text("customId");
        c.state().process_manager->stop_custom_command(id, custom);
        return nothing();
    });
    table.add("open_terminal", [](const Call& c) -> Answer {
        auto app = TRY(c.app("appId"));
        TRY(::process::open_terminal(app));
        return nothing();
    });
}

}  // namespace commands
