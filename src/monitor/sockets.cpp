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
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/fs.h"

namespace monitor {
namespace {

constexpr std::uint32_t kListenState = 10;  // TCP_LISTEN in the kernel's numbering
constexpr std::uint32_t kAllStates = 0xFFFu;

struct Match {
    std::uint16_t port;
    bool listening_only;
};

// One sock_diag dump of a family and protocol; answers false with errno set when it cannot run.
bool netlink_dump(int family, int protocol, std::uint32_t states, const Match& match,
                  std::set<std::uint64_t>& out, int& error) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        auto length = static_cast<unsigned int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* failure = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                error = failure->error < 0 ? -failure->error : EPROTO;
                ::close(fd);
                return false;
            }
            auto* entry = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(entry->id.idiag_sport) != match.port) continue;
            if (match.listening_only && entry->idiag_state != kListenState) continue;
            if (entry->idiag_inode != 0) out.insert(entry->idiag_inode);
        }
    }
    ::close(fd);
    return true;
}

// The same from the text tables, for kernels without the diag modules.
bool proc_net_read(const char* path, const Match& match, std::set<std::uint64_t>& out, int& error) {
    auto text = util::read_file(path, std::size_t{64} << 20);
    if (!text) {
        error = ENOENT;
        return false;
    }
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        std::string_view fields[10];
        std::size_t count = 0;
        std::size_t i = 0;
        while (i < line.size() && count < 10) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            if (j > i) fields[count++] = line.substr(i, j - i);
            i = j;
        }
        if (count < 10) continue;
        auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned port = 0, state = 0;
        std::uint64_t inode = 0;
        auto hex_port = fields[1].substr(colon + 1);
        std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), port, 16);
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16);
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        if (port != match.port) continue;
        if (match.listening_only && state != kListenState) continue;
        if (inode != 0) out.insert(inode);
    }
    return true;
}

bool collect(int family, int protocol, std::uint32_t states, const char* fallback,
             const Match& match, std::set<std::uint64_t>& out, int& error) {
    if (netlink_dump(family, protocol, states, match, out, error)) return true;
    int netlink_error = error;
    if (proc_net_read(fallback, match, out, error)) return true;
    error = netlink_error;
    return false;
}

}  // namespace

std::expected<std::set<std::uint64_t>, std::string> socket_inodes_on_port(std::uint16_t port,
                                                                          SocketQuery query) {
    std::set<std::uint64_t> inodes;
    Match match{port, query == SocketQuery::Listening};
    std::uint32_t states = match.listening_only ? (1u << kListenState) : kAllStates;
    int error = 0;
    // IPv6 is optional on a host; IPv4 is not.
    if (!collect(AF_INET, IPPROTO_TCP, states, "/proc/net/tcp", match, inodes, error))
        return std::unexpected(util::os_error_text(error));
    (void)collect(AF_INET6, IPPROTO_TCP, states, "/proc/net/tcp6", match, inodes, error);
    if (query == SocketQuery::LocalPort) {
        (void)collect(AF_INET, IPPROTO_UDP, kAllStates, "/proc/net/udp", match, inodes, error);
        (void)collect(AF_INET6, IPPROTO_UDP, kAllStates, "/proc/net/udp6", match, inodes, error);
    }
    return inodes;
}

std::vector<std::uint32_t> pids_holding_sockets(const std::set<std::uint64_t>& inodes) {
    std::vector<std::uint32_t> pids;
    if (inodes.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    char link[64];
    while (auto* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        std::string_view name(entry->d_name);
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || ptr != name.data() + name.size() || pid == 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
        int dir_fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) continue;
        DIR* fds = ::fdopendir(dir_fd);
        if (!fds) {
            ::close(dir_fd);
            continue;
        }
        bool holds = false;
        while (auto* fd_entry = ::readdir(fds)) {
            if (fd_entry->d_name[0] == '.') continue;
            ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            std::string_view target(link, static_cast<std::size_t>(n));
            if (!target.starts_with("socket:[") || target.back() != ']') continue;
            auto digits = target.substr(8, target.size() - 9);
            std::uint64_t inode = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), inode);
            if (inodes.contains(inode)) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds) pids.push_back(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace monitor
