// The local hook endpoint: POST /cursor/agent-stopped on 127.0.0.1, called by the stop-hook
// scripts with the hook token. It records the call, finds the app that owns the editor's
// workspace, answers at once and runs the build-and-restart pipeline on a worker of the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "cursor/events.h"
#include "cursor/http_listener.h"
#include "util/json.h"
#include "util/workers.h"

namespace cursor {

inline constexpr std::string_view kHookRoute = "/cursor/agent-stopped";
inline constexpr std::size_t kHookBodyLimit = 2097152;
// The editor sends its workspace roots, a handful; a call is answered on the endpoint's one
// thread, so what one call may ask of it is bounded.
inline constexpr std::size_t kHookMaxPaths = 64;
// A hook call comes whole at once from a script on this machine: these bounds leave it plenty,
// and let no flood of slow or idle connections keep one from being answered.
inline constexpr std::size_t kHookMaxConnections = 64;
// How the notice that the port could not be bound begins.
inline constexpr std::string_view kHookPortNotice = "Cursor hooks are off: port ";
inline constexpr std::chrono::milliseconds kHookRequestDeadline{3000};
inline constexpr http::ServeLimits kHookServeLimits{.request = {.body_bytes = kHookBodyLimit},
                                                    .max_connections = kHookMaxConnections,
                                                    .deadline = kHookRequestDeadline};

struct AgentStoppedBody {
    std::string project_path;
    std::vector<std::string> project_paths;
    std::optional<std::string> status;  // null counts as absent
};

// The body as the endpoint reads it. The error's first member is the HTTP status (400 for text
// that is no JSON or more than `kHookMaxPaths` paths, 422 for JSON of another shape or a key given
// twice).
[[nodiscard]] std::expected<AgentStoppedBody, std::pair<int, std::string>> parse_agent_stopped_body(
    std::string_view text);

// Runs on a worker of the state's `runs`, with that owner (for the fix run) and the worker's stop
// token.
using PipelineRunner =
    std::function<void(seam::AppHandle&, std::shared_ptr<process::ProcessManager>, config::AppEntry,
                       config::CursorSettings, util::Workers&, std::stop_token)>;

// The app a call's workspace paths belong to, ranked across the paths; none when no app matches.
[[nodiscard]] std::optional<config::AppEntry> match_app_for_paths(
    const config::LauncherConfig& config, const std::vector<std::string>& paths);

// The handler of the route, after the token check; starts the pipeline through `runner` on a
// worker of the state's `runs` when an app was found.
[[nodiscard]] util::Json agent_stopped(CursorState& state, const AgentStoppedBody& body,
                                       const PipelineRunner& runner);

class HookServer;

// Binds 127.0.0.1:port and serves on a thread of its own; none (with one line on standard error
// and one notice) when the port cannot be bound. The token is obtained once here; when it cannot
// be, every call is refused. The handle stops the server when destroyed, closing every
// connection it holds. Tests give other limits.
[[nodiscard]] std::unique_ptr<HookServer> start_http_server(
    std::shared_ptr<CursorState> state, std::uint16_t port, PipelineRunner runner = {},
    const http::ServeLimits& limits = kHookServeLimits);

class HookServer {
  public:
    struct Impl;
    explicit HookServer(std::unique_ptr<Impl> impl);
    ~HookServer();
    HookServer(const HookServer&) = delete;
    HookServer& operator=(const HookServer&) = delete;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cursor
