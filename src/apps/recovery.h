// Lost-app recovery: apps that cache-sizes.json still lists but config.json lacks are rebuilt
// from the unregistered projects under ~/Projects/productions and ~/Projects/pilots, each lost id
// taking the project whose current cache size is closest to the size recorded for it.
//
// A run that leaves lost ids unmatched is remembered with a fingerprint of everything it looked
// at; later loads skip the scans until that fingerprint changes, so a lost id that never matches
// does not make every configuration load rescan and remeasure the project roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace apps {

// The app-list operations work on the configuration's own records.
using config::AppEntry;
using config::CacheSizesRecoveryHint;
using config::LauncherConfig;

// The recorded size of the id ("{id}:total"), 0 when absent.
[[nodiscard]] std::uint64_t cache_total_for_app(const CacheSizesRecoveryHint& hint,
                                                std::string_view app_id);

// One unregistered project offered to the matching.
struct ScoredProject {
    std::string folder;
    std::string name;
    std::string dev_command;
    std::string build_command;
    std::string start_command;
    std::optional<std::string> icon;
    std::uint64_t size = 0;
};

struct LostEntry {
    std::string id;
    std::uint64_t size = 0;
};

// The pairs (lost entry, project) the matching accepts, in acceptance order, as positions in the
// given lists. Both lists are ordered by size inside, largest first, earlier first among equals.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> match_lost_apps(
    const std::vector<LostEntry>& lost, const std::vector<ScoredProject>& projects);

// The rebuilt entry of a lost id.
[[nodiscard]] AppEntry rebuilt_app(const std::string& id, const ScoredProject& project);

// Appends the rebuilt apps; answers whether any was appended. Runs under the write lock.
bool recover_missing_apps(LauncherConfig& config);

// Installs the recovery into every configuration load (the program and the host call it at
// start, before the first load).
void install_lost_app_recovery();

// Forgets the remembered failed run (tests that change HOME).
void reset_lost_app_recovery_memo_for_tests();

}  // namespace apps
