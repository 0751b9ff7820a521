// Starting the peers and stand-in processes the benchmarks time or leave running: plain
// posix_spawnp, so that what is timed is the peer itself and not the launcher's own spawning.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {

// With `quiet`, the child's standard output goes to /dev/null. With `own_session`, the child
// leads a session and process group of its own, as the launcher starts its runs. -1 when it
// cannot be started.
inline pid_t spawn_peer(std::vector<std::string> args, bool quiet, bool own_session = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

}  // namespace bench
