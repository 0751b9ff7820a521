// Which shell operations the page may call, from which windows and pages, within which limits.
// The list is fixed data (app/permissions.json), built once with the application context.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace context {

struct Grant {
    bool local = true;               // the program's own page; else remote, matched by pattern
    std::string remote_url_pattern;  // only for remote grants
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;
};

// Allow and deny values: objects with one key, `url` (glob over the whole URL) or `path` (glob
// over a file-system path).
struct Scope {
    std::vector<util::Json> allow;
    std::vector<util::Json> deny;
};

struct PermissionList {
    std::map<std::string, std::vector<Grant>> grants;  // identifier order
    std::map<std::string, std::vector<Grant>> deny;
    std::map<std::uint64_t, Scope> operation_scopes;
    std::map<std::string, Scope> module_scopes;
    bool own_commands_governed = false;
};

// The shell's named permissions, handed over beside the list: for every operation one that allows
// it and one that denies it ("allow-set-size"), a default set per module ("default"), and a few
// extra ones. They take no part in the access check; the list alone decides.
struct NamedPermission {
    std::vector<std::string> allows;  // operation identifiers
    std::vector<std::string> denies;
    Scope scope;
};

struct PermissionCatalogue {
    std::map<std::string, std::map<std::string, NamedPermission>> modules;
};

// Who is calling: the window and web-view labels and the page's origin.
struct Caller {
    std::string window;
    std::string webview;
    bool local = false;
    std::string url;  // the calling page's address (read for remote grants)
};

// An operation identifier is "plugin:{module}|{operation}".
[[nodiscard]] std::string_view operation_module(std::string_view identifier);

// Reads the permission list from its JSON form; the window patterns must be valid globs.
[[nodiscard]] std::expected<PermissionList, std::string> parse_permissions(std::string_view json);

// Reads the catalogue from the same JSON form as the list (its "granted" operations and its
// "catalogue" member).
[[nodiscard]] std::expected<PermissionCatalogue, std::string> parse_permission_catalogue(
    std::string_view json);

// The grants that fit the call, or the refusal text naming the operation.
[[nodiscard]] std::expected<std::vector<const Grant*>, std::string> check_access(
    const PermissionList& list, std::string_view identifier, const Caller& caller);

// Whether a call that names one of the program's own commands may reach the command table: the
// own page passes unchecked; any other page is refused.
[[nodiscard]] std::expected<void, std::string> check_own_command(const PermissionList& list,
                                                                 std::string_view command,
                                                                 const Caller& caller);

// The opener's limits, applied after the access check with the grants it answered.
[[nodiscard]] std::expected<void, std::string> check_open_url(
    const PermissionList& list, std::span<const Grant* const> grants, std::string_view url,
    const std::optional<std::string>& with_app);
[[nodiscard]] std::expected<void, std::string> check_open_path(
    const PermissionList& list, std::span<const Grant* const> grants, std::string_view path,
    const std::optional<std::string>& with_app);

}  // namespace context
