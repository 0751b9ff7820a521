// Who holds a local port, read from the kernel instead of probing it: the socket table comes from
// netlink sock_diag (IPv4 and IPv6), with /proc/net/{tcp,tcp6,udp,udp6} as the fallback, and a
// socket's owners from the descriptors under /proc/<pid>/fd. Nothing here binds or connects.
#pragma once

#include <cstdint>
#include <expected>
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

// The processes holding any of these sockets, in ascending order (only processes whose
// descriptors we may read).
[[nodiscard]] std::vector<std::uint32_t> pids_holding_sockets(
    const std::set<std::uint64_t>& inodes);

}  // namespace monitor
