#include "monitor/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "monitor/sockets.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/try.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the killed processes of a tree are given to end before the kill answers.
constexpr auto kSettleTime = 30ms;
// How long a stop waits for the stopped processes to halt before reading their children anyway
// (a process in an uninterruptible wait halts only when the wait ends).
constexpr auto kHaltTime = 100ms;

// A pid beyond the signed range would reach kill(2) as a negative number: a process group, or
// with -1 every process we may signal.
bool out_of_range(std::uint32_t pid) {
    return pid > static_cast<std::uint32_t>(INT32_MAX);
}

std::set<std::uint32_t> protected_pids() {
    std::set<std::uint32_t> out{0, 1};
    auto self = static_cast<std::uint32_t>(::getpid());
    out.insert(self);
    auto group = ::getpgrp();
    if (group > 0) out.insert(static_cast<std::uint32_t>(group));
    // Our ancestors: ending one of them could end us, or the session we were started from.
    std::uint32_t pid = self;
    for (int depth = 0; depth < 128; ++depth) {
        auto info = read_process(pid);
        if (!info || !info->parent) break;
        pid = *info->parent;
        if (!out.insert(pid).second) break;
    }
    return out;
}

// The members to end, parents before children, leaving out protected processes and everything
// below them.
std::vector<std::uint32_t> members(const ProcessTable& table, std::uint32_t root,
                                   std::optional<std::uint32_t> session,
                                   const std::set<std::uint32_t>& shielded) {
    std::vector<std::uint32_t> order;
    std::set<std::uint32_t> excluded;
    for (auto pid : process_tree_pids(table, root)) {
        const auto* info = table.find(pid);
        bool below_excluded = info && info->parent && excluded.contains(*info->parent);
        if (shielded.contains(pid) || below_excluded) {
            excluded.insert(pid);
            continue;
        }
        order.push_back(pid);
    }
    if (session) {
        std::set<std::uint32_t> listed(order.begin(), order.end());
        for (const auto& [pid, info] : table.processes()) {
            if (info.session != *session || listed.contains(pid) || excluded.contains(pid))
                continue;
            if (shielded.contains(pid)) continue;
            for (auto member : process_tree_pids(table, pid)) {
                if (shielded.contains(member) || !listed.insert(member).second) continue;
                order.push_back(member);
            }
        }
    }
    return order;
}

// A stopped process is known to have halted once its state says so: until then it may still be
// inside a fork whose child its list of children does not show yet.
bool halted(std::uint32_t pid) {
    auto state = read_state(pid);
    return !state || *state == 'T' || *state == 't' || *state == 'Z' || *state == 'X';
}

bool is_zombie_or_gone(std::uint32_t pid) {
    auto state = read_state(pid);
    return !state || *state == 'Z' || *state == 'X';
}

void wait_halted(const std::vector<std::uint32_t>& pids, Clock::time_point deadline) {
    for (auto pid : pids) {
        while (!halted(pid) && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    }
}

// A descriptor for each process, taken while it is stopped, so that the kill reaches it and not a
// process that took over its pid, and so that its end can be waited for.
struct Handle {
    std::uint32_t pid = 0;
    int fd = -1;
};

int open_pidfd(std::uint32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool send_kill(const Handle& handle) {
    if (handle.fd >= 0)
        return ::syscall(SYS_pidfd_send_signal, handle.fd, SIGKILL, nullptr, 0) == 0;
    return ::kill(static_cast<pid_t>(handle.pid), SIGKILL) == 0;
}

// Waits until every killed process has ended (its descriptor turns readable), for at most
// kSettleTime; without descriptors, for all of it.
void wait_ended(std::vector<Handle>& killed) {
    auto deadline = Clock::now() + kSettleTime;
    std::vector<pollfd> fds;
    bool blind = false;
    for (const auto& handle : killed) {
        if (handle.fd >= 0)
            fds.push_back({handle.fd, POLLIN, 0});
        else
            blind = true;
    }
    if (blind) {
        std::this_thread::sleep_for(kSettleTime);
        return;
    }
    while (!fds.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) return;
        std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    }
}

// Where the kernel puts a process whose parent died: with the nearest ancestor that is a child
// subreaper, else with init. For a process of a session we started, that is the launcher (only
// when it is a subreaper itself; its own children are otherwise the processes it started) or one
// of the launcher's ancestors.
std::vector<std::uint32_t> adopters() {
    std::vector<std::uint32_t> out;
    auto self = static_cast<std::uint32_t>(::getpid());
    int subreaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) out.push_back(self);
    std::uint32_t pid = self;
    for (int depth = 0; depth < 128; ++depth) {
        auto info = read_process(pid);
        if (!info || !info->parent) break;
        pid = *info->parent;
        if (std::find(out.begin(), out.end(), pid) != out.end()) break;
        out.push_back(pid);
    }
    if (std::find(out.begin(), out.end(), 1u) == out.end()) out.push_back(1);
    return out;
}

// Stops, halts and walks: the processes whose lists of children could not be read are answered.
class Freezer {
  public:
    Freezer(const std::set<std::uint32_t>& shielded, Clock::time_point deadline)
        : shielded_(shielded), deadline_(deadline) {}

    // Adds the process and everything below it. Each member is stopped and its children are read
    // at once, so that the whole tree is stopped without waiting on any one member; a list read
    // before its process halted is read again once it has: a fork already under way when the stop
    // was sent still completes (only a fatal signal aborts it), so a list is final only then.
    void add_tree(std::uint32_t root) {
        if (!known_.insert(root).second) return;
        order_.push_back(root);
        std::vector<std::uint32_t> unsettled = stop_below({root});
        while (!unsettled.empty()) {
            wait_halted(unsettled, deadline_);
            std::vector<std::uint32_t> found;
            for (auto pid : unsettled) read_into(pid, found);
            unsettled = stop_below(std::move(found));
        }
    }

    // The session's processes that left the tree when a parent died, and what is below them.
    // Answers whether any were found.
    bool add_strays(std::uint32_t session) {
        bool found = false;
        for (auto adopter : adopters()) {
            auto children = read_children(adopter);
            if (!children) {
                lists_missing_ = true;
                continue;
            }
            for (auto child : *children) {
                if (known_.contains(child) || shielded_.contains(child)) continue;
                auto info = read_process(child);
                if (!info || info->session != session) continue;
                add_tree(child);
                found = true;
            }
        }
        return found;
    }

    // A kernel without lists of children: the whole table, read until it stops growing.
    void add_from_tables(std::uint32_t root, std::optional<std::uint32_t> session) {
        ProcessTable table;
        for (int round = 0; round < 8; ++round) {
            table.refresh();
            bool grew = false;
            for (auto pid : members(table, root, session, shielded_)) {
                if (!known_.insert(pid).second) continue;
                order_.push_back(pid);
                grew = true;
                (void)::kill(static_cast<pid_t>(pid), SIGSTOP);
            }
            if (!grew) break;
        }
    }

    [[nodiscard]] bool lists_missing() const { return lists_missing_; }
    [[nodiscard]] const std::vector<std::uint32_t>& order() const { return order_; }

  private:
    // Stops the given processes and everything below them, level by level without waiting:
    // answers those stopped.
    std::vector<std::uint32_t> stop_below(std::vector<std::uint32_t> pending) {
        std::vector<std::uint32_t> stopped;
        while (!pending.empty()) {
            std::vector<std::uint32_t> next;
            for (auto pid : pending) {
                if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) continue;
                stopped.push_back(pid);
                read_into(pid, next);
            }
            pending = std::move(next);
        }
        return stopped;
    }

    // The process's children not yet known, added to the tree and to `found`.
    void read_into(std::uint32_t pid, std::vector<std::uint32_t>& found) {
        auto children = read_children(pid);
        if (!children) {
            lists_missing_ = lists_missing_ || !is_zombie_or_gone(pid);
            return;
        }
        for (auto child : *children) {
            if (!admit(child)) continue;
            order_.push_back(child);
            found.push_back(child);
        }
    }

    bool admit(std::uint32_t pid) {
        // A shielded process is left alone with everything below it; a zombie has ended.
        if (shielded_.contains(pid) || known_.contains(pid) || is_zombie_or_gone(pid)) return false;
        known_.insert(pid);
        return true;
    }

    const std::set<std::uint32_t>& shielded_;
    Clock::time_point deadline_;
    std::set<std::uint32_t> known_;
    std::vector<std::uint32_t> order_;
    bool lists_missing_ = false;
};

std::vector<std::uint32_t> end_processes(std::uint32_t root, std::optional<std::uint32_t> session) {
    auto shielded = protected_pids();
    if (out_of_range(root) || shielded.contains(root)) return {};
    // Stop everything first, so that nothing forks or respawns a child between the moment the
    // tree is read and the moment its parent dies. No whole table is read: the tree comes from
    // the kernel's lists of children, and a session's processes that left the tree from the
    // lists of those that adopted them.
    Freezer freezer(shielded, Clock::now() + kHaltTime);
    freezer.add_tree(root);
    if (session) {
        for (int round = 0; round < 8 && freezer.add_strays(*session); ++round) {
        }
    }
    if (freezer.lists_missing()) freezer.add_from_tables(root, session);
    const auto& order = freezer.order();
    std::vector<Handle> handles;
    handles.reserve(order.size());
    for (auto pid : order) handles.push_back({pid, open_pidfd(pid)});
    std::vector<std::uint32_t> killed;
    std::vector<Handle> ended;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
        if (send_kill(*it)) {
            killed.push_back(it->pid);
            ended.push_back(*it);
        }
    }
    // The kernel closes a killed process's sockets before it counts as ended: once all have
    // ended, their ports are free.
    if (!killed.empty()) wait_ended(ended);
    for (auto& handle : handles)
        if (handle.fd >= 0) ::close(handle.fd);
    return killed;
}

void sort_unique(std::vector<std::uint32_t>& pids) {
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

std::string canonical_text(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    return ec ? folder.lexically_normal().string() : canonical.string();
}

// The ports of the listening sockets among `held`, ascending, each once.
std::vector<std::uint16_t> ports_of(const std::vector<ListeningSocket>& sockets,
                                    const std::map<std::uint64_t, SocketHolding>& held) {
    std::set<std::uint16_t> ports;
    for (const auto& socket : sockets)
        if (held.contains(socket.inode)) ports.insert(socket.port);
    return {ports.begin(), ports.end()};
}

std::set<std::uint64_t> inodes_of(const std::vector<ListeningSocket>& sockets) {
    std::set<std::uint64_t> inodes;
    for (const auto& socket : sockets) inodes.insert(socket.inode);
    return inodes;
}

// A process's environment as it was given to it ("NAME=value" entries, each ending in a zero
// byte), read only when the process is this user's: another user's are not ours to look into,
// nor to end.
bool process_environment(int proc_fd, std::uint32_t pid, uid_t uid, std::string& out) {
    char path[32];
    std::snprintf(path, sizeof path, "%u/environ", pid);
    int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ours = ::fstat(fd, &st) == 0 && st.st_uid == uid;
    out.clear();
    constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
    char chunk[16 * 1024];
    while (ours && out.size() < kMaxBytes) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ours;
}

// Whether one of the entries is exactly `entry`.
bool environment_holds(std::string_view environment, std::string_view entry) {
    for (std::size_t at = 0; at < environment.size();) {
        auto end = environment.find('\0', at);
        if (end == std::string_view::npos) end = environment.size();
        if (environment.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

enum class HolderLook { Quick, Complete };

std::expected<std::vector<std::uint32_t>, std::string> listening_pids(std::uint16_t port,
                                                                      HolderLook look) {
    // Port 0 names no port; every unbound socket would match it.
    if (port == 0) return std::vector<std::uint32_t>{};
    auto listening = socket_inodes_on_port(port, SocketQuery::Listening);
    if (!listening) return std::unexpected("port lookup failed: " + listening.error());
    std::vector<std::uint32_t> pids;
    if (look == HolderLook::Complete) {
        pids = pids_holding_sockets(*listening);
    } else {
        for (auto& [inode, holders] : quick_socket_holders(*listening))
            pids.insert(pids.end(), holders.begin(), holders.end());
    }
    if (pids.empty()) {
        // No listener: whatever else holds the port locally (a socket bound but not listening,
        // UDP). Sockets that only connect to this port elsewhere are not ours to end.
        auto bound = socket_inodes_on_port(port, SocketQuery::LocalPort);
        if (!bound) return std::unexpected("port lookup failed: " + bound.error());
        pids = pids_holding_sockets(*bound);
    }
    sort_unique(pids);
    return pids;
}

}  // namespace

bool is_protected_pid(std::uint32_t pid) {
    return out_of_range(pid) || protected_pids().contains(pid);
}

MonitorService::MonitorService() {
    index_.scan(true);
}

MonitorPass MonitorService::begin_pass() {
    std::unique_lock lock(mutex_);
    index_.scan();
    return MonitorPass(std::move(lock), index_, tree_ports_);
}

ProcessStats MonitorService::stats_for_pid(std::uint32_t pid) {
    auto stats = stats_for_pids({pid});
    return stats[pid];
}

std::map<std::uint32_t, ProcessStats> MonitorService::stats_for_pids(
    const std::vector<std::uint32_t>& pids) {
    auto pass = begin_pass();
    std::map<std::uint32_t, ProcessStats> out;
    for (auto root : pids) out[root] = pass.measure(root);
    return out;
}

MonitorPass::MonitorPass(std::unique_lock<std::mutex> lock, ProcessIndex& index,
                         TreePorts& tree_ports)
    : lock_(std::move(lock)), index_(index), tree_ports_(tree_ports) {}

const std::vector<ListeningSocket>* MonitorPass::sockets() {
    if (!sockets_read_) {
        sockets_read_ = true;
        if (auto table = listening_sockets()) sockets_ = std::move(*table);
    }
    return sockets_ ? &*sockets_ : nullptr;
}

bool MonitorPass::port_open(std::uint16_t port) {
    if (port == 0) return false;
    const auto* table = sockets();
    if (!table) return true;
    return std::ranges::any_of(*table, [&](const ListeningSocket& s) { return s.port == port; });
}

bool MonitorPass::listener_within(std::uint16_t port, std::uint32_t root) {
    const auto* table = sockets();
    if (!table || port == 0 || root == 0) return false;
    std::set<std::uint64_t> inodes;
    for (const auto& socket : *table)
        if (socket.port == port) inodes.insert(socket.inode);
    if (inodes.empty()) return false;
    index_.tree(root, members_);
    return !socket_holders(inodes, &members_).empty();
}

std::vector<std::uint16_t> MonitorPass::ports_within(std::uint32_t root) {
    const auto* table = sockets();
    if (!table || root == 0) return {};
    index_.tree(root, members_);
    return tree_ports_.ports_within(root, members_, *table, Clock::now());
}

std::map<std::uint16_t, std::vector<std::uint32_t>> MonitorPass::listeners(
    const std::vector<std::uint16_t>& ports, const std::vector<std::uint32_t>& owned) {
    std::map<std::uint16_t, std::vector<std::uint32_t>> out;
    const auto* table = sockets();
    if (!table) return out;
    std::map<std::uint16_t, std::set<std::uint64_t>> wanted;
    std::set<std::uint64_t> all;
    for (auto port : ports) {
        if (port == 0) continue;
        for (const auto& socket : *table) {
            if (socket.port != port) continue;
            wanted[port].insert(socket.inode);
            all.insert(socket.inode);
        }
    }
    if (all.empty()) return out;
    auto settle = [&](const std::map<std::uint64_t, std::vector<std::uint32_t>>& holders) {
        std::set<std::uint64_t> left;
        for (auto& [port, inodes] : wanted) {
            std::vector<std::uint32_t> pids;
            for (auto inode : inodes)
                if (auto it = holders.find(inode); it != holders.end())
                    pids.insert(pids.end(), it->second.begin(), it->second.end());
            if (pids.empty()) {
                left.insert(inodes.begin(), inodes.end());
                continue;
            }
            sort_unique(pids);
            out[port] = std::move(pids);
        }
        std::erase_if(wanted, [&](const auto& item) { return out.contains(item.first); });
        return left;
    };
    // Our own children are the likely holders, and the few of them are quickly looked through.
    std::vector<std::uint32_t> members;
    for (auto root : owned) {
        index_.tree(root, members_);
        members.insert(members.end(), members_.begin(), members_.end());
    }
    sort_unique(members);
    auto left = settle(socket_holders(all, &members));
    if (!left.empty()) (void)settle(quick_socket_holders(left));
    // No holder we may see: whatever else has the port locally, as listening_pids_on_port does.
    for (const auto& [port, inodes] : wanted) {
        auto bound = socket_inodes_on_port(port, SocketQuery::LocalPort);
        if (!bound) continue;
        auto pids = pids_holding_sockets(*bound);
        if (!pids.empty()) out[port] = std::move(pids);
    }
    return out;
}

std::vector<std::uint16_t> TreePorts::ports_within(std::uint32_t root,
                                                   const std::vector<std::uint32_t>& members,
                                                   const std::vector<ListeningSocket>& table,
                                                   Clock::time_point now) {
    // Trees no pass asked about for a while have ended or stopped being ours.
    std::erase_if(trees_,
                  [&](const auto& item) { return now - item.second.used_at > 2 * kFreshLook; });
    auto listening = inodes_of(table);
    auto& tree = trees_[root];
    tree.used_at = now;
    bool unchanged = tree.looked_at != Clock::time_point{} && now - tree.looked_at < kFreshLook &&
                     tree.members == members && tree.table == listening &&
                     std::ranges::all_of(tree.held, [](const auto& item) {
                         return still_holds(item.second, item.first);
                     });
    if (unchanged) return tree.ports;
    tree.held = holdings_among(listening, members);
    tree.ports = ports_of(table, tree.held);
    tree.members = members;
    tree.table = std::move(listening);
    tree.looked_at = now;
    return tree.ports;
}

PortProbe& kernel_ports() {
    class Kernel final : public PortProbe {
      public:
        bool port_open(std::uint16_t port) override { return MonitorService::is_port_open(port); }
        bool listener_within(std::uint16_t port, std::uint32_t root) override {
            if (port == 0 || root == 0) return false;
            auto inodes = socket_inodes_on_port(port, SocketQuery::Listening);
            if (!inodes || inodes->empty()) return false;
            ProcessTable table;
            table.refresh();
            auto members = process_tree_pids(table, root);
            return !socket_holders(*inodes, &members).empty();
        }
        std::vector<std::uint16_t> ports_within(std::uint32_t root) override {
            auto sockets = listening_sockets();
            if (!sockets || root == 0) return {};
            ProcessTable table;
            table.refresh();
            return ports_of(*sockets,
                            holdings_among(inodes_of(*sockets), process_tree_pids(table, root)));
        }
    };
    static Kernel kernel;
    return kernel;
}

bool MonitorService::is_process_running(std::uint32_t pid) {
    return pid != 0 && read_process(pid).has_value();
}

bool MonitorService::is_port_open(std::uint16_t port) {
    if (port == 0) return false;
    auto inodes = socket_inodes_on_port(port, SocketQuery::Listening);
    return !inodes || !inodes->empty();
}

std::vector<std::uint32_t> MonitorService::kill_process_tree(std::uint32_t pid) {
    return end_processes(pid, std::nullopt);
}

std::vector<std::uint32_t> MonitorService::kill_session_tree(std::uint32_t session_leader) {
    return end_processes(session_leader, session_leader);
}

std::vector<std::uint32_t> MonitorService::kill_marked(std::string_view entry) {
    std::vector<std::uint32_t> marked;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return marked;
    const auto uid = ::getuid();
    std::string environment;
    if (DIR* proc = ::fdopendir(::dup(proc_fd))) {
        while (auto* dir = ::readdir(proc)) {
            std::uint32_t pid = 0;
            std::string_view name(dir->d_name);
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
            if (process_environment(proc_fd, pid, uid, environment) &&
                environment_holds(environment, entry))
                marked.push_back(pid);
        }
        ::closedir(proc);
    }
    ::close(proc_fd);
    std::vector<std::uint32_t> killed;
    for (auto pid : marked) {
        auto ended = kill_process_tree(pid);
        killed.insert(killed.end(), ended.begin(), ended.end());
    }
    sort_unique(killed);
    return killed;
}

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::listening_pids_on_port(
    std::uint16_t port) {
    return listening_pids(port, HolderLook::Quick);
}

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::kill_processes_on_port(
    std::uint16_t port) {
    std::vector<std::uint32_t> killed;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Every holder, not the quick look's first: each of them must go for the port to be free.
        auto listeners = TRY(listening_pids(port, HolderLook::Complete));
        if (listeners.empty()) break;
        for (auto pid : listeners) {
            auto ended = kill_process_tree(pid);
            killed.insert(killed.end(), ended.begin(), ended.end());
        }
        sort_unique(killed);
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
        if (!is_port_open(port)) break;
    }
    return killed;
}

std::optional<NextDevLock> parse_next_dev_lock(std::string_view text) {
    auto parsed = util::parse_json_bounded<nlohmann::json>(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& value = *parsed;
    auto read = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        auto signed_value = it->get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        return static_cast<std::uint64_t>(signed_value);
    };
    auto pid = read("pid");
    auto port = read("port");
    if (!pid || !port) return std::nullopt;
    return NextDevLock{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*port)};
}

std::optional<NextDevLock> MonitorService::read_next_dev_lock(const std::filesystem::path& folder) {
    auto text = util::read_file(folder / ".next" / "dev" / "lock", std::size_t{1} << 20);
    if (!text) return std::nullopt;
    return parse_next_dev_lock(*text);
}

bool process_belongs_to_folder(std::uint32_t pid, const std::filesystem::path& folder) {
    auto root = canonical_text(folder);
    if (root.empty()) return false;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    auto inside = [&](std::string_view path) {
        return path == root ||
               (path.starts_with(root) && (root.back() == '/' || path[root.size()] == '/'));
    };
    if (!ec && inside(cwd)) return true;
    auto cmdline =
        util::read_file("/proc/" + std::to_string(pid) + "/cmdline", std::size_t{1} << 20);
    if (!cmdline) return false;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    return cmdline->find(root) != std::string::npos;
}

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::cleanup_next_dev_lock(
    const std::filesystem::path& folder) {
    if (auto absolute = util::require_absolute_folder(folder.native()); !absolute)
        return std::unexpected(absolute.error());
    auto lock = read_next_dev_lock(folder);
    if (!lock) return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> killed;
    // A stale lock may name a pid that now belongs to someone else entirely.
    if (is_process_running(lock->pid) && process_belongs_to_folder(lock->pid, folder)) {
        killed = kill_process_tree(lock->pid);
    }
    auto freed = TRY(kill_processes_on_port(lock->port));
    killed.insert(killed.end(), freed.begin(), freed.end());
    if (!killed.empty()) std::this_thread::sleep_for(150ms);
    auto path = folder / ".next" / "dev" / "lock";
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !is_process_running(lock->pid)) {
        std::filesystem::remove(path, ec);
    }
    return killed;
}

}  // namespace monitor
