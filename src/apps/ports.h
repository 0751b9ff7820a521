// The managed port range and the ports window's commands: which Auto apps need a port and why,
// the bulk allocation that gives each group of apps its own block of the range, setting or
// re-picking one app's port, and editing the range. Every command holds the configuration write
// lock from its load to the end of its save, so its checks and its change see one configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/registry.h"
#include "config/records.h"
#include "util/json.h"

namespace apps {

// The app-list operations work on the configuration's own records.
using config::LauncherConfig;
using config::PortRegistry;

enum class NeedReason { Forced, OutOfRange, Conflict, Reserved, Missing };

// "forced", "out-of-range", "conflict", "reserved", "missing".
[[nodiscard]] std::string_view reason_text(NeedReason reason);

// (position in `apps`, reason), in app order.
using NeedingList = std::vector<std::pair<std::size_t, NeedReason>>;

[[nodiscard]] NeedingList collect_needing(const LauncherConfig& config, bool force);

struct PortAllocationTarget {
    std::string app_id;
    std::string app_name;
    std::optional<std::string> group_label;
    std::optional<std::uint16_t> current_port;
    std::string reason;
    bool operator==(const PortAllocationTarget&) const = default;
};

[[nodiscard]] util::Json to_json(const std::vector<PortAllocationTarget>& targets);

// Gives every needing app a port from its group's block. Never port 0, never a port another app
// keeps or a reserved one; a full range ends the allocation and the rest keep what they have.
void allocate_all_ports_in_place(LauncherConfig& config, bool force);

[[nodiscard]] std::vector<PortAllocationTarget> preview_allocate_all(bool force_all);
[[nodiscard]] ConfigResult allocate_all_ports(bool force_all);
[[nodiscard]] ConfigResult reassign_app_port(std::string_view app_id,
                                             std::optional<std::uint16_t> port);
[[nodiscard]] ConfigResult auto_assign_port(std::string_view app_id);
[[nodiscard]] ConfigResult save_port_registry(const PortRegistry& registry);
[[nodiscard]] ConfigResult save_port_allocation_enabled(bool enabled);

}  // namespace apps
