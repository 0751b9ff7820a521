// Rows of an app mode's cache folders: sizes, listings and clearing.
#include "backend/app_state.h"
#include "caches/clearing.h"
#include "commands/table.h"

namespace commands {

void register_cache_commands(CommandTable& table) {
    table.add("get_project_cache_size", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        auto& state = c.state();
        auto bytes = caches::get_project_cache_size(*state.caches, id, mode);
        if (!bytes) return std::unexpected(bytes.error());
        return *bytes ? util::Json(**bytes) : util::Json(nullptr);
    });
    table.add("get_project_cache_entries", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        auto entries = caches::get_project_cache_entries(id, mode);
        if (!entries) return std::unexpected(entries.error());
        return util::encode_json(*entries);
    });
    table.add("get_project_cache_paths", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        auto paths = caches::get_project_cache_paths(id, mode);
        if (!paths) return std::unexpected(paths.error());
        return util::encode_json(*paths);
    });
    table.add("clear_project_cache", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        auto rel_paths = c.optional_text_list("relPaths");
        auto& app = c.app();
        auto state = c.shared_state();
        auto started = caches::clear_project_cache(app, state->caches, state->process_manager, id,
                                                   mode, std::move(rel_paths));
        if (!started) return std::unexpected(started.error());
        return nothing();
    });
}

}  // namespace commands
