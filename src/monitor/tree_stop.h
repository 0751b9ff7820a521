// Ending process trees with SIGKILL: the tree of any process (a port's holder, a Next.js
// server), the session of a run this program started, and what a run left when the program that
// tracked it died. None of them ever signals pid 0 or 1, the launcher itself, its ancestors or
// its process group, nor a process that moved to a session of its own below a run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace monitor {

// pid ≤ 1, the launcher, its ancestors and its process group's leader: never signalled.
[[nodiscard]] bool is_protected_pid(std::uint32_t pid);

// Freezes the tree, then kills it deepest first; answers the pids killed, in kill order, once
// they have ended (or after 30 ms). The tree is read from the kernel's lists of children of each
// stopped member, not from a read of every process.
std::vector<std::uint32_t> kill_tree(std::uint32_t pid);

// Ends a child we started in a session of its own, kept to that session: kills its process group
// at once, then finds what left the group (the session's other groups, descendants orphaned and
// adopted by us as the subreaper, else by init or a subreaper above us) and kills each with its
// group, until no more come; never a descendant that moved to a session of its own (tmux, a
// daemon, a browser), nor anything below that one. Answers the leader and the processes found
// and killed; the adopted ones that ended are reaped.
std::vector<std::uint32_t> kill_run_session(std::uint32_t session_leader);

// What a run left when the program that tracked it died: every process of this user whose
// environment holds `entry` ("NAME=value") followed by "@{session}" while it is still in that
// session, and what is below it there. Reads every process's environment.
std::vector<std::uint32_t> kill_marked_run(std::string_view entry);

}  // namespace monitor
