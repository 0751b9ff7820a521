// Rows of the ports window: the managed range, bulk allocation and single-app ports.
#include "apps/ports.h"
#include "commands/table.h"
#include "secrets/credentials.h"

namespace commands {
void register_ports_commands(CommandTable& table) {
    table.add("preview_allocate_all", Runs::OffMain, [](const Call& c) -> Answer {
        auto force = c.boolean("forceAll");
        // Takes the same flag as allocate_all_ports, but answers with the preview itself instead
        // of going through page_config.
        return apps::to_json(apps::preview_allocate_all(force));
    });
    table.add("allocate_all_ports", Runs::OffMain, [](const Call& c) -> Answer {
        auto force = c.boolean("forceAll");
        return page_config(apps::allocate_all_ports(force));
    });
    table.add("reassign_app_port", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        // The port may be left out, and reassign_app_port then gets an empty optional; 16 bits
        // cover 0 to 65535.
        auto port = c.optional_u16("port");
        return page_config(apps::reassign_app_port(id, port));
    });
    table.add("auto_assign_port", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        // No port is taken from the page here, so the choice is left to auto_assign_port.
        return page_config(apps::auto_assign_port(id));
    });
    table.add("save_port_registry", Runs::OffMain, [](const Call& c) -> Answer {
        // The registry arrives as one record and is decoded in full before save_port_registry
        // runs, so a bad field stops the row with nothing saved.
        auto registry = c.record<config::PortRegistry>("registry");
        return page_config(apps::save_port_registry(registry));
    });
    table.add("save_port_allocation_enabled", Runs::OffMain, [](const Call& c) -> Answer {
        auto enabled = c.boolean("enabled");
        return page_config(apps::save_port_allocation_enabled(enabled));
    });
}

}  // namespace commands
