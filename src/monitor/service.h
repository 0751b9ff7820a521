// The supervisor's process-table, port and kill service. It ends whole process trees with SIGKILL,
// finds and frees the processes holding a port, and reads and clears a leftover Next.js
// development server's lock. It never signals pid 0 or 1, the launcher itself, its ancestors or
// its process group.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/process_table.h"
#include "monitor/snapshots.h"

namespace monitor {

// The lock file a Next.js development server keeps at `.next/dev/lock`.
struct NextDevLock {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    bool operator==(const NextDevLock&) const = default;
};

// The shared table, locked for as long as the holder keeps this.
struct LockedProcessTable {
    std::unique_lock<std::mutex> lock;
    ProcessTable& table;
};

class MonitorService {
  public:
    // The shared table starts filled, so the first CPU figures cover the time since start-up.
    MonitorService();
    MonitorService(const MonitorService&) = delete;
    MonitorService& operator=(const MonitorService&) = delete;

    [[nodiscard]] LockedProcessTable refresh_processes();
    [[nodiscard]] ProcessStats stats_for_pid(std::uint32_t pid);
    [[nodiscard]] std::map<std::uint32_t, ProcessStats> stats_for_pids(
        const std::vector<std::uint32_t>& pids);

    // The rest use a table of their own (or none) and may run on any thread at once.
    [[nodiscard]] static bool is_process_running(std::uint32_t pid);
    // True when something listens on the port on any local address, IPv4 or IPv6; also when the
    // socket table cannot be read, so that a doubtful port is never taken for free.
    [[nodiscard]] static bool is_port_open(std::uint16_t port);
    // Freezes the tree, then kills it deepest first; answers the pids killed, in kill order.
    static std::vector<std::uint32_t> kill_process_tree(std::uint32_t pid);
    // Like kill_process_tree for a child we started in a session of its own: also every process
    // still in that session, including descendants that were orphaned and adopted by init.
    static std::vector<std::uint32_t> kill_session_tree(std::uint32_t session_leader);
    // Every process of this user whose environment holds `entry` ("NAME=value") exactly, and the
    // trees below them: what a run left behind after leaving its session and its parent.
    static std::vector<std::uint32_t> kill_marked(std::string_view entry);
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    listening_pids_on_port(std::uint16_t port);
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    kill_processes_on_port(std::uint16_t port);
    [[nodiscard]] static std::optional<NextDevLock> read_next_dev_lock(
        const std::filesystem::path& folder);
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    cleanup_next_dev_lock(const std::filesystem::path& folder);

  private:
    std::mutex mutex_;
    ProcessTable table_;
};

// pid ≤ 1, the launcher, its ancestors and its process group's leader: never signalled.
[[nodiscard]] bool is_protected_pid(std::uint32_t pid);

// Whether the process works in the folder (its working folder at or below it) or names it on its
// command line: the test before a pid read from a project file is killed.
[[nodiscard]] bool process_belongs_to_folder(std::uint32_t pid,
                                             const std::filesystem::path& folder);

// Parses the lock file's text; none for anything but an object with non-negative integer `pid`
// and `port` (3000.0 and 3e3 are no lock).
[[nodiscard]] std::optional<NextDevLock> parse_next_dev_lock(std::string_view text);

}  // namespace monitor
