/*
 * Carries out the commands that edit the app list and the page's saved layout. Most of them pass a
 * small change to config::update_config and return its result: edits of one app go through
 * update_app_with_id, removals through remove_where, and new apps through create_app. Saving a
 * whole configuration is separate, because it first takes the API key out. Some commands hold the
 * configuration lock around update_config, which relies on the same thread being able to take that
 * lock again.
 */
#include "apps/registry.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "caches/cache_sizes.h"
#include "config/store.h"
#include "project/icons.h"
#include "project/project.h"
#include "secrets/credentials.h"
#include "util/text.h"
#include "util/try.h"

namespace apps {

using config::lock_config;
using config::save_config;

namespace {

// One update on the first app with the id; nothing when there is none.
[[nodiscard]] ConfigResult update_app_with_id(
    std::string_view app_id, const std::function<void(AppEntry&, LauncherConfig&)>& change) {
    // An unknown id is not an error: the change does nothing and the caller gets the result of an
    // otherwise ordinary update.
    return config::update_config([&](LauncherConfig& config) {
        if (auto* app = config.find_app(app_id)) change(*app, config);
    });
}

// The removal and the removal of the ids from the cache-size file happen under one hold of the
// write lock: a load in between would find the ids in the cache-size file but not among the
// apps, and rebuild the removed apps as lost ones.
[[nodiscard]] ConfigResult remove_where(const std::vector<std::string>& ids,
                                        const std::function<void(LauncherConfig&)>& change) {
    auto guard = lock_config();
    auto saved = config::update_config(change);
    // Only after a successful save. Had the save failed, the apps would still be configured and
    // their recorded sizes still needed.
    if (saved) caches::remove_app_ids_from_persisted_cache_sizes(ids);
    return saved;
}

}  // namespace

AppEntry new_app_entry(const CreateAppParams& params) {
    AppEntry app;
    app.id = util::uuid_v4();
    app.name = params.name;
    app.subfolder = params.subfolder;
    // A given icon is taken as it is; the project folder is searched only without one, and the
    // default comes last.
    if (params.icon)
        app.icon = params.icon;
    else
        app.icon =
            project::detect_project_icon(params.subfolder).value_or(std::string(kDefaultAppIcon));
    app.port = params.port;
    app.auto_port = params.auto_port;
    app.dev_command = params.dev_command;
    app.build_command = params.build_command;
    app.start_command = params.start_command;
    app.dev_enabled = params.dev_enabled;
    app.build_enabled = params.build_enabled;
    app.start_enabled = params.start_enabled;
    app.cursor_project_path = params.cursor_project_path.value_or(params.subfolder);
    app.group_id = params.group_id;
    app.group_label = params.group_label;
    app.package_path = params.package_path;
    return app;
}

// Accepts only a complete reordering. The equal lengths together with the erase below mean that no
// app can be dropped or doubled: for apps a and b, the ids a, a fail at the second a as unknown.
std::expected<std::vector<AppEntry>, std::string> reorder_app_list(
    const std::vector<AppEntry>& apps, const std::vector<std::string>& app_ids) {
    if (app_ids.size() != apps.size())
        return std::unexpected(std::string("App list length mismatch"));
    // Holds views and pointers into `apps`, so that list must stay unchanged until the copies are
    // made.
    std::unordered_map<std::string_view, const AppEntry*> index;
    for (const auto& app : apps) index[app.id] = &app;  // of two equal ids the later one counts
    std::vector<AppEntry> ordered;
    ordered.reserve(apps.size());
    for (const auto& id : app_ids) {
        auto it = index.find(id);
        if (it == index.end()) return std::unexpected(fmt::format("Unknown app id: {}", id));
        ordered.push_back(*it->second);
        index.erase(it);
    }
    return ordered;
}

std::expected<void, std::string> save_launcher_config(const LauncherConfig& given) {
    // A key given here goes to the credential store or nowhere: never into a file.
    LauncherConfig config = given;
    // Taken out of the copy before anything is saved, so the file is written without the key
    // whatever the credential store answers. An empty key is dropped without being stored.
    auto key = std::exchange(config.cursor.api_key, std::nullopt);
    std::optional<std::string> refused;
    if (key && !key->empty()) {
        if (auto stored = secrets::store_api_key(*key); !stored) refused = stored.error();
    }
    // A refused key does not hold back the other settings: they are saved first and the refusal is
    // reported afterwards. If this save fails too, its error is the one returned.
    if (auto saved = save_config(config); !saved) return saved;
    if (refused)
        return std::unexpected(
            fmt::format("The API key was not saved: the keyring is unavailable ({})", *refused));
    return {};
}

ConfigResult create_app(const CreateAppParams& params) {
    return config::update_config([&](LauncherConfig& config) {
        auto app = new_app_entry(params);
        // The port is settled before the entry joins the list, so config.apps holds just the other
        // apps at that point.
        project::ensure_app_port(app, config.apps, config.port_registry);
        config.apps.push_back(std::move(app));
    });
}

// The short form of create_app: fixed npm commands, and the defaults of CreateAppParams for
// everything else.
ConfigResult add_app(std::string_view name, std::string_view subfolder) {
    CreateAppParams params;
    params.name = name;
    params.subfolder = subfolder;
    params.dev_command = "npm run dev";
    params.build_command = "npm run build";
    params.start_command = "npm run start";
    return create_app(params);
}

ConfigResult update_app(const AppEntry& given) {
    if (given.port == 0) return std::unexpected(std::string(kPortZeroText));
    return update_app_with_id(given.id, [&](AppEntry& stored, LauncherConfig&) {
        // The given entry replaces the stored one whole, apart from the four fields restored
        // below. A new field that the page does not own has to be restored here as well.
        AppEntry replacement = given;
        // The autostart switches have their own command and the running flags belong to the
        // supervisor: the page's copy of them may be stale.
        replacement.auto_start_dev = stored.auto_start_dev;
        replacement.auto_start_prod = stored.auto_start_prod;
        replacement.session_running_dev = stored.session_running_dev;
        replacement.session_running_prod = stored.session_running_prod;
        stored = std::move(replacement);
    });
}

ConfigResult remove_app(std::string_view app_id) {
    std::string id(app_id);
    return remove_where({id}, [&](LauncherConfig& config) {
        // Removes every entry with the id, whereas the single-app edits above touch only the
        // first.
        std::erase_if(config.apps, [&](const AppEntry& app) { return app.id == id; });
    });
}

ConfigResult remove_apps(const std::vector<std::string>& app_ids) {
    return remove_where(app_ids, [&](LauncherConfig& config) {
        if (config.apps.empty() || app_ids.empty()) return;
        // Views into the caller's list, which outlives this call; the set spares a search through
        // all ids for each app.
        std::unordered_set<std::string_view> ids(app_ids.begin(), app_ids.end());
        std::erase_if(config.apps, [&](const AppEntry& app) { return ids.contains(app.id); });
    });
}

ConfigResult reorder_apps(const std::vector<std::string>& app_ids) {
    // Held from the load to the save: an app added in between would be missing from `ordered` and
    // so be overwritten. The order is worked out before update_config because the change itself
    // has no way to report an error; a bad id list therefore returns with nothing replaced.
    auto guard = lock_config();
    auto loaded = TRY(config::load_config_for_change());
    auto ordered = TRY(reorder_app_list(loaded.apps, app_ids));
    return config::update_config([&](LauncherConfig& config) { config.apps = std::move(ordered); });
}

ConfigResult set_app_autostart(std::string_view app_id, std::string_view mode, bool enabled) {
    // A mode other than "dev" or "prod" changes neither switch and is not reported as an error.
    return update_app_with_id(app_id, [&](AppEntry& app, LauncherConfig&) {
        if (mode == "dev")
            app.auto_start_dev = enabled;
        else if (mode == "prod")
            app.auto_start_prod = enabled;
    });
}

ConfigResult set_app_auto_port(std::string_view app_id, bool enabled) {
    return update_app_with_id(app_id, [&](AppEntry& app, LauncherConfig& config) {
        // `app` is a reference into config.apps. The copy gives the helper a list that still shows
        // every app as it was, whatever it writes to `app`.
        auto apps = config.apps;
        project::apply_app_auto_port(app, apps, config.port_registry, enabled);
    });
}

ConfigResult save_section_order(std::vector<std::string> section_order) {
    // The value is moved out inside the change, so the change may run only once; a second run
    // would store what the move left behind. The same holds for the other moving changes below.
    return config::update_config(
        [&](LauncherConfig& config) { config.ui.section_order = std::move(section_order); });
}

ConfigResult save_group_ui_state(std::vector<std::string> collapsed_group_ids,
                                 std::vector<std::string> expanded_subs_group_ids) {
    return config::update_config([&](LauncherConfig& config) {
        config.ui.collapsed_group_ids = std::move(collapsed_group_ids);
        config.ui.expanded_subs_group_ids = std::move(expanded_subs_group_ids);
    });
}

ConfigResult save_view_mode(std::string view_mode) {
    return config::update_config(
        [&](LauncherConfig& config) { config.ui.view_mode = std::move(view_mode); });
}

ConfigResult save_show_group(bool show_group) {
    return config::update_config(
        [&](LauncherConfig& config) { config.ui.show_group = show_group; });
}

std::expected<void, std::string> save_popover_panel_sizes(
    std::uint32_t main_panel_width, std::uint32_t log_panel_width, std::uint32_t height,
    bool log_panel_open, std::optional<std::string> log_panel_app_id,
    std::optional<std::string> log_panel_tab) {
    // The updated configuration is dropped here; the caller learns only whether the update failed.
    TRY(config::update_config([&](LauncherConfig& config) {
        config.ui.main_panel_width = main_panel_width;
        config.ui.log_panel_width = log_panel_width;
        config.ui.window_height = height;
        config.ui.log_panel_open = log_panel_open;
        // A closed panel forgets its app and tab even when the caller sends them, while its width
        // is kept for the next opening.
        config.ui.log_panel_app_id = log_panel_open ? std::move(log_panel_app_id) : std::nullopt;
        config.ui.log_panel_tab = log_panel_open ? std::move(log_panel_tab) : std::nullopt;
    }));
    return {};
}

}  // namespace apps
