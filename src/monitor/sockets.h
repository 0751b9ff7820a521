// Who holds a local port, read from the kernel instead of probing it: the socket table comes from
// netlink sock_diag (IPv4 and IPv6), with /proc/net/{tcp,tcp6,udp,udp6} as the fallback, and a
// socket's owners from the descriptors under /proc/<pid>/fd. Nothing here binds or connects.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace monitor {

enum class SocketQuery {
    Listening,  // TCP sockets listening on the port, any local address
    LocalPort,  // any TCP socket (every state) or UDP socket whose local port is the port
};

// The inodes of the matching sockets, or the error text of a socket table that cannot be read.
[[nodiscard]] std::expected<std::set<std::uint64_t>, std::string> socket_inodes_on_port(
    std::uint16_t port, SocketQuery query);

// Every TCP socket listening on the machine, IPv4 and IPv6, from one read of the socket table.
struct ListeningSocket {
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
};
[[nodiscard]] std::expected<std::vector<ListeningSocket>, std::string> listening_sockets();

// The processes holding any of these sockets, in ascending order (only processes whose
// descriptors we may read).
[[nodiscard]] std::vector<std::uint32_t> pids_holding_sockets(
    const std::set<std::uint64_t>& inodes);

// For each of these sockets that some process holds, the holders in ascending order: the
// processes `among` only when given, else every process whose descriptors we may read.
[[nodiscard]] std::map<std::uint64_t, std::vector<std::uint32_t>> socket_holders(
    const std::set<std::uint64_t>& inodes, const std::vector<std::uint32_t>* among = nullptr);

// For each of these sockets, a process holding it and the ancestors that share it (a server and
// its forked workers), in ascending order: the holders found last time while one readlink each
// shows they still hold it, else the first holder found looking at the newest processes first.
// Cheap enough for every poll; not every holder of a shared socket (socket_holders finds all).
[[nodiscard]] std::map<std::uint64_t, std::vector<std::uint32_t>> quick_socket_holders(
    const std::set<std::uint64_t>& inodes);

// How many threads the first look for a holder past the newest processes may spread over (at
// least one; four unless set), for the benchmark that weighs what they buy.
void set_holder_look_threads(std::size_t most);

// A descriptor of a process that names a socket. While one readlink shows the descriptor still
// naming the socket, the process still holds it, whatever happened to it meanwhile: a socket's
// inode is not reused while the socket lives.
struct SocketHolding {
    std::uint32_t pid = 0;
    std::uint32_t fd = 0;
    bool operator==(const SocketHolding&) const = default;
};

// For each of these sockets that one of `among` holds, the first such descriptor found.
[[nodiscard]] std::map<std::uint64_t, SocketHolding> holdings_among(
    const std::set<std::uint64_t>& inodes, const std::vector<std::uint32_t>& among);

// Whether the descriptor still names the socket.
[[nodiscard]] bool still_holds(const SocketHolding& holding, std::uint64_t inode);

}  // namespace monitor
