// Rows of the editor area.
#include <algorithm>

#include "backend/app_state.h"
#include "commands/table.h"
#include "config/store.h"
#include "cursor/agent_run.h"
#include "cursor/cli.h"
#include "cursor/events.h"
#include "cursor/hooks.h"
#include "monitor/process_table.h"
#include "process/manager.h"
#include "secrets/credentials.h"
#include "util/text.h"

namespace commands {
namespace {

// The number of log lines cursor_fix_error asks for as the context of a fix run.
constexpr std::size_t kRecentFixLines = 12;

// Compares the whole name, ignoring ASCII case: "Cursor.exe" matches, "cursor-helper" does not.
// 'C' is 67 and becomes 99, 'c'; bytes outside A to Z stay as they are, so multi-byte characters
// are not broken.
bool names_the_editor(const std::string& name) {
    std::string lower = util::utf8_lossy(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return lower == "cursor" || lower == "cursor.exe";
}

}  // namespace

void register_cursor_commands(CommandTable& table) {
    table.add("get_cursor_settings", Runs::OffMain, [](const Call&) -> Answer {
        auto config = config::load_config();
        auto settings =
            config::cursor_settings_to_page(config.cursor, secrets::read_api_key().has_value());
        // Only here: the dialog says when the keyring cannot keep the key or the hooks' token.
        auto problem = secrets::credential_store()->problem();
        // Set in both cases, so the page finds the field in every answer and reads null as no
        // problem.
        settings["keyringError"] = problem ? util::Json(*problem) : util::Json(nullptr);
        return settings;
    });
    table.add("update_cursor_settings", Runs::OffMain, [](const Call& call) -> Answer {
        auto settings = call.record<config::CursorSettings>("settings");
        // The key goes to the credential store alone; a store that refuses it is reported and
        // the key is never kept anywhere else.
        if (settings.api_key) {
            // Three cases: an absent key skips this block and leaves the stored one alone, an
            // empty text removes it, and other text replaces it.
            auto changed = settings.api_key->empty() ? secrets::remove_api_key()
                                                     : secrets::store_api_key(*settings.api_key);
            // Returning before update_config means that a refused key leaves the other settings
            // unsaved too.
            if (!changed)
                return std::unexpected("The API key could not be kept in the keyring: " +
                                       changed.error());
        }
        // Changes fields of the configuration update_config hands in, so the apps and the other
        // areas in it are left as they are.
        auto saved = config::update_config([&](config::LauncherConfig& config) {
            config.cursor.cli_path = settings.cli_path;
            config.cursor.auto_build_on_stop = settings.auto_build_on_stop;
            config.cursor.auto_fix_on_build_fail = settings.auto_fix_on_build_fail;
            config.cursor.http_port = settings.http_port;
            // Drops a key the configuration may still carry, so that the saved one holds none.
            config.cursor.api_key.reset();
        });
        if (!saved) return std::unexpected(saved.error());
        // Runs after the save and gets no arguments, so new values such as the port must already
        // be stored by then.
        cursor::sync_all_cursor_hooks();
        return nothing();
    });
    table.add("detect_cursor_cli", Runs::OffMain, [](const Call&) -> Answer {
        auto found = cursor::detect_cursor_cli_path();
        return found ? util::Json(*found) : util::Json(nullptr);
    });
    table.add("install_hooks", [](const Call& call) -> Answer {
        auto app_id = call.text("appId");
        auto config = config::load_config();
        // A pointer into config, null for an unknown id; config has to stay a named local for as
        // long as app is used.
        const auto* app = config.find_app(app_id);
        if (!app) return std::unexpected(std::string("App not found"));
        if (auto installed = cursor::install_cursor_hook(*app, config.cursor.http_port); !installed)
            return std::unexpected(installed.error());
        return nothing();
    });
    table.add("cursor_fix_error", [](const Call& call) -> Answer {
        auto app_id = call.text("appId");
        auto mode = call.text("mode");
        auto& state = call.state();
        auto config = config::load_config();
        const auto* app = config.find_app(app_id);
        if (!app) return std::unexpected(std::string("App not found"));
        // Takes the lines of this one mode's key, so the output of the app's other modes stays out
        // of the request.
        auto recent = cursor::recent_log_text(*state.logs, process::process_key(app_id, mode),
                                              kRecentFixLines);
        // The run gets the application's workers, and the answer below says nothing about how the
        // fix went.
        cursor::run_cursor_fix_cli(call.app(), state.logs, *app, config.cursor, recent,
                                   state.workers);
        return nothing();
    });
    table.add("cursor_agent_prompt", [](const Call& call) -> Answer {
        auto app_id = call.text("appId");
        auto prompt = call.text("prompt");
        auto& state = call.state();
        auto started =
            cursor::launch_cursor_agent_cli(app_id, prompt, state.logs, call.app(), state.workers);
        // Unlike the fix row, a failed start is reported here, and a successful one sends its
        // value to the page.
        if (!started) return std::unexpected(started.error());
        return util::Json(*started);
    });
    table.add("is_cursor_running", Runs::OffMain, [](const Call&) -> Answer {
        monitor::ProcessTable processes;
        // The table is new for this call, so it has to be filled before the loop can find
        // anything.
        processes.refresh();
        for (const auto& [pid, info] : processes.processes())
            if (names_the_editor(info.name)) return util::Json(true);
        return util::Json(false);
    });
    table.add("list_cursor_events", [](const Call& call) -> Answer {
        auto& state = call.state();
        // Without editor state the page still gets a list, an empty one, and the dereference below
        // is not reached.
        if (!state.cursor) return util::Json::array();
        return cursor::to_json(cursor::get_cursor_events(*state.cursor));
    });
}

}  // namespace commands
