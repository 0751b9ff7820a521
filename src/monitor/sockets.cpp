/*
 * Finds the processes behind a port in two steps: the kernel's socket tables give the inodes of
 * the port's sockets, and the descriptor links under /proc show which processes hold those inodes.
 * The tables come from a sock_diag netlink dump, with the /proc/net text files as fallback, and
 * both feed the same visitor callbacks. quick_socket_holders keeps its finds in a mutex-guarded
 * cache and checks them again by readlink before using them; the other holder lookups read the
 * descriptors afresh. An unreadable IPv4 TCP table is an error for the caller, while a process
 * whose descriptors cannot be read counts as holding nothing.
 */
#include "monitor/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "util/fs.h"

namespace monitor {
namespace {

constexpr std::uint32_t kListenState = 10;  // TCP_LISTEN in the kernel's numbering
// A mask with one bit for each state number from 0 to 11; the listening state alone would be 1u <<
// 10, or 0x400.
constexpr std::uint32_t kAllStates = 0xFFFu;

// The filter collect_matching applies; it travels through the visitor's untyped context together
// with the set to fill.
struct Match {
    std::uint16_t port;
    bool listening_only;
};

// Called with each socket a dump or a text table lists: its local port, state and inode.
using SocketVisitor = void (*)(void* context, std::uint16_t port, std::uint32_t state,
                               std::uint64_t inode);

// The context must be exactly this pair of pointers: the cast is unchecked, so the visitor and its
// context have to be chosen together.
void collect_matching(void* context, std::uint16_t port, std::uint32_t state, std::uint64_t inode) {
    auto& [match, out] = *static_cast<std::pair<const Match*, std::set<std::uint64_t>*>*>(context);
    // The dump request carries only family, protocol and states, so the port is selected here.
    if (port != match->port) return;
    // Needed although the netlink request already filters by state: the text tables list sockets
    // in other states too.
    if (match->listening_only && state != kListenState) return;
    // Inode 0 marks a socket no descriptor refers to, such as one in TIME_WAIT, so no process
    // could be found for it.
    if (inode != 0) out->insert(inode);
}

// One sock_diag dump of a family and protocol; answers false with errno set when it cannot run.
bool netlink_dump(int family, int protocol, std::uint32_t states, SocketVisitor visit,
                  void* context, int& error) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // The kernel expects the request directly behind the netlink header, so both go out as one
    // block.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    // Clears the padding and the fields not set below, so no stack bytes are sent and the socket
    // id in the request stays empty.
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for the whole table instead of one socket named by its id.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = states;
    // The port id left at zero addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    // Aligned because the received bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        // One receive can bring several messages, and a dump can span several receives; only the
        // done message, an error or an empty receive ends the loop.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        auto length = static_cast<unsigned int>(n);
        // NLMSG_NEXT also lowers length by the message it steps over, so NLMSG_OK stops at the end
        // of what was received, not at the end of the buffer.
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* failure = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // The kernel reports failures as negative errno values, so -2 becomes ENOENT; an
                // error message without such a value becomes EPROTO, which keeps a failure from
                // carrying error 0.
                error = failure->error < 0 ? -failure->error : EPROTO;
                ::close(fd);
                return false;
            }
            auto* entry = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            // The port arrives in network byte order: the bytes 0B B8 are port 3000 once ntohs has
            // run.
            visit(context, ntohs(entry->id.idiag_sport), entry->idiag_state, entry->idiag_inode);
        }
    }
    ::close(fd);
    return true;
}

// The same from the text tables, for kernels without the diag modules.
bool proc_net_read(const char* path, SocketVisitor visit, void* context, int& error) {
    // The size limit passed is 64 MiB.
    auto text = util::read_file(path, std::size_t{64} << 20);
    if (!text) {
        // Whatever made the read fail is reported as ENOENT; collect then puts the netlink error
        // in its place.
        error = ENOENT;
        return false;
    }
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline leaves the rest empty, which ends the loop after that
        // line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // Only the first ten columns matter: 1 is the local address, 3 the state and 9 the inode.
        std::string_view fields[10];
        std::size_t count = 0;
        std::size_t i = 0;
        while (i < line.size() && count < 10) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            // Runs of spaces are skipped, so column padding does not shift the field numbers.
            if (j > i) fields[count++] = line.substr(i, j - i);
            i = j;
        }
        if (count < 10) continue;
        // The port follows the last colon, in hexadecimal: "0100007F:0BB8" gives 0x0BB8, port
        // 3000, and a state column of "0A" gives 10, listening.
        auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned port = 0, state = 0;
        std::uint64_t inode = 0;
        auto hex_port = fields[1].substr(colon + 1);
        // from_chars leaves its target untouched when nothing parses, so a malformed field stays
        // 0. Port and state are hexadecimal, the inode decimal.
        std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), port, 16);
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16);
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        visit(context, static_cast<std::uint16_t>(port), state, inode);
    }
    return true;
}

// Tries the netlink dump first and the text table second. A dump that fails halfway has already
// called the visitor, so the fallback may show it the same socket again.
bool collect(int family, int protocol, std::uint32_t states, const char* fallback,
             SocketVisitor visit, void* context, int& error) {
    if (netlink_dump(family, protocol, states, visit, context, error)) return true;
    // Kept because proc_net_read overwrites error; when both ways fail, the netlink reason is the
    // one reported.
    int netlink_error = error;
    if (proc_net_read(fallback, visit, context, error)) return true;
    error = netlink_error;
    return false;
}

// The context must be a vector of ListeningSocket. Sockets without an inode are left out, as
// nothing could be matched to them later.
void collect_listener(void* context, std::uint16_t port, std::uint32_t state, std::uint64_t inode) {
    if (state != kListenState || inode == 0) return;
    static_cast<std::vector<ListeningSocket>*>(context)->push_back({port, inode});
}

// Tells process folders from the other entries of /proc: "1234" gives 1234, while "net", "12ab"
// and a number too large for 32 bits give 0, which callers skip.
std::uint32_t pid_of_name(const char* name) {
    std::uint32_t pid = 0;
    std::string_view text(name);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && ptr == text.data() + text.size() ? pid : 0;
}

// The inode of a socket descriptor's link text "socket:[inode]"; 0 for anything else.
std::uint64_t socket_inode_of(std::string_view target) {
    if (!target.starts_with("socket:[") || target.back() != ']') return 0;
    // Eight characters lead and one closes: "socket:[12345]" has 14, so five are taken from
    // position 8, giving "12345".
    auto digits = target.substr(8, target.size() - 9);
    std::uint64_t inode = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    return inode;
}

// Calls `found(inode, fd)` for every socket among the process's descriptors; stops when it
// answers true. False when the descriptors cannot be read.
template <class Found>
bool each_socket_of(int proc_fd, std::uint32_t pid, Found&& found) {
    char path[32];
    std::snprintf(path, sizeof path, "%u/fd", pid);
    int dir_fd = ::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Happens when the process has ended or belongs to another user and may not be inspected.
    if (dir_fd < 0) return false;
    // On success the stream owns dir_fd and closedir closes it; it is closed by hand only when no
    // stream was made.
    DIR* fds = ::fdopendir(dir_fd);
    if (!fds) {
        ::close(dir_fd);
        return false;
    }
    char link[64];
    while (auto* fd_entry = ::readdir(fds)) {
        if (fd_entry->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, link, sizeof link - 1);
        // A descriptor may be closed between the listing and this read; it is passed over.
        if (n <= 0) continue;
        auto inode = socket_inode_of(std::string_view(link, static_cast<std::size_t>(n)));
        if (inode == 0) continue;
        std::uint32_t fd = 0;
        std::from_chars(fd_entry->d_name, fd_entry->d_name + std::strlen(fd_entry->d_name), fd);
        if (found(inode, fd)) break;
    }
    ::closedir(fds);
    return true;
}

// Who held each socket when quick_socket_holders last looked for it.
std::mutex g_holdings_mutex;
// Keyed by inode. The first holding is the process the look found, and those after it are its
// ancestors that hold the same socket, nearest first.
std::map<std::uint64_t, std::vector<SocketHolding>> g_holdings;  // under g_holdings_mutex
// Bounds the cache, since entries of closed sockets are not removed one by one.
constexpr std::size_t kMaxHoldings = 1024;

// `prefix` leads to the process folders from `proc_fd`.
bool still_holds(int proc_fd, const SocketHolding& holding, std::uint64_t inode,
                 const char* prefix = "") {
    // Large enough for the longest case: "/proc/" with two ten-digit numbers and "/fd/" between
    // them makes 30 characters.
    char path[64];
    std::snprintf(path, sizeof path, "%s%u/fd/%u", prefix, holding.pid, holding.fd);
    char link[64];
    ssize_t n = ::readlinkat(proc_fd, path, link, sizeof link - 1);
    // Comparing the inode, not just the link's presence, catches a pid or descriptor number that
    // has since been reused for something else.
    return n > 0 && socket_inode_of(std::string_view(link, static_cast<std::size_t>(n))) == inode;
}

// The process's descriptor for the socket, if it holds it.
std::optional<std::uint32_t> descriptor_for(int proc_fd, std::uint32_t pid, std::uint64_t inode) {
    std::optional<std::uint32_t> out;
    (void)each_socket_of(proc_fd, pid, [&](std::uint64_t held, std::uint32_t fd) {
        if (held == inode) out = fd;
        // Stops the walk at the first descriptor that refers to the socket.
        return out.has_value();
    });
    return out;
}

// The pids of /proc, the newest first as far as pids tell: a server that is not ours was most
// likely started after the session's long-lived processes.
std::vector<std::uint32_t> pids_newest_first(int proc_fd) {
    std::vector<std::uint32_t> pids;
    // The stream closes only the duplicate, so proc_fd stays usable for openat. Both share one
    // read position, however, so /proc can be listed this way once for each open.
    if (DIR* proc = ::fdopendir(::dup(proc_fd))) {
        while (auto* entry = ::readdir(proc))
            if (auto pid = pid_of_name(entry->d_name); pid != 0) pids.push_back(pid);
        ::closedir(proc);
    }
    // Descending pid order stands in for newest first; the order decides which holder
    // first_holders picks.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return pids;
}

// The parent of a process, read from its stat file (the field after the name's closing paren).
std::optional<std::uint32_t> parent_of(int proc_fd, std::uint32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%u/stat", pid);
    int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    // The parent pid stands near the start of the line, so the rest may be cut off.
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view stat(text, static_cast<std::size_t>(n));
    // Searched from the end because a process name may itself contain spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
    // For "42 (node) S 17 ..." the parenthesis is at 8, so the text from 12 on starts with the
    // parent, 17.
    auto rest = stat.substr(close + 4);  // ") S ppid ..."
    std::uint32_t parent = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // Parent 0 means there is nothing above to climb to, as for pid 1.
    if (ec != std::errc() || parent == 0) return std::nullopt;
    return parent;
}

// The first holder of each socket among `pids`, newest first, that no look before found.
void look_for_holders(int proc_fd, std::span<const std::uint32_t> pids,
                      const std::set<std::uint64_t>& missing,
                      std::map<std::uint64_t, SocketHolding>& found,
                      const std::function<bool()>& given_up = {}) {
    for (auto pid : pids) {
        // Only missing inodes enter found, so equal sizes mean each one has a holder. The optional
        // callback lets a thread stop once its finds can no longer count.
        if (found.size() == missing.size() || (given_up && given_up())) return;
        (void)each_socket_of(proc_fd, pid, [&](std::uint64_t inode, std::uint32_t fd) {
            // try_emplace keeps the holder met first, which is the newest process given the order
            // of pids.
            if (missing.contains(inode)) found.try_emplace(inode, SocketHolding{pid, fd});
            return false;
        });
    }
}

// The first holder of each socket in the order of pids_newest_first. The newest processes are
// looked at first and alone, since a server that is not ours was most likely started lately;
// past them, the rest of the table is split over a few threads, each reading its own stretch
// of pids, since a holder older than most of the table costs a read of nearly every process's
// descriptors. Each socket takes the holder of the newest stretch, as one look would have.
// The threads pay only there: bench-monitoring's older-holder row took 26 ms with them and 40 ms
// on one thread at 500 extra processes, 44 against 89 ms at 2,000; repeats are cached anyway
// (`bench-monitoring --holder-threads 1` gives the figure of one thread).
std::atomic<std::size_t> g_most_threads{4};

std::map<std::uint64_t, SocketHolding> first_holders(int proc_fd,
                                                     const std::set<std::uint64_t>& inodes) {
    constexpr std::size_t kNewestAlone = 64;
    const std::size_t kMostThreads = g_most_threads.load();
    auto pids = pids_newest_first(proc_fd);
    std::map<std::uint64_t, SocketHolding> found;
    std::span<const std::uint32_t> all(pids);
    look_for_holders(proc_fd, all.first(std::min(kNewestAlone, all.size())), inodes, found);
    if (found.size() == inodes.size() || all.size() <= kNewestAlone) return found;
    auto rest = all.subspan(kNewestAlone);
    std::set<std::uint64_t> missing;
    for (auto inode : inodes)
        if (!found.contains(inode)) missing.insert(inode);
    // hardware_concurrency may answer 0, which the clamp raises to 1. The upper bound must be at
    // least 1 for the clamp to be valid; set_holder_look_threads keeps it so.
    std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
    // Adds a thread for each full 64 pids left: 100 pids get at most two threads, 130 at most
    // three.
    threads = std::min(threads, rest.size() / kNewestAlone + 1);
    // Rounded up so that no pid is left over: 130 pids on three threads make stretches of 44, 44
    // and 42.
    std::size_t stretch = (rest.size() + threads - 1) / threads;
    // Sized before any thread starts, and each stretch writes only its own element, so the finds
    // need no lock.
    std::vector<std::map<std::uint64_t, SocketHolding>> finds(threads);
    // The newest stretch that found every socket: the older stretches' finds would not count.
    std::atomic<std::size_t> settled{threads};
    auto look = [&](std::size_t k) {
        try {
            // With many threads the rounding can leave the last stretches nothing; the bounds turn
            // those into empty spans.
            auto part = rest.subspan(std::min(k * stretch, rest.size()));
            // Gives up only when a newer stretch, one with a lower number, has found everything;
            // an older one's success must not stop a newer one.
            look_for_holders(proc_fd, part.first(std::min(stretch, part.size())), missing, finds[k],
                             [&] { return settled.load() < k; });
            if (finds[k].size() == missing.size()) {
                std::size_t now = settled.load();
                // Only ever lowers settled: a failed exchange reloads now, and the loop ends when
                // a newer stretch is already recorded.
                while (k < now && !settled.compare_exchange_weak(now, k)) {
                }
            }
        } catch (...) {
            // A stretch that failed to be read finds nothing; the others still count.
            finds[k].clear();
        }
    };
    {
        // The helpers are joined when this block ends, so the finds are complete before they are
        // merged below.
        std::vector<std::jthread> helpers;
        for (std::size_t k = 1; k < threads; ++k) {
            try {
                helpers.emplace_back(look, k);
            } catch (...) {
                look(k);  // no thread to be had: read the stretch here
            }
        }
        // The calling thread reads the newest of the stretches itself.
        look(0);
    }
    // Merged from newest to oldest, and try_emplace keeps the first: if stretches 0 and 2 both
    // found a socket, the holder from stretch 0 stays.
    for (const auto& part : finds)
        for (const auto& [inode, holding] : part) found.try_emplace(inode, holding);
    return found;
}

}  // namespace

void set_holder_look_threads(std::size_t most) {
    g_most_threads.store(std::max<std::size_t>(most, 1));
}

// Answers from the cache where it still holds and looks through /proc for the rest. The pids are
// one found holder and its ancestors sharing the socket, not necessarily each holder; a socket
// without a known holder has no entry.
std::map<std::uint64_t, std::vector<std::uint32_t>> quick_socket_holders(
    const std::set<std::uint64_t>& inodes) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> out;
    if (inodes.empty()) return out;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    // Held during the whole look, so a second caller asking for the same socket waits and then
    // finds it cached.
    std::lock_guard lock(g_holdings_mutex);
    std::set<std::uint64_t> missing;
    for (auto inode : inodes) {
        auto it = g_holdings.find(inode);
        // If even one cached holder has let go, the whole entry is looked up again.
        bool held = it != g_holdings.end() &&
                    std::ranges::all_of(it->second, [&](const SocketHolding& holding) {
                        return still_holds(proc_fd, holding, inode);
                    });
        if (!held) {
            missing.insert(inode);
            continue;
        }
        auto& pids = out[inode];
        for (const auto& holding : it->second) pids.push_back(holding.pid);
    }
    if (!missing.empty()) {
        std::map<std::uint64_t, std::vector<SocketHolding>> found;
        for (const auto& [inode, holding] : first_holders(proc_fd, missing))
            found[inode].push_back(holding);
        // Forked workers share their parent's socket: climb to the topmost holder, which the
        // snapshots take for the server.
        for (auto& [inode, holdings] : found) {
            // If worker 210 was found, its parent 200 holds the socket too and 200's parent does
            // not, the holdings end as 210, 200. The depth limit bounds the climb should parents
            // change while it runs.
            for (int depth = 0; depth < 64; ++depth) {
                auto parent = parent_of(proc_fd, holdings.back().pid);
                // Stops below pid 1, so init is not taken for the server.
                if (!parent || *parent <= 1) break;
                auto fd = descriptor_for(proc_fd, *parent, inode);
                if (!fd) break;
                holdings.push_back({*parent, *fd});
            }
            auto& pids = out[inode];
            for (const auto& holding : holdings) pids.push_back(holding.pid);
            // The whole cache is dropped when full. This answer is unaffected, as its pids are
            // already copied into out; they must be copied before the move below.
            if (g_holdings.size() >= kMaxHoldings) g_holdings.clear();
            g_holdings[inode] = std::move(holdings);
        }
    }
    ::close(proc_fd);
    for (auto& [inode, pids] : out) std::sort(pids.begin(), pids.end());
    return out;
}

// The set merges the inodes of both address families; only a failure of the IPv4 TCP table is
// returned as an error.
std::expected<std::set<std::uint64_t>, std::string> socket_inodes_on_port(std::uint16_t port,
                                                                          SocketQuery query) {
    std::set<std::uint64_t> inodes;
    Match match{port, query == SocketQuery::Listening};
    std::pair<const Match*, std::set<std::uint64_t>*> context{&match, &inodes};
    std::uint32_t states = match.listening_only ? (1u << kListenState) : kAllStates;
    int error = 0;
    // IPv6 is optional on a host; IPv4 is not.
    if (!collect(AF_INET, IPPROTO_TCP, states, "/proc/net/tcp", collect_matching, &context, error))
        return std::unexpected(util::os_error_text(error));
    (void)collect(AF_INET6, IPPROTO_TCP, states, "/proc/net/tcp6", collect_matching, &context,
                  error);
    // A local-port query also counts UDP sockets, in whatever state; a listening query leaves them
    // out, since UDP has no listening state.
    if (query == SocketQuery::LocalPort) {
        (void)collect(AF_INET, IPPROTO_UDP, kAllStates, "/proc/net/udp", collect_matching, &context,
                      error);
        (void)collect(AF_INET6, IPPROTO_UDP, kAllStates, "/proc/net/udp6", collect_matching,
                      &context, error);
    }
    return inodes;
}

// Lists sockets, not ports: a server listening on port 3000 over IPv4 and IPv6 separately gives
// two entries with different inodes.
std::expected<std::vector<ListeningSocket>, std::string> listening_sockets() {
    std::vector<ListeningSocket> out;
    int error = 0;
    constexpr std::uint32_t states = 1u << kListenState;
    if (!collect(AF_INET, IPPROTO_TCP, states, "/proc/net/tcp", collect_listener, &out, error))
        return std::unexpected(util::os_error_text(error));
    (void)collect(AF_INET6, IPPROTO_TCP, states, "/proc/net/tcp6", collect_listener, &out, error);
    return out;
}

// Reads the descriptors of each process in /proc, so workers sharing a socket are listed too.
// Empty when no holder was found and also when /proc cannot be opened.
std::vector<std::uint32_t> pids_holding_sockets(const std::set<std::uint64_t>& inodes) {
    std::vector<std::uint32_t> pids;
    if (inodes.empty()) return pids;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return pids;
    DIR* proc = ::fdopendir(::dup(proc_fd));
    if (!proc) {
        ::close(proc_fd);
        return pids;
    }
    while (auto* entry = ::readdir(proc)) {
        auto pid = pid_of_name(entry->d_name);
        if (pid == 0) continue;
        bool holds = false;
        (void)each_socket_of(proc_fd, pid, [&](std::uint64_t inode, std::uint32_t) {
            holds = inodes.contains(inode);
            // One matching socket is enough, so the process's other descriptors are not read.
            return holds;
        });
        if (holds) pids.push_back(pid);
    }
    ::closedir(proc);
    ::close(proc_fd);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// With among null the whole of /proc is looked through; an empty list looks at no process. Sockets
// without a holder found have no entry in the answer.
std::map<std::uint64_t, std::vector<std::uint32_t>> socket_holders(
    const std::set<std::uint64_t>& inodes, const std::vector<std::uint32_t>* among) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> out;
    if (inodes.empty()) return out;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    auto look_into = [&](std::uint32_t pid) {
        (void)each_socket_of(proc_fd, pid, [&](std::uint64_t inode, std::uint32_t) {
            if (inodes.contains(inode)) {
                auto& holders = out[inode];
                // A process may hold one socket through several descriptors; since its descriptors
                // are read together, comparing with the last pid drops the repeats.
                if (holders.empty() || holders.back() != pid) holders.push_back(pid);
            }
            return false;
        });
    };
    if (among) {
        for (auto pid : *among) look_into(pid);
    } else if (DIR* proc = ::fdopendir(::dup(proc_fd))) {
        while (auto* entry = ::readdir(proc))
            if (auto pid = pid_of_name(entry->d_name); pid != 0) look_into(pid);
        ::closedir(proc);
    }
    ::close(proc_fd);
    for (auto& [inode, pids] : out) {
        std::sort(pids.begin(), pids.end());
        // Still needed when among names a process twice; unique drops only neighbours, so the sort
        // must come first.
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    }
    return out;
}

// Keeps one holder for each socket, the first in the order of among, with its descriptor number,
// so that still_holds can later check it with one readlink.
std::map<std::uint64_t, SocketHolding> holdings_among(const std::set<std::uint64_t>& inodes,
                                                      const std::vector<std::uint32_t>& among) {
    std::map<std::uint64_t, SocketHolding> out;
    if (inodes.empty()) return out;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    for (auto pid : among) {
        (void)each_socket_of(proc_fd, pid, [&](std::uint64_t inode, std::uint32_t fd) {
            if (inodes.contains(inode)) out.try_emplace(inode, SocketHolding{pid, fd});
            return false;
        });
    }
    ::close(proc_fd);
    return out;
}

bool still_holds(const SocketHolding& holding, std::uint64_t inode) {
    // The path is absolute, so the folder descriptor is ignored and /proc need not be opened
    // first.
    return still_holds(AT_FDCWD, holding, inode, "/proc/");
}

}  // namespace monitor
