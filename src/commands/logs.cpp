// Rows of the log area: read, drop and copy the lines of one process key. The mode is whatever
// text the page sends ("dev", "prod", "build", "custom:{id}"); none of these rows fails beyond
// decoding its arguments.
#include "backend/app_state.h"
#include "commands/table.h"
#include "logs/log_store.h"

namespace commands {
namespace {

std::string key_of(const Call& c) {
    return c.text("appId") + ":" + c.text("mode");
}

}  // namespace

void register_logs_commands(CommandTable& table) {
    table.add("get_logs", [](const Call& c) -> Answer {
        auto key = key_of(c);
        return logs::to_json(logs::get_logs(*c.state().logs, key));
    });
    table.add("clear_logs", [](const Call& c) -> Answer {
        auto key = key_of(c);
        logs::clear_logs(*c.state().logs, key);
        return nothing();
    });
    table.add("copy_logs_report", [](const Call& c) -> Answer {
        auto key = key_of(c);
        return util::Json(logs::logs_report(*c.state().logs, key));
    });
}

}  // namespace commands
