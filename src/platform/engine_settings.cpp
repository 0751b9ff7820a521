#include "platform/engine_settings.h"

#include <array>

#include "util/own_environment.h"

namespace platform {

namespace {

struct EngineSetting {
    const char* name;
    const char* value;
    const char* engine_default;  // a value that gives the engine's own behaviour back
};

// Measured on WebKitGTK 2.50.6 (Debian 12's libwebkit2gtk-4.1-0 2.50.6-1~deb12u2), 8 cores.
// One entry a line, each an `EngineSetting` of three quoted strings: bench/engine_table.py reads
// this table to give the benchmarks' peers the same settings. "Undone" figures are
// bench/startup_paint.py's with the one setting at its engine default against all of them set
// (ORVEL_STARTUP_REVERT=all, 30 apps, five rounds, median of the per-round ratios): the anonymous
// PSS and the CPU time of the program and its web processes ten seconds after exec. Exec to first
// paint moved within the rounds' own spread for every setting but the first. A setting stays only
// while a figure of its own lies beyond that spread: the top script tier off (nothing while the
// tier it starts from is off), the system allocator and a single heap marker (memory, CPU time at
// start and while idle all within the spread) were measured and left out.
constexpr std::array kSettings = {
    // The page's scripts are a small UI that mostly waits: the optimizing script tiers earn
    // nothing there, while compiling for them took about a third of the web process's time in
    // its first minutes. The top tier starts from this one, so it stays off with it. Undone:
    // +8.6 % memory (+11 MiB), +14 % CPU time, first paint 1.31x (rounds from 0.90x to 1.81x).
    EngineSetting{"JSC_useDFGJIT", "false", "true"},
    // The views paint on the CPU (see the hardware acceleration policy), yet the engine still set
    // up its GPU buffer renderer in both processes: a GL display (a software one where there is
    // no GPU), its threads and its driver's memory, and a compositor thread for every core in the
    // web process, all for nothing here. Undone: +6.2 % memory (+7 MiB anonymous, +14 MiB PSS),
    // CPU time 1.00x.
    EngineSetting{"WEBKIT_DISABLE_DMABUF_RENDERER", "1", "0"},
};

}  // namespace

void prepare_web_engine() {
    // Both processes read them when they start or make their first script context, after this.
    for (const auto& setting : kSettings) util::set_own_variable(setting.name, setting.value);
}

}  // namespace platform
