/*
 * Finds the Auto apps that need a port from the managed range and assigns one. One scan,
 * collect_needing, decides who needs a port and why: the preview turns its list into rows, while
 * the bulk allocation scans again on the configuration it is about to change and hands out ports
 * group by group. The single-port commands load, check and save under one hold of the
 * configuration lock, and a refusal returns before the save. The registry commands change only the
 * range settings, not the apps' ports.
 */
#include "apps/ports.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/store.h"
#include "project/project.h"
#include "util/try.h"

namespace apps {

using config::AppEntry;
using config::load_config;
using config::lock_config;
using config::save_config;

namespace {

// Distance between the first ports of neighbouring groups. It is a starting offset, not a limit: a
// larger group runs on into the next block.
constexpr std::uint32_t kGroupBlock = 100;
constexpr std::uint32_t kPortCeiling = 65535;

// The key apps of one group share: `groupId` when present (even empty), else `groupLabel`, else
// the one key of all apps without either (none).
std::optional<std::string_view> group_key(const AppEntry& app) {
    // The view points into the app's own string, so a key lives only as long as that string stays
    // put. Ids and labels share one key space: an app with the id "x" and one with only the label
    // "x" fall into one group.
    if (app.group_id) return *app.group_id;
    if (app.group_label) return *app.group_label;
    return std::nullopt;
}

struct OptionalKeyHash {
    std::size_t operator()(const std::optional<std::string_view>& key) const {
        return key ? std::hash<std::string_view>{}(*key) * 31 + 1 : 0;
    }
};

// With a range of 3000 to 3999, group 2 starts at 3200. Group 10 would start at 4000, beyond the
// range, so it starts at 3000 like group 0.
std::uint16_t block_start(const PortRegistry& registry, std::size_t group_index) {
    std::uint64_t offset =
        std::min<std::uint64_t>(std::uint64_t{group_index} * kGroupBlock, kPortCeiling);
    auto start = std::min<std::uint64_t>(registry.min + offset, kPortCeiling);
    if (start > registry.max) return registry.min;
    return static_cast<std::uint16_t>(start);
}

}  // namespace

std::string_view reason_text(NeedReason reason) {
    switch (reason) {
        case NeedReason::Forced:
            return "forced";
        case NeedReason::OutOfRange:
            return "out-of-range";
        case NeedReason::Conflict:
            return "conflict";
        case NeedReason::Reserved:
            return "reserved";
        case NeedReason::Missing:
            return "missing";
    }
    return "";
}

// An app gets at most one reason, the first that applies. `force` matters only for apps that hold
// a port; one without a port is listed only when its dev or start command needs a managed port.
NeedingList collect_needing(const LauncherConfig& config, bool force) {
    NeedingList needing;
    const auto& registry = config.port_registry;
    if (!registry.enabled) return needing;
    std::unordered_map<std::uint16_t, std::size_t> holders;
    // Counts apps with Auto off too. Two Auto apps on 3000 are both listed as conflicts; if one
    // has Auto off, only the other is.
    for (const auto& app : config.apps)
        if (app.port) ++holders[*app.port];
    for (std::size_t i = 0; i < config.apps.size(); ++i) {
        const auto& app = config.apps[i];
        if (!app.auto_port) continue;
        if (app.port) {
            auto p = *app.port;
            if (force)
                needing.emplace_back(i, NeedReason::Forced);
            else if (p < registry.min || p > registry.max)
                needing.emplace_back(i, NeedReason::OutOfRange);
            else if (holders[p] > 1)
                needing.emplace_back(i, NeedReason::Conflict);
            else if (std::ranges::find(registry.reserved, p) != registry.reserved.end())
                needing.emplace_back(i, NeedReason::Reserved);
        } else if (project::needs_managed_port(app.subfolder, app.dev_command) ||
                   project::needs_managed_port(app.subfolder, app.start_command)) {
            needing.emplace_back(i, NeedReason::Missing);
        }
    }
    return needing;
}

util::Json to_json(const std::vector<PortAllocationTarget>& targets) {
    util::Json out = util::Json::array();
    for (const auto& t : targets) {
        util::Json row = util::Json::object();
        row["appId"] = t.app_id;
        row["appName"] = t.app_name;
        row["groupLabel"] = t.group_label ? util::Json(*t.group_label) : util::Json(nullptr);
        row["currentPort"] = t.current_port ? util::Json(*t.current_port) : util::Json(nullptr);
        row["reason"] = t.reason;
        out.push_back(std::move(row));
    }
    return out;
}

void allocate_all_ports_in_place(LauncherConfig& config, bool force) {
    const auto registry = config.port_registry;
    if (!registry.enabled) return;
    auto needing = collect_needing(config, force);
    // A reversed range must stop here: the unsigned size computed below would wrap around.
    if (needing.empty() || registry.max < registry.min) return;

    std::unordered_set<std::size_t> needing_positions;
    for (const auto& [position, reason] : needing) needing_positions.insert(position);
    // Ports held by needing apps stay out of this set and so count as free: of two Auto apps
    // clashing on 3000, one may get 3000 again.
    std::unordered_set<std::uint16_t> used(registry.reserved.begin(), registry.reserved.end());
    used.insert(0);  // never a valid port to hand out, whatever the range says
    for (std::size_t i = 0; i < config.apps.size(); ++i)
        if (!needing_positions.contains(i) && config.apps[i].port)
            used.insert(*config.apps[i].port);

    std::unordered_map<std::optional<std::string_view>, std::size_t, OptionalKeyHash> group_index;
    // Groups are numbered by first appearance among all apps, not just the needing ones, so a
    // group's block does not depend on who needs a port. The keys view strings in config.apps;
    // only ports change below, which keeps them valid.
    for (const auto& app : config.apps) group_index.try_emplace(group_key(app), group_index.size());
    // Needing apps per group index, each group in app order.
    std::vector<std::vector<std::size_t>> groups(group_index.size());
    for (const auto& [position, reason] : needing)
        groups[group_index.at(group_key(config.apps[position]))].push_back(position);

    // Widened to 32 bits so that a range of 0 to 65535 counts 65536 ports instead of wrapping to
    // 0.
    const std::uint32_t range_size = std::uint32_t{registry.max} - registry.min + 1;
    auto next = [&](std::uint16_t port) {
        return port >= registry.max ? registry.min : static_cast<std::uint16_t>(port + 1);
    };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].empty()) continue;
        std::uint16_t cursor = block_start(registry, g);
        for (auto position : groups[g]) {
            std::uint32_t looked = 0;
            // Counting the looks ends the search after one full round: with three ports, all used,
            // the third step is back at the start.
            while (used.contains(cursor) && looked < range_size) {
                cursor = next(cursor);
                ++looked;
            }
            if (used.contains(cursor)) return;  // the range is full: the rest keep their ports
            config.apps[position].port = cursor;
            used.insert(cursor);
            cursor = next(cursor);
        }
    }
}

std::vector<PortAllocationTarget> preview_allocate_all(bool force_all) {
    auto config = load_config();
    std::vector<PortAllocationTarget> targets;
    for (const auto& [position, reason] : collect_needing(config, force_all)) {
        const auto& app = config.apps[position];
        targets.push_back(
            {app.id, app.name, app.group_label, app.port, std::string(reason_text(reason))});
    }
    return targets;
}

ConfigResult allocate_all_ports(bool force_all) {
    return config::update_config(
        [&](LauncherConfig& config) { allocate_all_ports_in_place(config, force_all); });
}

// An empty `port` clears the app's port; it passes the zero check because an empty optional does
// not equal 0. An unknown id changes no app, yet the configuration is still saved and returned.
ConfigResult reassign_app_port(std::string_view app_id, std::optional<std::uint16_t> port) {
    if (port == 0) return std::unexpected(std::string(kPortZeroText));
    auto guard = lock_config();
    auto config = TRY(config::load_config_for_change());
    // Two empty ports compare equal, so without this condition clearing a port would be refused
    // whenever another app has none.
    if (port) {
        bool taken = std::ranges::any_of(
            config.apps, [&](const AppEntry& app) { return app.id != app_id && app.port == port; });
        if (taken)
            return std::unexpected(
                fmt::format("port {} is already assigned to another app", *port));
        const auto& reserved = config.port_registry.reserved;
        if (std::ranges::find(reserved, *port) != reserved.end())
            return std::unexpected(fmt::format("port {} is reserved", *port));
    }
    if (auto* app = config.find_app(app_id)) {
        if (!app->auto_port)
            return std::unexpected(std::string("port is read-only while Auto is off"));
        app->port = port;
    }
    TRY(save_config(config));
    return config;
}

ConfigResult auto_assign_port(std::string_view app_id) {
    auto guard = lock_config();
    auto config = TRY(config::load_config_for_change());
    if (!config.port_registry.enabled)
        return std::unexpected(std::string("auto port allocation is turned off"));
    // Here an unknown id is an error, with the same text as Auto being off. The pointer leads into
    // config.apps, so the list must not be resized before the port is written.
    auto* app = config.find_app(app_id);
    if (!app || !app->auto_port)
        return std::unexpected(std::string("auto port allocation is turned off for this app"));
    auto port = project::allocate_unique_port(config.apps, app_id, config.port_registry);
    if (!port) return std::unexpected(project::no_free_port_text(config.port_registry));
    app->port = *port;
    TRY(save_config(config));
    return config;
}

ConfigResult save_port_registry(const PortRegistry& registry) {
    if (registry.min == 0 || registry.max == 0)
        return std::unexpected(std::string("port range bounds must be greater than 0"));
    if (registry.max < registry.min)
        return std::unexpected(std::string("port range min must be <= max"));
    for (auto port : registry.reserved) {
        if (port < registry.min || port > registry.max)
            return std::unexpected(fmt::format("reserved port {} is outside the range {}-{}", port,
                                               registry.min, registry.max));
    }
    // Sorting comes first because unique drops only neighbouring repeats: 3005, 3001, 3005 becomes
    // 3001, 3005.
    auto reserved = registry.reserved;
    std::ranges::sort(reserved);
    reserved.erase(std::unique(reserved.begin(), reserved.end()), reserved.end());
    return config::update_config([&](LauncherConfig& config) {
        // Copied field by field so that the stored `enabled` switch survives; the given registry's
        // own switch is ignored.
        config.port_registry.min = registry.min;
        config.port_registry.max = registry.max;
        config.port_registry.reserved = reserved;
    });
}

// Ports already held are left alone here. With the switch off, collect_needing lists nothing and
// auto_assign_port refuses.
ConfigResult save_port_allocation_enabled(bool enabled) {
    return config::update_config(
        [&](LauncherConfig& config) { config.port_registry.enabled = enabled; });
}

}  // namespace apps
