// The supervisor: which app runs in which mode, which starts are in progress and which of them a
// stop has cancelled, which install processes belong to a start, and which modes have failed.
// Every table has a lock of its own; no lock is held while a program runs, a child is waited for,
// the configuration is saved, a line is stored, an event is emitted or a window is asked.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "logs/log_store.h"
#include "monitor/service.h"
#include "process/resolve_command.h"
#include "util/json.h"
#include "util/spawn.h"

namespace seam {
class AppHandle;
}

namespace process {

// "{appId}:{mode}".
[[nodiscard]] std::string process_key(std::string_view app_id, std::string_view mode);

struct ProcessStatus {
    std::string app_id;
    std::string mode;    // "dev" or "prod"
    std::string status;  // "starting", "running" or "stopped"
    std::optional<std::uint32_t> pid;
    bool has_error = false;
    std::optional<std::int32_t> last_exit_code;
    bool operator==(const ProcessStatus&) const = default;
};

// {"appId", "mode", "status", "pid", "hasError", "lastExitCode"}, in that order.
[[nodiscard]] util::Json to_json(const ProcessStatus& status);

// One tracked app child. `serial` names the start that made it: its exit watcher watches that
// child and no other.
struct ManagedProcess {
    util::Child child;
    std::optional<std::int32_t> last_exit_code;
    bool error = false;
    std::uint64_t serial = 0;
};

// What the live-server test finds for an app mode the launcher may not have started itself.
struct LiveServer {
    std::string status;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    bool operator==(const LiveServer&) const = default;
};

// Records in the configuration whether the mode was left running; a failed save is ignored.
void set_session_running(std::string_view app_id, ProcessMode mode, bool value);

class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
  public:
    [[nodiscard]] static std::shared_ptr<ProcessManager> create(
        std::shared_ptr<logs::LogStore> logs);

    [[nodiscard]] const std::shared_ptr<logs::LogStore>& logs() const { return logs_; }
    [[nodiscard]] monitor::MonitorService& monitor() { return monitor_; }

    [[nodiscard]] ProcessStatus status(std::string_view app_id, ProcessMode mode);

    // Failed modes per app: "dev", "prod", "build" or "custom:{customId}".
    void mark_error(std::string_view app_id, std::string_view mode_name);
    void clear_error(std::string_view app_id, std::string_view mode_name);
    [[nodiscard]] std::map<std::string, std::vector<std::string>> app_errors() const;

    // The install, build or custom-command process running for a key.
    void register_transient_pid(std::string_view key, std::uint32_t pid);
    void unregister_transient_pid(std::string_view key);
    [[nodiscard]] std::optional<std::uint32_t> transient_pid(std::string_view key) const;

    // The pids of the tracked children, by key (for snapshots).
    [[nodiscard]] std::map<std::string, std::uint32_t> tracked_pids() const;

    [[nodiscard]] bool mode_is_live(const config::AppEntry& app, ProcessMode mode);
    [[nodiscard]] LiveServer detect_live_server(const std::string& folder, ProcessMode mode,
                                                std::string_view command,
                                                std::optional<std::uint16_t> port,
                                                std::string_view status);
    [[nodiscard]] std::optional<std::uint16_t> resolve_effective_port(
        const std::string& folder, ProcessMode mode, std::optional<std::uint16_t> port,
        std::string_view command);

    // "{name}: {message}" as a notification, unless the popover is in front. Call holding no lock.
    void maybe_notify_error(seam::AppHandle& app, std::string_view app_name, std::string_view message);

    // Frees the ports of one app mode (leaving those of the other mode while it is live) and
    // writes what it did under the log key. Never fails.
    void free_ports_for_mode(const config::AppEntry& app, ProcessMode mode,
                             std::string_view command, std::string_view log_key);
    // Ends a leftover Next.js development server of the app; only for Next.js dev commands.
    void cleanup_next_dev_if_needed(const config::AppEntry& app, ProcessMode mode,
                                    std::string_view command);

    // A start request: answers at once ("starting", or the current status when the key is already
    // starting or tracked); the start runs on a worker thread.
    ProcessStatus spawn_start(const config::AppEntry& app, ProcessMode mode, std::string command,
                              seam::AppHandle& handle);
    // A start on the calling thread. Direct callers call forget_stop_request first, so that only a
    // stop asked for after that cancels the start ("stopped").
    std::expected<ProcessStatus, std::string> start(const config::AppEntry& app, ProcessMode mode,
                                                    std::string_view command, seam::AppHandle& handle);
    // Ends the mode: any start in progress, its install, its child and whatever holds its ports.
    void stop(const config::AppEntry& app, ProcessMode mode, std::string_view command);
    ProcessStatus spawn_restart(const config::AppEntry& app, ProcessMode mode, std::string command,
                                seam::AppHandle& handle);
    void forget_stop_request(std::string_view key);

    // Builds and custom commands (process/build.cpp, process/custom.cpp).
    [[nodiscard]] std::expected<void, std::string> spawn_build(const config::AppEntry& app,
                                                               seam::AppHandle& handle);
    [[nodiscard]] std::expected<std::int32_t, std::string> run_build(const config::AppEntry& app,
                                                                     seam::AppHandle& handle);
    [[nodiscard]] std::vector<std::string> building_app_ids() const;
    [[nodiscard]] std::expected<void, std::string> spawn_custom_command(const config::AppEntry& app,
                                                                        std::string_view custom_id,
                                                                        std::string_view command,
                                                                        seam::AppHandle& handle);
    void stop_custom_command(std::string_view app_id, std::string_view custom_id);
    [[nodiscard]] std::vector<std::uint32_t> custom_child_pids() const;
    [[nodiscard]] std::vector<std::uint32_t> transient_pid_values() const;

    // Snapshots of the app modes and one monitoring pass (monitor/snapshots.cpp).
    [[nodiscard]] monitor::ProcessSnapshot snapshot(
        const config::AppEntry& app, ProcessMode mode, std::optional<std::uint16_t> port,
        std::string_view command, const std::map<std::uint32_t, monitor::ProcessStats>& stats);
    [[nodiscard]] std::optional<std::uint32_t> resolve_stats_pid(
        std::string_view app_id, ProcessMode mode, std::optional<std::uint32_t> status_pid,
        std::optional<std::uint32_t> live_pid, std::optional<std::uint16_t> live_port);
    [[nodiscard]] std::vector<std::uint32_t> root_pids_for_config(
        const std::vector<config::AppEntry>& apps);
    [[nodiscard]] std::vector<monitor::ProcessSnapshot> snapshots_for_config(
        const std::vector<config::AppEntry>& apps,
        const std::map<std::uint32_t, monitor::ProcessStats>& stats);
    [[nodiscard]] std::vector<monitor::ProcessSnapshot> all_snapshots(
        const config::LauncherConfig& config);
    [[nodiscard]] monitor::MonitoringPass monitoring_state(const config::LauncherConfig& config);

  private:
    explicit ProcessManager(std::shared_ptr<logs::LogStore> logs);

    using Ticket = std::uint64_t;
    std::expected<ProcessStatus, std::string> start_with_ticket(const config::AppEntry& app,
                                                                ProcessMode mode,
                                                                std::string_view command,
                                                                seam::AppHandle& handle, Ticket ticket);
    [[nodiscard]] bool cancelled(const std::string& key, Ticket ticket);
    void start_worker(config::AppEntry app, ProcessMode mode, std::string command,
                      seam::AppHandle& handle, std::string key, Ticket ticket);
    void spawn_process_monitor(seam::AppHandle& handle, std::string key, std::string app_id,
                               ProcessMode mode, std::uint64_t serial);
    void watch_exit(seam::AppHandle& handle, const std::string& key, const std::string& app_id,
                    ProcessMode mode, std::uint64_t serial);
    std::optional<ManagedProcess> take_record(const std::string& key);
    void system_line(std::string_view key, std::string_view text);

    std::shared_ptr<logs::LogStore> logs_;
    monitor::MonitorService monitor_;

    // Starts in progress by key, with the ticket of the request that made them; `current` holds
    // each key's newest ticket, which a stop withdraws, so that a start can tell it was cancelled
    // or overtaken. Both under `starting_mutex_`.
    mutable std::mutex starting_mutex_;
    std::map<std::string, Ticket, std::less<>> starting_;
    std::map<std::string, Ticket, std::less<>> current_;
    Ticket next_ticket_ = 1;

    mutable std::mutex stop_mutex_;
    std::set<std::string, std::less<>> stop_requested_;

    mutable std::mutex processes_mutex_;
    std::map<std::string, ManagedProcess, std::less<>> processes_;

    mutable std::mutex transient_mutex_;
    std::map<std::string, std::uint32_t, std::less<>> transient_pids_;

    mutable std::mutex errors_mutex_;
    std::map<std::string, std::set<std::string>, std::less<>> errors_;

    // Builds and custom commands. A run's number tells a worker whether the entry under its key
    // is still its own: a stop followed at once by a new run must not lose the new one.
    struct CustomChild {
        std::uint64_t run = 0;
        util::Child child;
    };
    std::expected<std::int32_t, std::string> run_custom_command(const config::AppEntry& app,
                                                                std::string_view custom_id,
                                                                const std::string& command,
                                                                seam::AppHandle& handle,
                                                                std::uint64_t run);
    void custom_worker(config::AppEntry app, std::string custom_id, std::string command,
                       seam::AppHandle& handle, std::uint64_t run);
    void build_worker(config::AppEntry app, seam::AppHandle& handle);
    void unregister_transient_pid_if(std::string_view key, std::uint32_t pid);

    mutable std::mutex building_mutex_;
    std::set<std::string, std::less<>> building_;
    mutable std::mutex custom_running_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> custom_running_;
    std::uint64_t next_custom_run_ = 1;
    mutable std::mutex custom_children_mutex_;
    std::map<std::string, CustomChild, std::less<>> custom_children_;
};

// Kills a child of ours with everything it started (its tree and its session), then hands it to
// a reaper thread.
void kill_child(util::Child child);

}  // namespace process
