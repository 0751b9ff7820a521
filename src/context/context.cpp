/*
 * Builds the program's static configuration from embedded JSON and checks the values that later
 * code relies on. build_context reads the main JSON, lays each window over the shared defaults,
 * applies the optional web settings, then parses the permissions. The JSON helpers report bad data
 * by throwing, and build_context turns those exceptions into error strings; the version and URL
 * parsers return their errors directly. asset_path_allowed and AppContext::window are the lookups
 * made on the finished record.
 */
#include "context/context.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "context/glob.h"
#include "util/json.h"
#include "util/try.h"

namespace context {
namespace {

using util::Json;

// Reads one of the three version numbers; `whole` serves only the error message. A lone `0` passes
// but `01` does not. Signs, trailing characters and values beyond 64 bits fail in the from_chars
// check below.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_number(std::string_view part,
                                                                     std::string_view whole) {
    std::uint64_t value = 0;
    if (part.empty() || (part.size() > 1 && part.front() == '0')) {
        return std::unexpected(fmt::format("invalid version `{}`", whole));
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(fmt::format("invalid version `{}`", whole));
    }
    return value;
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last identifier is closed just as a dot
    // would close it. `rc.1` passes, while `rc..1` and `rc.` fail because an identifier between
    // separators is empty.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (i == start) return false;
            start = i + 1;
        } else if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '-') {
            return false;
        }
    }
    return true;
}

// Throws on bad input, so it must run inside the try block of build_context.
Rgba8 read_rgba(const Json& value) {
    // Read as int so that 256 is seen and refused; read straight into bytes it could wrap to 0.
    auto list = value.get<std::vector<int>>();
    if (list.size() != 4) throw std::runtime_error("a colour is four numbers");
    for (int c : list) {
        if (c < 0 || c > 255) throw std::runtime_error("a colour component is 0 to 255");
    }
    return {static_cast<std::uint8_t>(list[0]), static_cast<std::uint8_t>(list[1]),
            static_cast<std::uint8_t>(list[2]), static_cast<std::uint8_t>(list[3])};
}

WindowDefinition read_window(const Json& defaults, const Json& own) {
    Json merged = defaults;
    // The merge is one level deep: a value of the window replaces the default of the same key
    // whole, so a `backgroundColor` array is never mixed from both.
    for (const auto& [key, value] : own.items()) merged[key] = value;
    WindowDefinition w;
    // These four have no fallback. Each must come from the window or the defaults, otherwise `at`
    // throws and the whole context fails.
    w.label = merged.at("label").get<std::string>();
    w.title = merged.at("title").get<std::string>();
    w.width = merged.at("width").get<double>();
    w.height = merged.at("height").get<double>();
    w.resizable = merged.value("resizable", true);
    w.skip_taskbar = merged.value("skipTaskbar", false);
    w.url = merged.value("url", std::string("index.html"));
    w.create = merged.value("create", true);
    w.visible = merged.value("visible", false);
    w.decorations = merged.value("decorations", true);
    w.focus = merged.value("focus", true);
    w.closable = merged.value("closable", true);
    w.minimizable = merged.value("minimizable", true);
    w.maximizable = merged.value("maximizable", true);
    w.always_on_top = merged.value("alwaysOnTop", false);
    w.drag_drop = merged.value("dragDropEnabled", true);
    w.javascript = merged.value("javascript", true);
    w.zoom_hotkeys = merged.value("zoomHotkeys", false);
    if (merged.contains("backgroundColor")) w.background = read_rgba(merged.at("backgroundColor"));
    return w;
}

}  // namespace

// With duplicate labels the first window wins. The pointer leads into `windows` and is good only
// while that vector is left unchanged.
const WindowDefinition* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::expected<Semver, std::string> parse_semver(std::string_view text) {
    Semver v;
    std::string_view rest = text;
    // The build part is cut first because it may itself contain a dash: in `1.2.3+a-b` the dash
    // must not start a pre-release. For `1.2.3-rc.1+build.5` this leaves `1.2.3-rc.1`, and the
    // next step leaves `1.2.3`.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build))
            return std::unexpected(fmt::format("invalid version `{}`", text));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre))
            return std::unexpected(fmt::format("invalid version `{}`", text));
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos)) {
            return std::unexpected(fmt::format("invalid version `{}`", text));
        }
        auto number = TRY(parse_number(last ? rest : rest.substr(0, dot), text));
        *parts[i] = number;
        if (!last) rest = rest.substr(dot + 1);
    }
    return v;
}

std::expected<void, std::string> validate_url(std::string_view text) {
    auto colon = text.find(':');
    auto bad = [&] { return std::unexpected(fmt::format("invalid URL `{}`", text)); };
    if (colon == std::string_view::npos || colon == 0) return bad();
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return bad();
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return bad();
    }
    auto rest = text.substr(colon + 1);
    // Without `//` there is no host to check, so anything after the colon is accepted, as in
    // `data:x`; a bare `data:` is refused.
    if (rest.substr(0, 2) != "//") return rest.empty() ? bad() : std::expected<void, std::string>{};
    auto authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last `@` ends the user part, so the host begins after it.
    auto at = authority.rfind('@');
    auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // A host with a bracket is an IPv6 literal whose own colons would be mistaken for a port
    // separator, so it is left whole.
    if (auto port = host.rfind(':');
        port != std::string_view::npos && host.find(']') == std::string_view::npos) {
        auto digits = host.substr(port + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // An empty port after the colon is accepted. The range test is separate because 70000 fits
        // `unsigned` and parses without error.
        if (!digits.empty() &&
            (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)) {
            return bad();
        }
        host = host.substr(0, port);
    }
    // Tested after the port is removed, so that an authority of just `:1420` is refused too.
    if (host.empty()) return bad();
    for (char c : host) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"')
            return bad();
    }
    return {};
}

// Deny wins over allow whatever the order of the patterns, and an empty allow list permits
// nothing. `scope.enable` is not consulted.
bool asset_path_allowed(const AssetScope& scope, std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    bool allowed = false;
    for (const auto& pattern : scope.allow)
        allowed = allowed || glob_match(pattern, path, GlobMode::Path);
    for (const auto& pattern : scope.deny) {
        if (glob_match(pattern, path, GlobMode::Path)) return false;
    }
    return allowed;
}

std::expected<AppContext, std::string> build_context(const ContextInputs& inputs) {
    auto root = util::parse_json_strict(inputs.context_json);
    if (!root) return std::unexpected("application context: " + root.error());
    AppContext ctx;
    // Any missing key or wrong type below throws and ends in the catch, so a partly filled context
    // is never returned.
    try {
        const Json& c = *root;
        ctx.identity = {c.at("productName").get<std::string>(), c.at("version").get<std::string>(),
                        c.at("identifier").get<std::string>()};
        // The version is kept twice: as text in `identity` and parsed in `package`.
        auto version = parse_semver(ctx.identity.version);
        if (!version) return std::unexpected("application context: " + version.error());
        const Json& package = c.at("package");
        ctx.package = {package.at("name").get<std::string>(), *version,
                       package.at("authors").get<std::string>(),
                       package.at("description").get<std::string>()};

        const Json& defaults = c.at("windowDefaults");
        for (const auto& own : c.at("windows")) ctx.windows.push_back(read_window(defaults, own));

        const Json& security = c.at("security");
        // The key must exist, but null is a valid value and leaves `csp` without a policy.
        if (!security.at("csp").is_null()) ctx.csp = security.at("csp").get<std::string>();
        const Json& asset = security.at("assetProtocol");
        ctx.asset_scope.enable = asset.value("enable", false);
        ctx.asset_scope.allow = asset.at("scope").at("allow").get<std::vector<std::string>>();
        ctx.asset_scope.deny = asset.at("scope").at("deny").get<std::vector<std::string>>();
        for (const auto& pattern : ctx.asset_scope.allow) {
            TRY(validate_glob(pattern));
        }

        ctx.bundle_icons = c.at("bundle").at("icon").get<std::vector<std::string>>();
        const Json& plugins = c.at("plugins");
        // A missing key gives true here, although the member itself starts as false.
        ctx.opener_require_literal_leading_dot =
            plugins.at("opener").value("requireLiteralLeadingDot", true);
        const Json& updater = plugins.at("updater");
        ctx.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
        ctx.updater.pubkey = updater.at("pubkey").get<std::string>();
        ctx.updater.windows_install_mode =
            updater.at("windows").value("installMode", std::string());
        for (const auto& endpoint : ctx.updater.endpoints) {
            TRY(validate_url(endpoint));
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("application context: {}", e.what()));
    }

    // These values stand when `web_json` is empty or lacks the key.
    ctx.dev_url = "http://127.0.0.1:1420/";
    ctx.dist_dir = "../dist";
    if (!inputs.web_json.empty()) {
        auto web = util::parse_json_strict(inputs.web_json);
        if (!web || !web->is_object())
            return std::unexpected("web build settings are not a JSON object");
        ctx.dev_url = web->value("devUrl", ctx.dev_url);
        ctx.dist_dir = web->value("distDir", ctx.dist_dir);
    }
    // Checked after the override, so whichever address won is the one validated.
    TRY(validate_url(ctx.dev_url));

    // The same JSON is parsed twice, once for the catalogue and once for the list; either failure
    // ends the build.
    auto catalogue = TRY(parse_permission_catalogue(inputs.permissions_json));
    ctx.permission_catalogue = std::move(catalogue);
    ctx.permissions = TRY(parse_permissions(inputs.permissions_json));
    // The icon is a view and `assets` a plain pointer: both are borrowed, so what they refer to
    // must outlive the context.
    ctx.default_window_icon_png = inputs.window_icon_png;
    ctx.assets = inputs.assets;
    return ctx;
}

}  // namespace context
