// Rows of the window area: the popover and the three auxiliary windows.
#include "commands/table.h"
#include "windows/auxiliary.h"
#include "windows/popover_geometry.h"

namespace commands {
void register_windows_commands(CommandTable& table) {
    table.add("show_popover", [](const Call& c) -> Answer {
        windows::popover::toggle_popover(c.app(), true);
        return nothing();
    });
    table.add("hide_popover", [](const Call& c) -> Answer {
        windows::popover::toggle_popover(c.app(), false);
        return nothing();
    });
    table.add("ensure_popover_on_screen", [](const Call&) -> Answer {
        return nothing_or(windows::popover::ensure_popover_on_screen());
    });
    table.add("show_log_window", [](const Call& c) -> Answer {
        auto& app = c.app();
        auto app_id = c.text("appId");
        auto mode = c.text("mode");
        return nothing_or(windows::show_log_window(app, app_id, mode));
    });
    table.add("show_settings_window", [](const Call& c) -> Answer {
        auto& app = c.app();
        auto app_id = c.optional_text("appId");
        return nothing_or(windows::show_settings_window(app, app_id));
    });
    table.add("show_ports_window", [](const Call& c) -> Answer {
        return nothing_or(windows::show_ports_window(c.app()));
    });
}

}  // namespace commands
