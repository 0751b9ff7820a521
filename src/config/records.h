// The records of config.json: what the launcher knows about the registered apps, the editor
// integration, the popover's layout and the managed port range. Defaults are the member
// initialisers: they are what a reader gives a key missing from a present object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/codec.h"

namespace config {

struct CustomCommand {
    std::string id;
    std::string label;
    std::string command;
    bool operator==(const CustomCommand&) const = default;
};

struct AppEntry {
    std::string id;
    std::string name;
    std::string subfolder;
    std::optional<std::string> icon;
    std::optional<std::uint16_t> port;
    bool auto_port = true;
    std::string dev_command;
    std::string build_command;
    std::string start_command;
    bool dev_enabled = true;
    bool build_enabled = true;
    bool start_enabled = true;
    std::optional<std::string> cursor_project_path;
    std::optional<std::string> group_id;
    std::optional<std::string> group_label;
    std::optional<std::string> package_path;
    bool auto_start_dev = false;
    bool auto_start_prod = false;
    bool session_running_dev = false;
    bool session_running_prod = false;
    std::optional<std::string> preferred_mode;
    std::vector<CustomCommand> custom_commands;
    // Read from older files only; folded away by the read fix-ups and never written.
    bool auto_start = false;
    std::optional<std::string> auto_start_mode;

    // The folder the editor agent works in: `cursorProjectPath` when present (even empty).
    [[nodiscard]] std::string cursor_path() const;

    bool operator==(const AppEntry&) const = default;
};

struct UiSettings {
    std::optional<std::uint32_t> main_panel_width;
    std::optional<std::uint32_t> log_panel_width;
    std::optional<std::uint32_t> window_height;
    std::optional<std::int32_t> window_x;
    std::optional<std::int32_t> window_y;
    std::optional<bool> log_panel_open;
    std::optional<std::string> log_panel_app_id;
    std::optional<std::string> log_panel_tab;
    std::vector<std::string> section_order;
    std::vector<std::string> collapsed_group_ids;
    std::vector<std::string> expanded_subs_group_ids;
    std::string view_mode = "list";
    bool show_group = true;
    // Legacy popover size of older files; moved by the read fix-ups, never written.
    std::optional<std::uint32_t> popover_width;
    std::optional<std::uint32_t> popover_height;

    // What a configuration without `ui` holds: unlike a present but empty object, the view mode is
    // empty and groups are hidden.
    [[nodiscard]] static UiSettings empty();

    bool operator==(const UiSettings&) const = default;
};

struct CursorSettings {
    std::string cli_path = "agent";
    std::optional<std::string> api_key;  // read from older files only; never written
    bool auto_build_on_stop = true;
    bool auto_fix_on_build_fail = true;
    std::uint16_t http_port = 19420;
    bool operator==(const CursorSettings&) const = default;
};

struct PortRegistry {
    std::uint16_t min = 30000;
    std::uint16_t max = 39999;
    std::vector<std::uint16_t> reserved;
    bool enabled = true;
    bool operator==(const PortRegistry&) const = default;
};

struct LauncherConfig {
    std::string root_folder;  // read from older files only; never written
    std::vector<AppEntry> apps;
    CursorSettings cursor;
    UiSettings ui = UiSettings::empty();
    PortRegistry port_registry;

    // The first app with the id.
    [[nodiscard]] AppEntry* find_app(std::string_view id);
    [[nodiscard]] const AppEntry* find_app(std::string_view id) const;

    bool operator==(const LauncherConfig&) const = default;
};

// The part of cache-sizes.json that lost-app recovery reads.
struct CacheSizesRecoveryHint {
    std::uint32_t version = 0;
    std::vector<std::string> app_ids;
    std::map<std::string, std::uint64_t> per_app;
};

[[nodiscard]] bool is_absolute_path(std::string_view path);

// Pretty form for the file, compact page form (with `apiKeySet`) for the page.
[[nodiscard]] std::string encode_config_file(const LauncherConfig& config);
[[nodiscard]] util::Json config_to_page(const LauncherConfig& config, bool api_key_set);
[[nodiscard]] util::Json cursor_settings_to_page(const CursorSettings& cursor, bool api_key_set);

}  // namespace config

template <>
struct util::RecordInfo<config::CustomCommand> {
    static constexpr std::string_view name = "CustomCommand";
    static constexpr auto fields() {
        using R = config::CustomCommand;
        return std::tuple{field("id", &R::id, kRequired), field("label", &R::label, kRequired),
                          field("command", &R::command, kRequired)};
    }
};

template <>
struct util::RecordInfo<config::AppEntry> {
    static constexpr std::string_view name = "AppEntry";
    static constexpr auto fields() {
        using R = config::AppEntry;
        return std::tuple{
            field("id", &R::id, kRequired),
            field("name", &R::name, kRequired),
            field("subfolder", &R::subfolder, kRequired),
            field("icon", &R::icon, kOptional),
            field("port", &R::port, kOptional),
            field("autoPort", &R::auto_port),
            field("devCommand", &R::dev_command, kRequired),
            field("buildCommand", &R::build_command, kRequired),
            field("startCommand", &R::start_command, kRequired),
            field("devEnabled", &R::dev_enabled),
            field("buildEnabled", &R::build_enabled),
            field("startEnabled", &R::start_enabled),
            field("cursorProjectPath", &R::cursor_project_path, kOptional),
            field("groupId", &R::group_id, kOptionalDefault),
            field("groupLabel", &R::group_label, kOptionalDefault),
            field("packagePath", &R::package_path, kOptionalDefault),
            field("autoStartDev", &R::auto_start_dev),
            field("autoStartProd", &R::auto_start_prod),
            field("sessionRunningDev", &R::session_running_dev),
            field("sessionRunningProd", &R::session_running_prod),
            field("preferredMode", &R::preferred_mode, kOptionalDefault),
            field("customCommands", &R::custom_commands),
            field("autoStart", &R::auto_start, kReadOnly),
            field("autoStartMode", &R::auto_start_mode, kOptionalDefault | kReadOnly),
        };
    }
};

template <>
struct util::RecordInfo<config::UiSettings> {
    static constexpr std::string_view name = "UiSettings";
    static constexpr auto fields() {
        using R = config::UiSettings;
        return std::tuple{
            field("mainPanelWidth", &R::main_panel_width, kOptional),
            field("logPanelWidth", &R::log_panel_width, kOptional),
            field("windowHeight", &R::window_height, kOptional),
            field("windowX", &R::window_x, kOptional),
            field("windowY", &R::window_y, kOptional),
            field("logPanelOpen", &R::log_panel_open, kOptionalDefault),
            field("logPanelAppId", &R::log_panel_app_id, kOptionalDefault),
            field("logPanelTab", &R::log_panel_tab, kOptionalDefault),
            field("sectionOrder", &R::section_order),
            field("collapsedGroupIds", &R::collapsed_group_ids),
            field("expandedSubsGroupIds", &R::expanded_subs_group_ids),
            field("viewMode", &R::view_mode),
            field("showGroup", &R::show_group),
            field("popoverWidth", &R::popover_width, kOptionalDefault | kReadOnly),
            field("popoverHeight", &R::popover_height, kOptionalDefault | kReadOnly),
        };
    }
};

template <>
struct util::RecordInfo<config::CursorSettings> {
    static constexpr std::string_view name = "CursorSettings";
    static constexpr auto fields() {
        using R = config::CursorSettings;
        return std::tuple{
            field("cliPath", &R::cli_path, kRequired),
            field("apiKey", &R::api_key, kOptional | kReadOnly),
            field("autoBuildOnStop", &R::auto_build_on_stop, kRequired),
            field("autoFixOnBuildFail", &R::auto_fix_on_build_fail, kRequired),
            field("httpPort", &R::http_port, kRequired),
        };
    }
};

template <>
struct util::RecordInfo<config::PortRegistry> {
    static constexpr std::string_view name = "PortRegistry";
    static constexpr auto fields() {
        using R = config::PortRegistry;
        return std::tuple{field("min", &R::min), field("max", &R::max),
                          field("reserved", &R::reserved), field("enabled", &R::enabled)};
    }
};

template <>
struct util::RecordInfo<config::LauncherConfig> {
    static constexpr std::string_view name = "LauncherConfig";
    static constexpr auto fields() {
        using R = config::LauncherConfig;
        return std::tuple{
            field("rootFolder", &R::root_folder, kReadOnly), field("apps", &R::apps, kRequired),
            field("cursor", &R::cursor, kRequired),          field("ui", &R::ui),
            field("portRegistry", &R::port_registry),
        };
    }
};

template <>
struct util::RecordInfo<config::CacheSizesRecoveryHint> {
    static constexpr std::string_view name = "CacheSizesRecoveryHint";
    static constexpr auto fields() {
        using R = config::CacheSizesRecoveryHint;
        return std::tuple{field("version", &R::version), field("appIds", &R::app_ids, kRequired),
                          field("perApp", &R::per_app, kRequired)};
    }
};
