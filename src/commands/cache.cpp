// Rows of an app mode's cache folders: sizes, listings and clearing.
#include "backend/app_state.h"
#include "caches/clearing.h"
#include "commands/table.h"
#include "util/try.h"

namespace commands {

void register_cache_commands(CommandTable& table) {
    table.add("get_project_cache_size", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        auto bytes = TRY(caches::get_project_cache_size(*c.state().caches, id, mode));
        // A size of 0 is sent as 0, since the test asks whether there is a value, not whether it
        // is zero; null means there is no figure.
        return bytes ? util::Json(*bytes) : util::Json(nullptr);
    });
    table.add("get_project_cache_entries", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        return util::encode_json(TRY(caches::get_project_cache_entries(id, mode)));
    });
    table.add("get_project_cache_paths", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        return util::encode_json(TRY(caches::get_project_cache_paths(id, mode)));
    });
    table.add("clear_project_cache", [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto mode = c.text("mode");
        // Leaving out relPaths is allowed and is passed on as such, so clear_project_cache can
        // tell it from a list the page did send.
        auto rel_paths = c.optional_text_list("relPaths");
        auto state = c.shared_state();
        // Gets the caches and process_manager pointers themselves, where the size row passes a
        // plain reference to the cache state.
        TRY(caches::clear_project_cache(c.app(), state->caches, state->process_manager, id, mode,
                                        std::move(rel_paths)));
        return nothing();
    });
}

}  // namespace commands
