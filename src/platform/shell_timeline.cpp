#include "platform/shell_timeline.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

std::FILE* timeline_file() {
    static std::FILE* file = [] {
        const char* path = std::getenv("ORVEL_STARTUP_TIMELINE");
        return path && *path ? std::fopen(path, "ae") : nullptr;
    }();
    return file;
}

}  // namespace

void mark_start_step(std::string_view step) {
    std::FILE* file = timeline_file();
    if (!file) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(file, "%lld.%06ld %.*s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                 static_cast<int>(step.size()), step.data());
    // Each line on its way at once: a start that fails or is killed still shows how far it came.
    std::fflush(file);
}

}  // namespace platform
