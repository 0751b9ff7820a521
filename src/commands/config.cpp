// Rows of the configuration area.
#include "commands/table.h"
#include "config/store.h"
#include "secrets/credentials.h"

namespace commands {

void register_config_commands(CommandTable& table) {
    table.add("get_config", Runs::OffMain, [](const Call&) -> Answer {
        auto config = config::load_config();
        // The page form is told whether a key exists by a yes or no, not by the key's text.
        return config::config_to_page(config, secrets::api_key_present());
    });
}

}  // namespace commands
