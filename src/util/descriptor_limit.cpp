/*
 * Raises the soft descriptor limit and keeps the earlier value in an atomic, from which the second
 * function answers.
 */
#include "util/descriptor_limit.h"

#include <atomic>

namespace util {
namespace {

// RLIM_INFINITY until raise_descriptor_limit has changed the limit.
std::atomic<rlim_t> g_started{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t started = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // Stored only on success. With the soft limit already at the hard one a call returns before
    // this, so the remembered value stays.
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_started.store(started);
}

std::optional<rlim_t> started_descriptor_limit() {
    const rlim_t started = g_started.load();
    rlimit limit{};
    if (started == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == started)
        return std::nullopt;
    return started;
}

}  // namespace util
