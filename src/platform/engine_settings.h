// The web engine's settings this program makes for its own processes, through the environment
// the engine reads them from. They are the engine's internals, not a stable interface: each is
// kept in engine_settings.cpp with the figure it gave and the engine version it was measured on,
// and an upgrade of the engine measures them again (bench/startup_paint.py with
// ORVEL_STARTUP_REVERT names the ones to undo) and drops those that no longer pay.
#pragma once

namespace platform {

// Sets them for this process and the engine's processes it starts, leaving a user's own value of
// any as it is and each out of what the programs the launcher starts receive. Before the toolkit
// starts, while this process has one thread.
void prepare_web_engine();

}  // namespace platform
