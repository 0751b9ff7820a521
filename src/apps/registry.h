// The app registry: the page's edits of the app list and of its own view state. Each edit but
// `save_launcher_config` is one load-change-save under the configuration write lock and answers
// the configuration as saved; when the given id matches no app the change does nothing and the
// unchanged configuration is still saved and answered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "util/codec.h"

namespace apps {

// The app-list operations work on the configuration's own records.
using config::AppEntry;
using config::LauncherConfig;

// What the page's add-app dialog sends. Note `autoPort` defaults to false here (an app read from
// the file defaults to true).
struct CreateAppParams {
    std::string name;
    std::string subfolder;
    std::string dev_command;
    std::string build_command;
    std::string start_command;
    bool dev_enabled = true;
    bool build_enabled = true;
    bool start_enabled = true;
    std::optional<std::uint16_t> port;
    bool auto_port = false;
    std::optional<std::string> icon;
    std::optional<std::string> cursor_project_path;
    std::optional<std::string> group_id;
    std::optional<std::string> group_label;
    std::optional<std::string> package_path;
};

using ConfigResult = std::expected<LauncherConfig, std::string>;

// Port 0 decodes as a port but asks the system for any free one: no app can be reached on it.
inline constexpr std::string_view kPortZeroText = "port 0 is not a valid port: use 1-65535";

// The icon shown for an app whose folder has no icon of its own.
inline constexpr std::string_view kDefaultAppIcon = "\xF0\x9F\x93\xA6";  // 📦

[[nodiscard]] std::expected<void, std::string> save_launcher_config(const LauncherConfig& config);
[[nodiscard]] ConfigResult create_app(const CreateAppParams& params);
[[nodiscard]] ConfigResult add_app(std::string_view name, std::string_view subfolder);
[[nodiscard]] ConfigResult update_app(const AppEntry& app);
[[nodiscard]] ConfigResult remove_app(std::string_view app_id);
[[nodiscard]] ConfigResult remove_apps(const std::vector<std::string>& app_ids);
[[nodiscard]] ConfigResult reorder_apps(const std::vector<std::string>& app_ids);
[[nodiscard]] ConfigResult set_app_autostart(std::string_view app_id, std::string_view mode,
                                             bool enabled);
[[nodiscard]] ConfigResult set_app_auto_port(std::string_view app_id, bool enabled);
[[nodiscard]] ConfigResult save_section_order(std::vector<std::string> section_order);
[[nodiscard]] ConfigResult save_group_ui_state(std::vector<std::string> collapsed_group_ids,
                                               std::vector<std::string> expanded_subs_group_ids);
[[nodiscard]] ConfigResult save_view_mode(std::string view_mode);
[[nodiscard]] ConfigResult save_show_group(bool show_group);
[[nodiscard]] std::expected<void, std::string> save_popover_panel_sizes(
    std::uint32_t main_panel_width, std::uint32_t log_panel_width, std::uint32_t height,
    bool log_panel_open, std::optional<std::string> log_panel_app_id,
    std::optional<std::string> log_panel_tab);

// The decisions behind the edits, on an app list in memory.

// The new entry (id, icon, editor folder) before its port is settled.
[[nodiscard]] AppEntry new_app_entry(const CreateAppParams& params);
// The apps in the order of `app_ids`, or "App list length mismatch" / "Unknown app id: {id}".
[[nodiscard]] std::expected<std::vector<AppEntry>, std::string> reorder_app_list(
    const std::vector<AppEntry>& apps, const std::vector<std::string>& app_ids);

}  // namespace apps

template <>
struct util::RecordInfo<apps::CreateAppParams> {
    static constexpr std::string_view name = "CreateAppParams";
    static constexpr auto fields() {
        using R = apps::CreateAppParams;
        return std::tuple{
            field("name", &R::name, kRequired),
            field("subfolder", &R::subfolder, kRequired),
            field("devCommand", &R::dev_command, kRequired),
            field("buildCommand", &R::build_command, kRequired),
            field("startCommand", &R::start_command, kRequired),
            field("devEnabled", &R::dev_enabled),
            field("buildEnabled", &R::build_enabled),
            field("startEnabled", &R::start_enabled),
            field("port", &R::port, kOptional),
            field("autoPort", &R::auto_port),
            field("icon", &R::icon, kOptional),
            field("cursorProjectPath", &R::cursor_project_path, kOptional),
            field("groupId", &R::group_id, kOptional),
            field("groupLabel", &R::group_label, kOptional),
            field("packagePath", &R::package_path, kOptional),
        };
    }
};
