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
// One entry a line, each an `EngineSetting` of three quoted strings: bench/startup_paint.py reads
// this table to give its peers the same settings. "Undone" figures are that benchmark's with the
// one setting at its engine default against all of them set (ORVEL_STARTUP_REVERT=all, 30 apps,
// five rounds, median of the per-round ratios): the anonymous PSS and the CPU time of the program
// and its web processes ten seconds after exec. Exec to first paint moved within the rounds' own
// spread for every setting but the first. Idle figures are bench/idle_cpu.py's.
constexpr std::array kSettings = {
    // The page's scripts are a small UI that mostly waits: the optimizing script tiers earn
    // nothing there, while compiling for them took about a third of the web process's time in
    // its first minutes. Undone: +8.6 % memory (+11 MiB), +14 % CPU time, first paint
    // 1.31x (rounds from 0.90x to 1.81x).
    EngineSetting{"JSC_useDFGJIT", "false", "true"},
    // The top tier starts from the one above, so while that is off this changes nothing
    // (undone: memory 1.00x, CPU 1.06x); it keeps the top tier off should the other come back.
    EngineSetting{"JSC_useFTLJIT", "false", "true"},
    // The engine's own allocator returned freed pages to the system every moment, and each return
    // interrupts every core to flush its address cache; the system allocator keeps them. When it
    // came in, it and the script tiers together halved the web process's CPU time while idle.
    // Undone alone: memory 1.01x, CPU 0.99x at start; idle with the popover shown, the web
    // processes' 0.40 CPU-s/min (median of 3 rounds of 20 s, 10 apps running, a busy machine)
    // stayed 0.40. Worth a quiet machine's measure before it goes.
    EngineSetting{"Malloc", "1", "0"},
    // The pages' heaps are a few megabytes, marked in well under a millisecond by one thread; with
    // a marking helper for every core, each collection (one every refresh or two of a shown
    // popover, in this process too, which holds the script messages' values) woke them all to
    // hand the little work around. Undone: memory 1.01x, CPU 1.03x at start; idle, the web
    // processes' CPU-s/min 0.39 against 0.40 shown and 0.12 against 0.09 hidden (as above): within
    // the spread. The default is the engine's own on the eight cores measured on.
    EngineSetting{"JSC_numberOfGCMarkers", "1", "8"},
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
