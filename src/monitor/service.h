// The supervisor's process-table, port and kill service. It ends whole process trees with SIGKILL,
// finds and frees the processes holding a port, and reads and clears a leftover Next.js
// development server's lock. It never signals pid 0 or 1, the launcher itself, its ancestors or
// its process group. The ending of process trees is monitor/tree_stop.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/process_index.h"
#include "monitor/process_table.h"
#include "monitor/snapshots.h"
#include "monitor/sockets.h"
#include "monitor/tree_stop.h"

namespace monitor {

// The lock file a Next.js development server keeps at `.next/dev/lock`.
struct NextDevLock {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    bool operator==(const NextDevLock&) const = default;
};

// How the live-server test looks at ports: straight from the kernel each time, or from the socket
// table one monitoring pass read once.
class PortProbe {
  public:
    virtual ~PortProbe() = default;
    // True when something listens on the port, or when the socket table cannot be read.
    [[nodiscard]] virtual bool port_open(std::uint16_t port) = 0;
    // True when a process of the tree below `root` holds one of the port's listening sockets.
    [[nodiscard]] virtual bool listener_within(std::uint16_t port, std::uint32_t root) = 0;
    // The TCP ports that processes of the tree below `root` listen on, ascending, each once.
    [[nodiscard]] virtual std::vector<std::uint16_t> ports_within(std::uint32_t root) = 0;
};

// What ports_within last found for each tree, kept from one pass to the next. While a tree's
// members and the machine's listening sockets are unchanged, one readlink for each socket the tree
// held tells whether it still holds them, in place of a read of every member's descriptors; when
// one fails, another member may still hold the socket, and the tree is looked through again. A
// listening socket handed to a member from outside (over a unix socket) changes neither, so
// every tree is also looked through afresh at least every `kFreshLook`.
class TreePorts {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kFreshLook = std::chrono::seconds(30);

    // The TCP ports that `members` listen on among `table`, ascending, each once.
    [[nodiscard]] std::vector<std::uint16_t> ports_within(std::uint32_t root,
                                                          const std::vector<std::uint32_t>& members,
                                                          const std::vector<ListeningSocket>& table,
                                                          Clock::time_point now);

  private:
    struct Tree {
        std::vector<std::uint32_t> members;
        std::set<std::uint64_t> table;  // the listening sockets' inodes
        std::map<std::uint64_t, SocketHolding> held;
        std::vector<std::uint16_t> ports;
        Clock::time_point looked_at{};
        Clock::time_point used_at{};
    };
    std::map<std::uint32_t, Tree> trees_;
};

// The probe that asks the kernel afresh on every question.
[[nodiscard]] PortProbe& kernel_ports();

// One monitoring pass: the shared process index scanned once and held locked, and the listening
// sockets read at most once, for everything the pass asks.
class MonitorPass final : public PortProbe {
  public:
    MonitorPass(std::unique_lock<std::mutex> lock, ProcessIndex& index, TreePorts& tree_ports);

    [[nodiscard]] bool port_open(std::uint16_t port) override;
    [[nodiscard]] bool listener_within(std::uint16_t port, std::uint32_t root) override;
    [[nodiscard]] std::vector<std::uint16_t> ports_within(std::uint32_t root) override;
    [[nodiscard]] ProcessStats measure(std::uint32_t root) { return index_.measure(root); }
    // The processes holding each port's listening sockets, in ascending order; none for a port
    // without a listener. They are looked for first in the trees below `owned`, and in the rest of
    // /proc only for the ports none of those holds, in one look for all of them.
    [[nodiscard]] std::map<std::uint16_t, std::vector<std::uint32_t>> listeners(
        const std::vector<std::uint16_t>& ports, const std::vector<std::uint32_t>& owned);

  private:
    const std::vector<ListeningSocket>* sockets();

    std::unique_lock<std::mutex> lock_;
    ProcessIndex& index_;
    TreePorts& tree_ports_;
    bool sockets_read_ = false;
    std::optional<std::vector<ListeningSocket>> sockets_;
    std::vector<std::uint32_t> members_;
};

class MonitorService {
  public:
    // The shared table starts filled, so the first CPU figures cover the time since start-up.
    MonitorService();
    MonitorService(const MonitorService&) = delete;
    MonitorService& operator=(const MonitorService&) = delete;

    // Starts a pass; other passes and stats wait until it ends.
    [[nodiscard]] MonitorPass begin_pass();
    [[nodiscard]] ProcessStats stats_for_pid(std::uint32_t pid);
    [[nodiscard]] std::map<std::uint32_t, ProcessStats> stats_for_pids(
        const std::vector<std::uint32_t>& pids);

    // The rest use a table of their own (or none) and may run on any thread at once.
    [[nodiscard]] static bool is_process_running(std::uint32_t pid);
    // True when something listens on the port on any local address, IPv4 or IPv6; also when the
    // socket table cannot be read, so that a doubtful port is never taken for free.
    [[nodiscard]] static bool is_port_open(std::uint16_t port);
    // The tree stop (monitor/tree_stop.h).
    static std::vector<std::uint32_t> kill_process_tree(std::uint32_t pid) {
        return kill_tree(pid);
    }
    static std::vector<std::uint32_t> kill_session_tree(std::uint32_t session_leader) {
        return kill_run_session(session_leader);
    }
    static std::vector<std::uint32_t> kill_left_run(std::string_view entry) {
        return kill_marked_run(entry);
    }
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    listening_pids_on_port(std::uint16_t port);
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    kill_processes_on_port(std::uint16_t port);
    // Like kill_processes_on_port for a port that a project's file names: only while every
    // listener belongs to the folder (process_belongs_to_folder). When one does not, nothing more
    // is killed, and that attempt's listeners that do not belong are answered in `strangers`.
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    kill_project_listeners(std::uint16_t port, const std::filesystem::path& folder,
                           std::vector<std::uint32_t>& strangers);
    [[nodiscard]] static std::optional<NextDevLock> read_next_dev_lock(
        const std::filesystem::path& folder);
    // Ends the lock's server and frees the lock's port, each only of the project's own
    // processes; the port's listeners left because they are not are put in `strangers`.
    [[nodiscard]] static std::expected<std::vector<std::uint32_t>, std::string>
    cleanup_next_dev_lock(const std::filesystem::path& folder,
                          std::vector<std::uint32_t>* strangers = nullptr);

  private:
    std::mutex mutex_;
    ProcessIndex index_;
    TreePorts tree_ports_;  // under mutex_, as the index
};

// Whether the process works in the folder (its working folder at or below it) or names it on its
// command line: the test before a pid read from a project file is killed.
[[nodiscard]] bool process_belongs_to_folder(std::uint32_t pid,
                                             const std::filesystem::path& folder);

// Parses the lock file's text; none for anything but an object with non-negative integer `pid`
// and `port` (3000.0 and 3e3 are no lock).
[[nodiscard]] std::optional<NextDevLock> parse_next_dev_lock(std::string_view text);

}  // namespace monitor
