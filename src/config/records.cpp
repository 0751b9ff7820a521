#include "config/records.h"

#include <algorithm>

namespace config {

std::string AppEntry::cursor_path() const {
    return cursor_project_path.value_or(subfolder);
}

UiSettings UiSettings::empty() {
    UiSettings ui;
    ui.view_mode.clear();
    ui.show_group = false;
    return ui;
}

AppEntry* LauncherConfig::find_app(std::string_view id) {
    auto it = std::ranges::find(apps, id, &AppEntry::id);
    return it == apps.end() ? nullptr : &*it;
}

const AppEntry* LauncherConfig::find_app(std::string_view id) const {
    auto it = std::ranges::find(apps, id, &AppEntry::id);
    return it == apps.end() ? nullptr : &*it;
}

bool is_absolute_path(std::string_view path) {
    return path.starts_with('/');
}

std::string encode_config_file(const LauncherConfig& config) {
    return util::to_pretty_json(util::encode_json(config));
}

util::Json cursor_settings_to_page(const CursorSettings& cursor, bool api_key_set) {
    // The key itself never reaches the page; only whether one is kept.
    util::Json out = util::Json::object();
    out["cliPath"] = cursor.cli_path;
    out["apiKey"] = nullptr;
    out["apiKeySet"] = api_key_set;
    out["autoBuildOnStop"] = cursor.auto_build_on_stop;
    out["autoFixOnBuildFail"] = cursor.auto_fix_on_build_fail;
    out["httpPort"] = cursor.http_port;
    return out;
}

util::Json config_to_page(const LauncherConfig& config, bool api_key_set) {
    util::Json out = util::encode_json(config);
    out["cursor"] = cursor_settings_to_page(config.cursor, api_key_set);
    return out;
}

}  // namespace config
