// The supervisor, the door every subsystem uses to start, stop and inspect an app's processes. Its
// state is one table of run records (process/run_table.h) under one lock, which is never held
// while a program runs, a child is waited for, the configuration is saved, a line is stored, an
// event is emitted or a window is asked. The pieces live in files of their own:
//   supervisor  start, stop, restart and the exit watch (lifecycle.cpp), the ports (ports.cpp);
//   jobs        the install, the build and the custom commands (install.cpp, build.cpp,
//               custom.cpp);
//   queries     status, failed modes, pids and the live-server test (manager.cpp), the snapshots
//               (snapshots.cpp).
#pragma once

#include <atomic>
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
#include "process/run_table.h"
#include "util/json.h"
#include "util/poller.h"
#include "util/spawn.h"
#include "util/workers.h"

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

// What the live-server test finds for an app mode the launcher may not have started itself.
struct LiveServer {
    std::string status;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    // The open port belongs to another run this supervisor tracks (the app's other mode, or
    // another app's): it says nothing about this mode.
    bool port_of_other_run = false;
    bool operator==(const LiveServer&) const = default;
};

// Records in the configuration whether the mode was left running; a failed save is ignored.
void set_session_running(std::string_view app_id, ProcessMode mode, bool value);

// The port a snapshot shows for a run whose tree listens on `listening` (ascending): the expected
// one while the tree listens on it or on nothing yet, else the lowest the tree listens on.
[[nodiscard]] std::optional<std::uint16_t> shown_port(std::optional<std::uint16_t> expected,
                                                      const std::vector<std::uint16_t>& listening);

// A line a monitoring pass has to write under a run's key once the pass is over.
struct PortNote {
    std::string key;
    std::string text;
};

class ProcessManager {
  public:
    [[nodiscard]] static std::shared_ptr<ProcessManager> create(
        std::shared_ptr<logs::LogStore> logs);
    // Stops and joins every worker of the supervisor (tracked children go on running).
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    // The program's quit: asks every worker to stop and waits for them. Starts, builds and
    // custom commands asked for afterwards do not run.
    void shutdown() {
        poller_.stop_and_join();
        workers_.stop_and_join();
    }

    [[nodiscard]] const std::shared_ptr<logs::LogStore>& logs() const { return logs_; }
    // The handle that announces the lines written outside a request that brings one (a stop, the
    // port freeing, a monitoring pass). Until it is named, such lines are only stored.
    void report_to(seam::AppHandle& app);
    [[nodiscard]] monitor::MonitorService& monitor() { return monitor_; }

    [[nodiscard]] ProcessStatus status(std::string_view app_id, ProcessMode mode);

    // Failed modes per app: "dev", "prod", "build" or "custom:{customId}".
    void mark_error(std::string_view app_id, std::string_view mode_name);
    void clear_error(std::string_view app_id, std::string_view mode_name);
    [[nodiscard]] std::map<std::string, std::vector<std::string>> app_errors() const;

    // The install, build or custom-command process running for a key.
    void register_transient_pid(const RunKey& key, std::uint32_t pid);
    void register_transient_pid(std::string_view key, std::uint32_t pid);
    void unregister_transient_pid(const RunKey& key);
    [[nodiscard]] std::optional<std::uint32_t> transient_pid(std::string_view key) const;

    // The pids of the tracked children, by key (for snapshots).
    [[nodiscard]] std::map<std::string, std::uint32_t> tracked_pids() const;

    [[nodiscard]] bool mode_is_live(const config::AppEntry& app, ProcessMode mode);
    [[nodiscard]] LiveServer detect_live_server(
        const std::string& folder, ProcessMode mode, std::string_view command,
        std::optional<std::uint16_t> port, std::string_view status,
        monitor::PortProbe& ports = monitor::kernel_ports());
    // detect_live_server for an app, which knows which runs this supervisor tracks: an open port
    // that another tracked run's server holds says nothing about this mode.
    [[nodiscard]] LiveServer live_server(const config::AppEntry& app, ProcessMode mode,
                                         std::string_view command,
                                         std::optional<std::uint16_t> port, std::string_view status,
                                         monitor::PortProbe& ports = monitor::kernel_ports());
    [[nodiscard]] std::optional<std::uint16_t> resolve_effective_port(
        const std::string& folder, ProcessMode mode, std::optional<std::uint16_t> port,
        std::string_view command);

    // "{name}: {message}" as a notification, unless the popover is in front. Call holding no lock.
    void maybe_notify_error(seam::AppHandle& app, std::string_view app_name,
                            std::string_view message);

    // Frees the ports of one app mode (leaving those of the other mode while it is live) and
    // writes what it did under the log key. Never fails.
    void free_ports_for_mode(const config::AppEntry& app, ProcessMode mode,
                             std::string_view command, std::string_view log_key);
    // Ends a leftover Next.js development server of the app; only for Next.js dev commands.
    void cleanup_next_dev_if_needed(const config::AppEntry& app, ProcessMode mode,
                                    std::string_view command);

    // A start request: answers at once ("starting", or the current status when the key is already
    // starting or tracked); the start runs on a worker thread. A blank command is refused here,
    // before anything is ended, logged or told: the caller says what the user should hear.
    [[nodiscard]] std::expected<ProcessStatus, std::string> spawn_start(const config::AppEntry& app,
                                                                        ProcessMode mode,
                                                                        std::string command,
                                                                        seam::AppHandle& handle);
    // What a start that failed on its worker tells: the error mark, the run no longer left
    // running, a "Start failed" line, a notice and "process-start-failed".
    void report_start_failed(const config::AppEntry& app, ProcessMode mode,
                             const std::string& error, seam::AppHandle& handle);
    // A start on the calling thread. Direct callers call forget_stop_request first, so that only a
    // stop asked for after that cancels the start ("stopped"). A blank command is refused first,
    // like spawn_start's.
    [[nodiscard]] std::expected<ProcessStatus, std::string> start(const config::AppEntry& app,
                                                                  ProcessMode mode,
                                                                  std::string_view command,
                                                                  seam::AppHandle& handle);
    // Ends the mode: any start in progress, its install, its child and whatever holds its ports.
    void stop(const config::AppEntry& app, ProcessMode mode, std::string_view command);
    // The two halves of `stop`, for a caller that has not read the app yet. The first needs only
    // the key, so that the run dies before anything is read or saved: it withdraws any start in
    // progress and kills the install and the child with their sessions; it answers whether
    // either was there.
    [[nodiscard]] bool end_tracked(std::string_view app_id, ProcessMode mode);
    // The second, once the app is read: what a program that died left running (only when
    // nothing was tracked), the ports, a leftover Next.js server and the running flag.
    void finish_stop(const config::AppEntry& app, ProcessMode mode, std::string_view command,
                     bool ended_tracked);
    // A stop and a start request; a blank command is refused before the stop, so a restart that
    // could only fail leaves the run as it is.
    [[nodiscard]] std::expected<ProcessStatus, std::string> spawn_restart(
        const config::AppEntry& app, ProcessMode mode, std::string command,
        seam::AppHandle& handle);
    void forget_stop_request(std::string_view key);

    // Every command of a run carries the run's mark in its environment, naming the run and its
    // session, so that a later instance of the program can find what a run left when this one
    // died.
    [[nodiscard]] util::SpawnOptions command_for(const RunKey& key, std::string_view command,
                                                 const std::string& folder) const;
    // Ends what a run that no live program tracks left running: the processes of this user that
    // carry its mark and are still in its session, with what is below them there; answers the
    // pids killed. It reads every process's environment, so it is asked only for a run this
    // program does not track.
    std::vector<std::uint32_t> end_left_run(const RunKey& key) const;

    // Builds and custom commands (process/build.cpp, process/custom.cpp).
    [[nodiscard]] std::expected<void, std::string> spawn_build(const config::AppEntry& app,
                                                               seam::AppHandle& handle);
    // A build on the calling thread; a stop asked for through `stop` ends the wait for it.
    [[nodiscard]] std::expected<std::int32_t, std::string> run_build(const config::AppEntry& app,
                                                                     seam::AppHandle& handle,
                                                                     std::stop_token stop = {});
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
    [[nodiscard]] std::vector<monitor::ProcessSnapshot> all_snapshots(
        const config::LauncherConfig& config);
    [[nodiscard]] monitor::MonitoringPass monitoring_state(const config::LauncherConfig& config);

  private:
    explicit ProcessManager(std::shared_ptr<logs::LogStore> logs);

    // Supervisor.
    // spawn_start once its command is known not to be blank.
    ProcessStatus queue_start(const config::AppEntry& app, ProcessMode mode, std::string command,
                              seam::AppHandle& handle);
    [[nodiscard]] std::expected<ProcessStatus, std::string> start_with_ticket(
        const config::AppEntry& app, ProcessMode mode, std::string_view command,
        seam::AppHandle& handle, Ticket ticket, const std::stop_token& stop);
    [[nodiscard]] bool cancelled(const RunKey& key, Ticket ticket) const;
    void start_worker(config::AppEntry app, ProcessMode mode, std::string command,
                      std::shared_ptr<seam::AppHandle> handle, Ticket ticket,
                      const std::stop_token& stop);
    void spawn_process_monitor(std::shared_ptr<seam::AppHandle> handle, RunKey key,
                               std::uint64_t serial);
    // A worker that looks for the run's end every little while, where its exit descriptor
    // cannot be waited on.
    void spawn_exit_poll(std::shared_ptr<seam::AppHandle> handle, RunKey key, std::uint64_t serial);
    enum class ExitSeen { Gone, Running, Ended };
    // Takes the run's record out into `record` once its child has ended.
    ExitSeen take_if_ended(const RunKey& key, std::uint64_t serial,
                           std::optional<ManagedProcess>& record);
    // Takes an ended run's record out and reports the end.
    ExitSeen look_for_exit(seam::AppHandle& handle, const RunKey& key, std::uint64_t serial);
    // Reports the end on a worker.
    void hand_report(const std::shared_ptr<seam::AppHandle>& handle, RunKey key,
                     ManagedProcess record);
    void report_exit(seam::AppHandle& handle, const RunKey& key, ManagedProcess record);
    std::optional<ManagedProcess> take_record(const RunKey& key);
    // Stores a "system" line under "{appId}:{mode}" and announces it, through `through` or else
    // the handle named by report_to.
    void system_line(std::string_view key, std::string_view text,
                     seam::AppHandle* through = nullptr);
    [[nodiscard]] std::shared_ptr<seam::AppHandle> reporter() const;
    // Marks the tracked runs other than `self` that hold a listening socket of `port` as freed
    // by us, before the port is freed; answers them with their serials.
    [[nodiscard]] std::vector<std::pair<RunKey, std::uint64_t>> mark_port_holders(
        std::uint16_t port, const RunKey& self);
    // After the freeing: tells each marked run why it ends, or takes the mark back when nothing
    // was killed.
    void settle_port_holders(const std::vector<std::pair<RunKey, std::uint64_t>>& holders,
                             std::uint16_t port, bool killed, const config::AppEntry& freed_for);

    // Jobs.
    [[nodiscard]] std::expected<std::int32_t, std::string> run_custom_command(
        const config::AppEntry& app, std::string_view custom_id, const std::string& command,
        seam::AppHandle& handle, std::uint64_t run, const std::stop_token& stop);
    void custom_worker(config::AppEntry app, std::string custom_id, std::string command,
                       std::shared_ptr<seam::AppHandle> handle, std::uint64_t run,
                       const std::stop_token& stop);
    void build_worker(config::AppEntry app, std::shared_ptr<seam::AppHandle> handle,
                      const std::stop_token& stop);
    void unregister_transient_pid_if(const RunKey& key, std::uint32_t pid);

    // Queries.
    // A tracked child that listens elsewhere than the live server's port moves the port there;
    // answers the line that says so, the first time for this child and port.
    [[nodiscard]] std::optional<PortNote> settle_listening_port(const config::AppEntry& app,
                                                                ProcessMode mode, LiveServer& live,
                                                                std::optional<std::uint32_t> child,
                                                                monitor::PortProbe& ports);
    [[nodiscard]] monitor::MonitoringPass monitoring_pass(const config::LauncherConfig& config,
                                                          std::vector<PortNote>& notes);
    [[nodiscard]] bool tracked_or_starting(std::string_view app_id, ProcessMode mode) const;

    std::shared_ptr<logs::LogStore> logs_;
    monitor::MonitorService monitor_;
    RunTable runs_;
    mutable std::mutex reporter_mutex_;
    // A handle shared with the supervisor is held weakly; one nobody shares (the shell's) is lent.
    std::weak_ptr<seam::AppHandle> shared_reporter_;
    std::shared_ptr<seam::AppHandle> lent_reporter_;
    // The output readers and exit watchers of the runs, all on one thread; the exits are reported
    // on the workers.
    util::Poller poller_;
    // Last, so that every worker has been joined before anything it uses goes.
    util::Workers workers_;
    std::atomic<std::uint64_t> next_custom_run_{1};
};

// "killed by signal 9 (SIGKILL)": how the log and the notice name a death by a signal.
[[nodiscard]] std::string killed_by_signal_text(int signal);

// Kills a child of ours with everything it started (its tree and its session), then hands it to
// a reaper thread.
void kill_child(util::Child child);

}  // namespace process
