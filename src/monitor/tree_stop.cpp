// Ending process trees. The tree of any process: each member frozen with SIGSTOP, the tree read
// from the kernel's lists of children of the stopped members, and every member killed through a
// pid descriptor taken while it was stopped, deepest first. The session of a run we started:
// killed first, its process group at once, and what left the group found afterwards among the
// processes that adopted it.
#include "monitor/tree_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "monitor/process_table.h"
#include "util/spawn.h"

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

// Whether a process below the root left the session being ended for one of its own (tmux, a
// daemon, a browser a dev server opened): it is not the run's, nor is anything below it.
bool moved_away(const ProcessInfo* info, std::optional<std::uint32_t> session) {
    return session && info && info->session != *session;
}

// The members to end, parents before children, leaving out protected processes, processes that
// moved to a session of their own, and everything below them.
std::vector<std::uint32_t> members(const ProcessTable& table, std::uint32_t root,
                                   std::optional<std::uint32_t> session,
                                   const std::set<std::uint32_t>& shielded) {
    std::vector<std::uint32_t> order;
    std::set<std::uint32_t> excluded;
    for (auto pid : process_tree_pids(table, root)) {
        const auto* info = table.find(pid);
        bool below_excluded = info && info->parent && excluded.contains(*info->parent);
        if (shielded.contains(pid) || below_excluded ||
            (pid != root && moved_away(info, session))) {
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

// Waits until every process behind the handles has ended (its descriptor turns readable), or
// until the deadline. One descriptor at a time: a poll of all of them would wake once for each
// process as it ends, taking a processor from those still dying, while in turn most are found
// ended already when their turn comes, and the wait wakes only a few times.
void wait_all_ended(std::span<const Handle> handles, Clock::time_point deadline) {
    for (const auto& handle : handles) {
        if (handle.fd < 0) continue;
        pollfd fd{handle.fd, POLLIN, 0};
        int ready = 0;
        do {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        // The deadline has passed: those left are not waited for.
        if (ready <= 0) return;
    }
}

// Waits until every killed process has ended, for at most kSettleTime; without descriptors, for
// all of it.
void wait_ended(const std::vector<Handle>& killed) {
    if (std::ranges::any_of(killed, [](const Handle& handle) { return handle.fd < 0; })) {
        std::this_thread::sleep_for(kSettleTime);
        return;
    }
    wait_all_ended(killed, Clock::now() + kSettleTime);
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
    // With a session, processes below a root that are in another session are left alone. With a
    // group, that process group was stopped as a whole already: the kernel stops a child that a
    // member's fork under way brings into the group too, so its members need neither a stop of
    // their own nor a wait until they halt.
    Freezer(const std::set<std::uint32_t>& shielded, Clock::time_point deadline,
            std::optional<std::uint32_t> session, std::optional<std::uint32_t> group)
        : shielded_(shielded), deadline_(deadline), session_(session), group_(group) {}

    // Adds the process and everything below it. Each member is stopped and its children are read
    // at once, so that the whole tree is stopped without waiting on any one member; a list read
    // before its process halted is read again once it has: a fork already under way when the stop
    // was sent still completes (only a fatal signal aborts it), so a list is final only then.
    void add_tree(std::uint32_t root) {
        if (!known_.insert(root).second) return;
        order_.push_back(root);
        if (group_)
            if (auto info = read_process(root); info && info->group == *group_)
                grouped_.insert(root);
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
            auto children = read_adopted(adopter);
            if (!children) {
                lists_missing_ = true;
                continue;
            }
            for (auto child : *children) {
                if (known_.contains(child) || shielded_.contains(child)) continue;
                // A service manager adopts many; one call each tells those of other sessions.
                if (::getsid(static_cast<pid_t>(child)) != static_cast<pid_t>(session)) continue;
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
    // Whether the member is in the group stopped as a whole (and to be killed as one).
    [[nodiscard]] bool grouped(std::uint32_t pid) const { return grouped_.contains(pid); }

  private:
    // Stops the given processes and everything below them, level by level without waiting:
    // answers those stopped.
    std::vector<std::uint32_t> stop_below(std::vector<std::uint32_t> pending) {
        std::vector<std::uint32_t> stopped;
        while (!pending.empty()) {
            std::vector<std::uint32_t> next;
            for (auto pid : pending) {
                if (!grouped_.contains(pid)) {
                    if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) continue;
                    stopped.push_back(pid);
                }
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
        if (shielded_.contains(pid) || known_.contains(pid)) return false;
        if (session_) {
            // Read before it is stopped: one that left the session is not to be touched at all.
            auto info = read_process(pid);
            if (!info || info->session != *session_) return false;
            if (group_ && info->group == *group_) grouped_.insert(pid);
        } else if (is_zombie_or_gone(pid)) {
            return false;
        }
        known_.insert(pid);
        return true;
    }

    const std::set<std::uint32_t>& shielded_;
    Clock::time_point deadline_;
    std::optional<std::uint32_t> session_;
    std::optional<std::uint32_t> group_;
    std::set<std::uint32_t> grouped_;
    std::set<std::uint32_t> known_;
    std::vector<std::uint32_t> order_;
    bool lists_missing_ = false;
};

// The session's own process group (its leader's, which the members of a run share unless a
// shell with job control gave them groups of their own), stopped as a whole when it holds no
// shielded process: one signal in place of one a member, and nothing in it to wait for.
std::optional<std::uint32_t> stop_group(std::optional<std::uint32_t> session,
                                        const std::set<std::uint32_t>& shielded) {
    if (!session || out_of_range(*session) || shielded.contains(*session)) return std::nullopt;
    for (auto pid : shielded) {
        auto info = pid > 1 ? read_process(pid) : std::nullopt;
        if (info && info->group == *session) return std::nullopt;
    }
    if (::killpg(static_cast<pid_t>(*session), SIGSTOP) != 0) return std::nullopt;
    return session;
}

std::vector<std::uint32_t> end_processes(const std::vector<std::uint32_t>& roots,
                                         std::optional<std::uint32_t> session) {
    auto shielded = protected_pids();
    // Stop everything first, so that nothing forks or respawns a child between the moment the
    // tree is read and the moment its parent dies. No whole table is read: the tree comes from
    // the kernel's lists of children, and a session's processes that left the tree from the
    // lists of those that adopted them.
    auto group = stop_group(session, shielded);
    Freezer freezer(shielded, Clock::now() + kHaltTime, session, group);
    std::vector<std::uint32_t> taken;
    for (auto root : roots) {
        if (out_of_range(root) || shielded.contains(root)) continue;
        freezer.add_tree(root);
        taken.push_back(root);
    }
    if (taken.empty()) return {};
    if (session) {
        for (int round = 0; round < 8 && freezer.add_strays(*session); ++round) {
        }
    }
    if (freezer.lists_missing())
        for (auto root : taken) freezer.add_from_tables(root, session);
    const auto& order = freezer.order();
    std::vector<Handle> handles;
    handles.reserve(order.size());
    for (auto pid : order) handles.push_back({pid, open_pidfd(pid)});
    std::vector<std::uint32_t> killed;
    std::vector<Handle> ended;
    // Also what a fork under way brought into the group after its parent's list was read.
    bool group_killed = group && ::killpg(static_cast<pid_t>(*group), SIGKILL) == 0;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
        if (freezer.grouped(it->pid) ? group_killed : send_kill(*it)) {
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

// Whether the process is a child of ours that has not been reaped: its pid then names it and no
// other, and it is none of the processes we must never signal.
bool is_own_child(std::uint32_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Where the orphans of a session we started go: to us alone once we are a subreaper (the kernel
// hands an orphan to its nearest subreaper ancestor), else to one of our ancestors or init.
std::vector<std::uint32_t> session_adopters() {
    int subreaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0)
        return {static_cast<std::uint32_t>(::getpid())};
    return adopters();
}

// Ends a session we started by killing first: its leader's process group at once, then what
// left that group, found among the processes that adopt orphans. A killed process's children come
// to the adopter once it has ended (its pid descriptor turns readable only then), so each round
// waits for the processes killed so far, then looks for those of the session that appeared
// there: each is killed with its whole group (a group never spans sessions), and its children
// come up in the next round. Nothing of another session is touched: what moved to a session of
// its own is never among those looked for, nor is anything below it.
std::vector<std::uint32_t> end_session(std::uint32_t session) {
    // Never our own session or group, whoever leads them now.
    if (out_of_range(session) || session <= 1 || static_cast<pid_t>(session) == ::getsid(0) ||
        static_cast<pid_t>(session) == ::getpgrp())
        return {};
    std::vector<std::uint32_t> killed;
    std::vector<Handle> handles;
    std::set<std::uint32_t> known{session};
    std::set<pid_t> groups;
    const auto leader = static_cast<pid_t>(session);
    // Our own unreaped child is none of the protected processes, so it is killed before anything
    // is read; a group leader in our own session would share our group, and is not one.
    if (is_own_child(session) && ::getpgid(leader) == leader) {
        if (::killpg(leader, SIGKILL) == 0) {
            groups.insert(leader);
            killed.push_back(session);
        }
        handles.push_back({session, open_pidfd(session)});
    } else if (is_protected_pid(session)) {
        return {};
    }
    auto deadline = Clock::now() + kHaltTime;
    const auto adopting = session_adopters();
    // Those before `waited` have ended (or the deadline has passed).
    std::size_t waited = 0;
    for (int round = 0; round < 64; ++round) {
        wait_all_ended(std::span(handles).subspan(waited), deadline);
        waited = handles.size();
        bool found = false;
        for (auto adopter : adopting) {
            auto children = read_adopted(adopter);
            if (!children) continue;
            for (auto child : *children) {
                if (!known.insert(child).second) continue;
                const auto pid = static_cast<pid_t>(child);
                // One call each tells the session: an adopter has many children of other ones.
                if (::getsid(pid) != leader) continue;
                Handle handle{child, open_pidfd(child)};
                // A member of a group killed already needs no signal of its own.
                auto group = ::getpgid(pid);
                if (group <= 1 || !groups.contains(group)) {
                    if (group > 1 && ::killpg(group, SIGKILL) == 0)
                        groups.insert(group);
                    else
                        (void)send_kill(handle);
                }
                killed.push_back(child);
                handles.push_back(handle);
                found = true;
            }
        }
        if (!found) break;
    }
    for (auto& handle : handles)
        if (handle.fd >= 0) ::close(handle.fd);
    // The session's members we adopted are our children now; their ends are ours to collect.
    (void)util::reap_adopted();
    return killed;
}

void sort_unique(std::vector<std::uint32_t>& pids) {
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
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

// The session named by the entry that is `entry`, "@" and a number, when the environment holds one.
std::optional<std::uint32_t> marked_session(std::string_view environment, std::string_view entry) {
    for (std::size_t at = 0; at < environment.size();) {
        auto end = environment.find('\0', at);
        if (end == std::string_view::npos) end = environment.size();
        auto item = environment.substr(at, end - at);
        at = end + 1;
        if (!item.starts_with(entry) || item.size() <= entry.size() + 1 ||
            item[entry.size()] != '@')
            continue;
        auto digits = item.substr(entry.size() + 1);
        std::uint32_t session = 0;
        auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), session);
        if (ec == std::errc() && stop == digits.data() + digits.size() && session != 0)
            return session;
    }
    return std::nullopt;
}

// Every process of this user whose environment carries the mark, by the session the mark names,
// each only while it is still in that session.
std::map<std::uint32_t, std::vector<std::uint32_t>> marked_in_their_sessions(
    std::string_view entry) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return out;
    const auto uid = ::getuid();
    std::string environment;
    if (DIR* proc = ::fdopendir(::dup(proc_fd))) {
        while (auto* dir = ::readdir(proc)) {
            std::uint32_t pid = 0;
            std::string_view name(dir->d_name);
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
            if (!process_environment(proc_fd, pid, uid, environment)) continue;
            auto session = marked_session(environment, entry);
            if (!session) continue;
            auto info = read_process(pid);
            if (info && info->session == *session) out[*session].push_back(pid);
        }
        ::closedir(proc);
    }
    ::close(proc_fd);
    return out;
}

}  // namespace

bool is_protected_pid(std::uint32_t pid) {
    return out_of_range(pid) || protected_pids().contains(pid);
}

std::vector<std::uint32_t> kill_tree(std::uint32_t pid) {
    return end_processes({pid}, std::nullopt);
}

std::vector<std::uint32_t> kill_run_session(std::uint32_t session_leader) {
    return end_session(session_leader);
}

std::vector<std::uint32_t> kill_marked_run(std::string_view entry) {
    std::vector<std::uint32_t> killed;
    for (const auto& [session, marked] : marked_in_their_sessions(entry)) {
        auto ended = end_processes(marked, session);
        killed.insert(killed.end(), ended.begin(), ended.end());
    }
    sort_unique(killed);
    return killed;
}

}  // namespace monitor
