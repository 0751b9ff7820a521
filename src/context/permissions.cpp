/*
 * Turns permission JSON into lookup maps and answers from them whether a page may make a call.
 * parse_permissions builds the list; check_access looks a call's identifier up in it, denials
 * first, and returns pointers to the grants that fit. Those pointers then go to check_open_url or
 * check_open_path, which gather the scopes the grants name and test the target against them. The
 * pointers reach into the list, so it must outlive them and stay unchanged while they are in use.
 * The catalogue is parsed separately, and the checks here never consult it.
 */
#include "context/permissions.h"

#include <fmt/format.h>

#include "context/glob.h"
#include "util/try.h"

namespace context {
namespace {

using util::Json;

// Both sides are optional, so an object with neither gives an empty scope. One bad entry fails the
// whole scope instead of being skipped, because a dropped deny value would silently widen what is
// admitted.
[[nodiscard]] std::expected<Scope, std::string> read_scope(const Json& value,
                                                           std::string_view where) {
    if (!value.is_object()) return std::unexpected(fmt::format("scope {} is not an object", where));
    Scope scope;
    for (const char* side : {"allow", "deny"}) {
        if (!value.contains(side)) continue;
        const auto& list = value.at(side);
        if (!list.is_array())
            return std::unexpected(fmt::format("scope {}: `{}` is not a list", where, side));
        for (const auto& item : list) {
            // The order of these tests matters: once the size is known to be 1 and `url` or `path`
            // is present, begin() is that very member, so its string check and the reads below
            // need no key.
            if (!item.is_object() || item.size() != 1 ||
                !(item.contains("url") || item.contains("path")) || !item.begin()->is_string()) {
                return std::unexpected(fmt::format(
                    "scope {}: a value must be {{\"url\": ...}} or {{\"path\": ...}}", where));
            }
            // Globs are checked here, at load time, so a malformed pattern is reported with the
            // list and not met later during a call.
            TRY(validate_glob(item.begin()->get<std::string>()));
            (std::string_view(side) == "allow" ? scope.allow : scope.deny).push_back(item);
        }
    }
    return scope;
}

// An empty pattern list matches nothing. A grant with neither windows nor web views therefore fits
// no caller.
bool any_matches(std::span<const std::string> patterns, std::string_view label) {
    for (const auto& pattern : patterns) {
        if (glob_match(pattern, label, GlobMode::Text)) return true;
    }
    return false;
}

// Origin and label must both fit. A local grant never serves a remote page, and a remote grant
// never serves the program's own page, even if the URL pattern would match it.
bool grant_fits(const Grant& grant, const Caller& caller) {
    bool origin = grant.local ? caller.local
                              : !caller.local && glob_match(grant.remote_url_pattern, caller.url,
                                                            GlobMode::Text);
    if (!origin) return false;
    // Either label is enough. Grants built by parse_permissions have no web-view patterns, so for
    // them the window label decides.
    return any_matches(grant.webviews, caller.webview) || any_matches(grant.windows, caller.window);
}

// The allow and deny values that bind one opener call: the fitting grants' scopes and the
// module's own.
struct Limits {
    // These point at values owned by the PermissionList and are valid only as long as it is.
    std::vector<const Json*> allow;
    std::vector<const Json*> deny;
};

// Scopes are pooled, not paired with their grants: a deny value from one grant's scope also limits
// what another grant's scope allows. A scope named by two grants is added twice, which does not
// change the yes-or-no answer.
Limits collect_limits(const PermissionList& list, std::span<const Grant* const> grants,
                      std::string_view module) {
    Limits limits;
    auto take = [&](const Scope& scope) {
        for (const auto& v : scope.allow) limits.allow.push_back(&v);
        for (const auto& v : scope.deny) limits.deny.push_back(&v);
    };
    for (const auto* grant : grants) {
        // A grant without a scope number adds no values of its own; the module scope below may
        // still supply some.
        if (!grant->scope) continue;
        if (auto it = list.operation_scopes.find(*grant->scope);
            it != list.operation_scopes.end()) {
            take(it->second);
        }
    }
    // The module scope applies whichever grants fitted, even when none of them names a scope.
    if (auto it = list.module_scopes.find(std::string(module)); it != list.module_scopes.end()) {
        take(it->second);
    }
    return limits;
}

// Values holding the other key are passed over, so a `path` value never matches a URL. An empty
// list gives false, which makes a missing allow list refuse and a missing deny list forbid
// nothing.
bool limit_matches(const std::vector<const Json*>& values, std::string_view key,
                   std::string_view text, GlobMode mode) {
    for (const auto* value : values) {
        auto it = value->find(key);
        if (it != value->end() && glob_match(it->get<std::string>(), text, mode)) return true;
    }
    return false;
}

}  // namespace

// For "plugin:window|set_size" the prefix takes 7 characters, the bar is found at 6 in the rest,
// and "window" is returned. An identifier without the prefix or the bar gives an empty view. The
// result is a view into the argument, so the argument's text must outlive it.
std::string_view operation_module(std::string_view identifier) {
    constexpr std::string_view prefix = "plugin:";
    if (identifier.substr(0, prefix.size()) != prefix) return {};
    auto rest = identifier.substr(prefix.size());
    auto bar = rest.find('|');
    return bar == std::string_view::npos ? std::string_view{} : rest.substr(0, bar);
}

std::expected<PermissionList, std::string> parse_permissions(std::string_view text) {
    auto parsed = util::parse_json_strict(text);
    if (!parsed) return std::unexpected("permission list: " + parsed.error());
    const Json& root = *parsed;
    // at(), get() and stoull report missing members, wrong types and non-numeric scope keys by
    // throwing; the handler below turns these into the error result, so callers see one kind of
    // failure.
    try {
        PermissionList list;
        list.own_commands_governed = root.value("ownCommandsGoverned", false);

        // Operation scopes must be read before the grants, which are checked against this map.
        // JSON keys are strings, hence the conversion to a number.
        for (const auto& [number, scope] : root.at("operationScopes").items()) {
            auto read = TRY(read_scope(scope, number));
            list.operation_scopes.emplace(std::stoull(number), std::move(read));
        }
        for (const auto& [module, scope] : root.at("moduleScopes").items()) {
            auto read = TRY(read_scope(scope, module));
            list.module_scopes.emplace(module, std::move(read));
        }

        // The one window list is copied into every grant and every denial built below.
        std::vector<std::string> windows;
        for (const auto& pattern : root.at("windows")) {
            auto label = pattern.get<std::string>();
            TRY(validate_glob(label));
            windows.push_back(std::move(label));
        }
        const Json& grant_scopes = root.at("grantScopes");
        for (const auto& [module, operations] : root.at("granted").items()) {
            for (const auto& operation : operations) {
                auto identifier = fmt::format("plugin:{}|{}", module, operation.get<std::string>());
                Grant grant{.local = true,
                            .remote_url_pattern = {},
                            .windows = windows,
                            .webviews = {},
                            .scope = std::nullopt};
                if (grant_scopes.contains(identifier)) {
                    auto number = grant_scopes.at(identifier).get<std::uint64_t>();
                    // collect_limits skips an unknown number silently, which would lose that
                    // scope's deny values, so a dangling reference has to fail here.
                    if (!list.operation_scopes.contains(number)) {
                        return std::unexpected(
                            fmt::format("{} names the unknown scope {}", identifier, number));
                    }
                    grant.scope = number;
                }
                // A repeated operation is an error, not a merge, so each identifier in a parsed
                // list has exactly one grant.
                if (list.grants.contains(identifier)) {
                    return std::unexpected(fmt::format("{} is granted twice", identifier));
                }
                list.grants[identifier].push_back(std::move(grant));
            }
        }
        // The member is optional. It is held in a named variable because items() refers to the
        // object it walks, which must live through the loop. Only the keys count; their values are
        // ignored.
        const Json deny = root.value("deny", Json::object());
        for (const auto& [identifier, value] : deny.items()) {
            (void)value;
            // Denials reuse the Grant type so that grant_fits can judge them too. Being local,
            // they bind the program's own page in the listed windows.
            Grant grant{.local = true,
                        .remote_url_pattern = {},
                        .windows = windows,
                        .webviews = {},
                        .scope = std::nullopt};
            list.deny[identifier].push_back(std::move(grant));
        }
        return list;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("permission list: {}", e.what()));
    }
}

std::expected<PermissionCatalogue, std::string> parse_permission_catalogue(std::string_view text) {
    auto parsed = util::parse_json_strict(text);
    if (!parsed) return std::unexpected("permission catalogue: " + parsed.error());
    try {
        const Json& root = *parsed;
        const Json& catalogue = root.at("catalogue");
        // Permission names use hyphens where operations use underscores: `set_size` yields
        // "allow-set-size" and "deny-set-size", while the identifiers stored under them keep the
        // underscore.
        auto hyphens = [](std::string name) {
            for (auto& c : name) {
                if (c == '_') c = '-';
            }
            return name;
        };
        auto identifier = [](std::string_view module, std::string_view op) {
            return fmt::format("plugin:{}|{}", module, op);
        };
        PermissionCatalogue out;
        // Granted and ungranted operations are merged first, so a module split between the two
        // gets its named permissions in one pass.
        std::map<std::string, std::vector<std::string>> operations;
        for (const auto& [module, ops] : root.at("granted").items()) {
            for (const auto& op : ops) operations[module].push_back(op.get<std::string>());
        }
        for (const auto& [module, ops] : catalogue.at("ungranted").items()) {
            for (const auto& op : ops) operations[module].push_back(op.get<std::string>());
        }
        for (const auto& [module, ops] : operations) {
            auto& named = out.modules[module];
            for (const auto& op : ops) {
                named["allow-" + hyphens(op)].allows.push_back(identifier(module, op));
                named["deny-" + hyphens(op)].denies.push_back(identifier(module, op));
            }
            auto& defaults = named["default"];
            const Json& sets = catalogue.at("defaultSets");
            // Without a default set of its own, a module defaults to its granted operations. A
            // module that has neither makes at() throw, and the whole catalogue is rejected.
            const Json& members =
                sets.contains(module) ? sets.at(module) : root.at("granted").at(module);
            for (const auto& op : members)
                defaults.allows.push_back(identifier(module, op.get<std::string>()));
        }
        // Alias names are used as written, without the hyphen conversion. An alias equal to an
        // existing name adds its target to that permission instead of replacing it.
        for (const auto& [module, aliases] : catalogue.at("aliases").items()) {
            for (const auto& [alias, op] : aliases.items()) {
                auto target = identifier(module, op.get<std::string>());
                out.modules[module]["allow-" + alias].allows.push_back(target);
                out.modules[module]["deny-" + alias].denies.push_back(target);
            }
        }
        for (const auto& [module, permissions] : catalogue.at("scoped").items()) {
            for (const auto& [name, scope] : permissions.items()) {
                auto read = TRY(read_scope(scope, name));
                // Sets only the scope: an existing permission keeps its allows and denies, and a
                // new name starts with both empty.
                out.modules[module][name].scope = std::move(read);
            }
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("permission catalogue: {}", e.what()));
    }
}

// On success the result is never empty. Every fitting grant is returned, not just the first,
// because each may name a scope that the opener checks need.
std::expected<std::vector<const Grant*>, std::string> check_access(const PermissionList& list,
                                                                   std::string_view identifier,
                                                                   const Caller& caller) {
    auto refused = [&] {
        return std::unexpected(
            fmt::format("{} not allowed on window {}", identifier, caller.window));
    };
    // Denials come first, and one that fits settles the call, so no grant can override it.
    if (auto it = list.deny.find(std::string(identifier)); it != list.deny.end()) {
        for (const auto& grant : it->second) {
            if (grant_fits(grant, caller)) return refused();
        }
    }
    auto it = list.grants.find(std::string(identifier));
    if (it == list.grants.end()) return refused();
    std::vector<const Grant*> fitting;
    for (const auto& grant : it->second) {
        if (grant_fits(grant, caller)) fitting.push_back(&grant);
    }
    if (fitting.empty()) return refused();
    return fitting;
}

std::expected<void, std::string> check_own_command(const PermissionList& list,
                                                   std::string_view command, const Caller& caller) {
    // The shortcut needs both conditions. A remote page always goes through the list, and the own
    // page does too once the list governs own commands.
    if (caller.local && !list.own_commands_governed) return {};
    // The list grants none of the program's own commands, so this refuses; it is still asked so
    // that a governed list would decide by its grants.
    auto fitting = check_access(list, command, caller);
    // The text from check_access is replaced by one worded for commands; the fitting grants are
    // not needed here.
    if (!fitting)
        return std::unexpected(
            fmt::format("Command {} not allowed on window {}", command, caller.window));
    return {};
}

namespace {

// A url and a path are checked alike; they differ in the limit key and how its globs read.
[[nodiscard]] std::expected<void, std::string> check_open(
    const PermissionList& list, std::span<const Grant* const> grants, std::string_view key,
    GlobMode mode, std::string_view target, const std::optional<std::string>& with_app) {
    // Naming a program to open with is refused before any limit is read, since the limits describe
    // targets and not programs.
    if (with_app) {
        return std::unexpected(
            fmt::format("Not allowed to open {} {} with {}", key, target, *with_app));
    }
    auto limits = collect_limits(list, grants, "opener");
    if (limit_matches(limits.allow, key, target, mode) &&
        !limit_matches(limits.deny, key, target, mode)) {
        return {};
    }
    return std::unexpected(fmt::format("Not allowed to open {} {}", key, target));
}

}  // namespace

std::expected<void, std::string> check_open_url(const PermissionList& list,
                                                std::span<const Grant* const> grants,
                                                std::string_view url,
                                                const std::optional<std::string>& with_app) {
    return check_open(list, grants, "url", GlobMode::Text, url, with_app);
}

std::expected<void, std::string> check_open_path(const PermissionList& list,
                                                 std::span<const Grant* const> grants,
                                                 std::string_view path,
                                                 const std::optional<std::string>& with_app) {
    return check_open(list, grants, "path", GlobMode::Path, path, with_app);
}

}  // namespace context
