/*
 * Answers which processes hold a port and what process trees use, and ends a port's holders on
 * request. A MonitorPass keeps the service's mutex for as long as it lives, works on the index
 * scanned when it began and reads the socket table at most once, so its answers share one view;
 * TreePorts outlives the passes and spares repeated searches of unchanged trees. The static
 * functions and kernel_ports use none of this and ask the kernel on each call. Freeing a port goes
 * through free_port, which looks up the holders, checks whose they are, ends their trees and looks
 * again.
 */
#include "monitor/service.h"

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

// A process can hold several sockets of one port and so turn up more than once; std::unique
// removes only neighbours, hence the sort.
void sort_unique(std::vector<std::uint32_t>& pids) {
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

// Links are resolved because the folder is compared with paths from /proc, which the kernel gives
// resolved. A folder that cannot be resolved, such as one that no longer exists, is only tidied as
// text.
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

// Quick is enough to name who listens; Complete searches for every holder and is what freeing a
// port needs.
enum class HolderLook { Quick, Complete };

// A failed lookup is an error, so that it cannot be mistaken for a free port, which gives an empty
// list.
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
    // Also reached when a listener exists but none of its holders could be found.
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

MonitorService::MonitorService() {
    // Reading every stat file here gives the first pass its parent links and an earlier reading to
    // measure CPU use against.
    index_.scan(true);
}

MonitorPass MonitorService::begin_pass() {
    // Taken before the scan and then moved into the pass, so that no other pass can rescan the
    // index while this one uses it. The mutex is not recursive: a thread that still holds a pass
    // must not begin another, nor call the stats functions, which begin one themselves.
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
    // One pass serves the whole list, so /proc is listed once however many roots are asked for. A
    // root that is not running gets an entry with no use of its own.
    auto pass = begin_pass();
    std::map<std::uint32_t, ProcessStats> out;
    for (auto root : pids) out[root] = pass.measure(root);
    return out;
}

// The index and the tree ports are held by reference and belong to the service, which must outlive
// the pass.
MonitorPass::MonitorPass(std::unique_lock<std::mutex> lock, ProcessIndex& index,
                         TreePorts& tree_ports)
    : lock_(std::move(lock)), index_(index), tree_ports_(tree_ports) {}

const std::vector<ListeningSocket>* MonitorPass::sockets() {
    if (!sockets_read_) {
        // Set before the attempt, so a failed read is not repeated within the pass. Callers get
        // null for "unknown", which differs from an empty table.
        sockets_read_ = true;
        if (auto table = listening_sockets()) sockets_ = std::move(*table);
    }
    return sockets_ ? &*sockets_ : nullptr;
}

bool MonitorPass::port_open(std::uint16_t port) {
    if (port == 0) return false;
    const auto* table = sockets();
    // An unreadable table counts as open, so that a failed look is not taken as proof that the
    // port is free. listener_within answers false in the same case, as it would have to name a
    // holder.
    if (!table) return true;
    return std::ranges::any_of(*table, [&](const ListeningSocket& s) { return s.port == port; });
}

bool MonitorPass::listener_within(std::uint16_t port, std::uint32_t root) {
    const auto* table = sockets();
    if (!table || port == 0 || root == 0) return false;
    std::set<std::uint64_t> inodes;
    for (const auto& socket : *table)
        if (socket.port == port) inodes.insert(socket.inode);
    // Checked before the walk, because tree may read stat files and with no listener on the port
    // there is nothing to look for.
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

// Looks for holders in three steps, each only for the ports the step before left open: among the
// trees of `owned`, then by the quick look, and last among whatever has the port bound locally.
// Ports without a listening socket, and those whose holder stays unknown, are absent from the
// result.
std::map<std::uint16_t, std::vector<std::uint32_t>> MonitorPass::listeners(
    const std::vector<std::uint16_t>& ports, const std::vector<std::uint32_t>& owned) {
    std::map<std::uint16_t, std::vector<std::uint32_t>> out;
    const auto* table = sockets();
    if (!table) return out;
    // One port can have several listening sockets, for example one for IPv4 and one for IPv6, so
    // each port maps to a set of inodes.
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
    // Moves the ports with at least one known holder from `wanted` to `out` and returns the inodes
    // of the rest. Say port 3000 has inodes 11 and 12, port 8080 has 13, and only 12 has a holder,
    // pid 40: then 3000 gets {40}, inode 11 is not pursued, and 13 is returned.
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
        // Done after the loop, which is still walking `wanted` and must not lose elements under
        // its feet.
        std::erase_if(wanted, [&](const auto& item) { return out.contains(item.first); });
        return left;
    };
    // Our own children are the likely holders, and the few of them are quickly looked through.
    std::vector<std::uint32_t> members;
    for (auto root : owned) {
        index_.tree(root, members_);
        members.insert(members.end(), members_.begin(), members_.end());
    }
    // The owned trees can overlap when one root lies below another, so their members are merged
    // before the search.
    sort_unique(members);
    auto left = settle(socket_holders(all, &members));
    // The returned inodes are not needed here, as `wanted` itself now holds just the ports that go
    // on to the last step.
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
    // Creates an empty record for a root asked about for the first time; its looked_at is still
    // the default value, which forces a search below.
    auto& tree = trees_[root];
    // Renewed by every call, while looked_at moves only with a real search. Frequent use therefore
    // keeps the record alive but cannot stretch the age of its answer.
    tree.used_at = now;
    // The cheap comparisons come first, and still_holds is asked only when they all pass. The age
    // limit is needed because they can miss a change: a member may be given a socket that was
    // already in the table, which alters neither the members nor the table.
    bool unchanged = tree.looked_at != Clock::time_point{} && now - tree.looked_at < kFreshLook &&
                     tree.members == members && tree.table == listening &&
                     std::ranges::all_of(tree.held, [](const auto& item) {
                         return still_holds(item.second, item.first);
                     });
    if (unchanged) return tree.ports;
    tree.held = holdings_among(listening, members);
    tree.ports = ports_of(table, tree.held);
    tree.members = members;
    // Moved only now, as the search for holders above still needed the set.
    tree.table = std::move(listening);
    tree.looked_at = now;
    return tree.ports;
}

// One shared probe without state of its own: each question is answered from a fresh read, at the
// cost of a whole process table where a tree is needed.
PortProbe& kernel_ports() {
    class Kernel final : public PortProbe {
      public:
        bool port_open(std::uint16_t port) override { return MonitorService::is_port_open(port); }
        bool listener_within(std::uint16_t port, std::uint32_t root) override {
            if (port == 0 || root == 0) return false;
            auto inodes = socket_inodes_on_port(port, SocketQuery::Listening);
            // A failed lookup and a port without listeners both end here, before the costly table
            // refresh.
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
    // A zombie counts as not running, since read_process gives none for it.
    return pid != 0 && read_process(pid).has_value();
}

bool MonitorService::is_port_open(std::uint16_t port) {
    if (port == 0) return false;
    auto inodes = socket_inodes_on_port(port, SocketQuery::Listening);
    // A lookup error counts as open, so a caller waiting for the port to become free does not stop
    // early.
    return !inodes || !inodes->empty();
}

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::listening_pids_on_port(
    std::uint16_t port) {
    return listening_pids(port, HolderLook::Quick);
}

namespace {

// Frees the port, at most five attempts: each lists every holder (not the quick look's first,
// since each must go for the port to be free) and ends their trees. With `folder`, only while
// every listener belongs to it: at the first that does not, nothing more is killed and the
// listeners of that attempt are put in `strangers`.
std::expected<std::vector<std::uint32_t>, std::string> free_port(
    std::uint16_t port, const std::filesystem::path* folder,
    std::vector<std::uint32_t>* strangers) {
    std::vector<std::uint32_t> killed;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto listeners = TRY(listening_pids(port, HolderLook::Complete));
        if (listeners.empty()) break;
        // All listeners are checked before the first one is ended, so a port shared with a
        // stranger loses none of its holders in that attempt. What earlier attempts ended is still
        // returned.
        if (folder) {
            std::vector<std::uint32_t> others;
            for (auto pid : listeners)
                if (!process_belongs_to_folder(pid, *folder)) others.push_back(pid);
            if (!others.empty()) {
                if (strangers) *strangers = std::move(others);
                break;
            }
        }
        for (auto pid : listeners) {
            auto ended = MonitorService::kill_process_tree(pid);
            killed.insert(killed.end(), ended.begin(), ended.end());
        }
        sort_unique(killed);
        // Gives the ended processes time to release the port, longer each time: 40, 80, 120, 160
        // and 200 milliseconds, 600 in all at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
        if (!MonitorService::is_port_open(port)) break;
    }
    return killed;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::kill_processes_on_port(
    std::uint16_t port) {
    // Without a folder nothing is checked for ownership: whoever holds the port is ended.
    return free_port(port, nullptr, nullptr);
}

std::expected<std::vector<std::uint32_t>, std::string> MonitorService::kill_project_listeners(
    std::uint16_t port, const std::filesystem::path& folder,
    std::vector<std::uint32_t>& strangers) {
    // free_port writes the list only when it meets strangers, so an earlier call's result has to
    // be cleared here.
    strangers.clear();
    return free_port(port, &folder, &strangers);
}

std::optional<NextDevLock> parse_next_dev_lock(std::string_view text) {
    auto parsed = util::parse_json_bounded<nlohmann::json>(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& value = *parsed;
    // Accepts whole numbers that are not negative; a missing key, a fraction or a number written
    // as a string gives none. The library keeps signed and unsigned integers apart, so each kind
    // is fetched as its own type.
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
    // A lock that lacks either number is treated like no lock at all.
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
    // The character after the root must be a slash, or a sibling would match: with root /a/app,
    // /a/app/web is inside while /a/app2 is not, as index 6 holds '2'. The index is in range
    // because equality was tested first; a root that itself ends in a slash needs no such test.
    auto inside = [&](std::string_view path) {
        return path == root ||
               (path.starts_with(root) && (root.back() == '/' || path[root.size()] == '/'));
    };
    if (!ec && inside(cwd)) return true;
    // Consulted only when the working directory gives no match, for example because it cannot be
    // read or the process was started from elsewhere.
    auto cmdline =
        util::read_file("/proc/" + std::to_string(pid) + "/cmdline", std::size_t{1} << 20);
    if (!cmdline) return false;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    return cmdline->find(root) != std::string::npos;
}

// Ends what a project's lock file points to, first the named process and then the project's
// listeners on the named port, and removes the file once that process no longer runs. Having no
// readable lock is a success with nothing ended.
std::expected<std::vector<std::uint32_t>, std::string> MonitorService::cleanup_next_dev_lock(
    const std::filesystem::path& folder, std::vector<std::uint32_t>* strangers) {
    if (auto absolute = util::require_absolute_folder(folder.native()); !absolute)
        return std::unexpected(absolute.error());
    auto lock = read_next_dev_lock(folder);
    if (!lock) return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> killed;
    // A stale lock may name a pid that now belongs to someone else entirely.
    if (is_process_running(lock->pid) && process_belongs_to_folder(lock->pid, folder)) {
        killed = kill_process_tree(lock->pid);
    }
    // The port too only of the project: a stale lock, or one that came with a repository, may
    // name a port the user's own service listens on.
    std::vector<std::uint32_t> others;
    // Runs whether or not the pid above was ended, since the port may be held by another process
    // of the project.
    auto freed = TRY(kill_project_listeners(lock->port, folder, others));
    if (strangers) *strangers = std::move(others);
    killed.insert(killed.end(), freed.begin(), freed.end());
    // Lets the ended processes disappear before the check below; one still running would keep the
    // lock file in place.
    if (!killed.empty()) std::this_thread::sleep_for(150ms);
    auto path = folder / ".next" / "dev" / "lock";
    std::error_code ec;
    // While the pid in the lock runs, the file stays. A failed removal is ignored and does not
    // change the list of ended processes that is returned.
    if (std::filesystem::exists(path, ec) && !is_process_running(lock->pid)) {
        std::filesystem::remove(path, ec);
    }
    return killed;
}

}  // namespace monitor
