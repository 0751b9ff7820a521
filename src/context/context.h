// The application context: the program's static configuration, built once at start-up from the
// inputs under app/ (embedded at build time) and handed whole to the desktop shell. Nothing in it
// changes while the program runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.h"
#include "context/permissions.h"

namespace context {

struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba8&) const = default;
};

struct WindowDefinition {
    std::string label;
    std::string title;
    double width = 0;  // inner size, logical pixels
    double height = 0;
    bool resizable = true;
    bool skip_taskbar = false;
    std::string url = "index.html";
    bool create = true;
    bool visible = false;
    bool decorations = true;
    bool focus = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool always_on_top = false;
    bool drag_drop = true;
    bool javascript = true;
    bool zoom_hotkeys = false;
    Rgba8 background{28, 28, 30, 255};
};

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
    std::string build;
    bool operator==(const Semver&) const = default;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    Semver version;
    std::string authors;
    std::string description;
};

struct AssetScope {
    bool enable = false;  // the switch is off; the scope alone decides (kept as configured)
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

struct AppContext {
    Identity identity;
    std::vector<WindowDefinition> windows;
    std::optional<std::string> csp;
    AssetScope asset_scope;
    std::string dev_url;
    std::string dist_dir;
    std::vector<std::string> bundle_icons;
    bool opener_require_literal_leading_dot = false;
    UpdaterSettings updater;
    PackageInfo package;
    std::string_view default_window_icon_png;
    PermissionCatalogue permission_catalogue;
    PermissionList permissions;
    const AssetTable* assets = nullptr;

    [[nodiscard]] const WindowDefinition* window(std::string_view label) const;
};

// The raw inputs, as embedded by the build.
struct ContextInputs {
    std::string_view context_json;
    std::string_view web_json;
    std::string_view permissions_json;
    std::string_view window_icon_png;
    const AssetTable* assets = nullptr;
};

// Assembles the record; fails (with the failure named) only when an input does not parse: the
// development server address, the version, a glob pattern of the permission list.
[[nodiscard]] std::expected<AppContext, std::string> build_context(const ContextInputs& inputs);

// "1.2.3", "1.2.3-rc.1+build.5".
[[nodiscard]] std::expected<Semver, std::string> parse_semver(std::string_view text);

// Accepts an absolute URL with a scheme and, for hierarchical schemes, a host.
[[nodiscard]] std::expected<void, std::string> validate_url(std::string_view text);

// Whether a local file may be served to the page through the asset scheme.
[[nodiscard]] bool asset_path_allowed(const AssetScope& scope, std::string_view path);

// The inputs the GUI build embedded (defined by the generated sources of that build only).
[[nodiscard]] const ContextInputs& embedded_context_inputs();

}  // namespace context
