// The supervisor's state: one record per supervised run, under one lock. A run is an app mode
// ({app id, dev|prod}), the app's build, or one of its custom commands ({app id, custom id}).
// Everything the supervisor knows about a run lives in its record, so a start, a stop and an exit
// watcher that reach for the same run meet at one lock and see one consistent state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "process/resolve_command.h"
#include "util/spawn.h"

namespace process {

struct BuildRun {
    auto operator<=>(const BuildRun&) const = default;
};

struct CustomRun {
    std::string custom_id;
    auto operator<=>(const CustomRun&) const = default;
};

struct RunKey {
    std::string app_id;
    std::variant<ProcessMode, BuildRun, CustomRun> job;

    [[nodiscard]] static RunKey of(std::string_view app_id, ProcessMode mode) {
        return {std::string(app_id), mode};
    }
    [[nodiscard]] static RunKey build(std::string_view app_id) {
        return {std::string(app_id), BuildRun{}};
    }
    [[nodiscard]] static RunKey custom(std::string_view app_id, std::string_view custom_id) {
        return {std::string(app_id), CustomRun{std::string(custom_id)}};
    }
    // From the name of a job as the failed-mode table and the page write it: "dev", "prod",
    // "build" or "custom:{customId}".
    [[nodiscard]] static std::optional<RunKey> from_job_name(std::string_view app_id,
                                                             std::string_view name);
    // From the text of a process key, "{appId}:{job name}".
    [[nodiscard]] static std::optional<RunKey> parse(std::string_view text);

    // "dev", "prod", "build" or "custom:{customId}": the mode of log lines and failed marks.
    [[nodiscard]] std::string job_name() const;
    // "{appId}:{job name}": the key of the log store.
    [[nodiscard]] std::string text() const { return app_id + ":" + job_name(); }

    auto operator<=>(const RunKey&) const = default;
};

using Ticket = std::uint64_t;

// One tracked app child. `serial` names the start that made it: its exit watcher watches that
// child and no other.
struct ManagedProcess {
    util::Child child;
    std::optional<std::int32_t> last_exit_code;
    bool error = false;
    std::uint64_t serial = 0;
    // This program freed a port that its tree held, for another run: however it ends after that,
    // it did not crash.
    bool port_freed = false;
    // The port the log has said it listens on instead of the expected one.
    std::optional<std::uint16_t> told_port;
    // Set when this program closed one of the run's output pipes before its end: a SIGPIPE that
    // ends the run after that is the program's doing, not a crash.
    std::shared_ptr<const std::atomic<bool>> output_closed;
};

// A custom command's child from its spawn until its worker takes it out to wait for it, with the
// number of the run that started it.
struct CustomChild {
    std::uint64_t run = 0;
    util::Child child;
};

struct RunRecord {
    // App modes: the tracked child; the start in progress and the newest start's ticket (a stop
    // withdraws it, a newer start replaces it, so an older start can tell it was overtaken); and
    // whether a stop was asked for since the last start request.
    std::optional<ManagedProcess> process;
    std::optional<Ticket> starting;
    std::optional<Ticket> current;
    bool stop_requested = false;
    // The install, build or custom-command process running for the run.
    std::optional<std::uint32_t> transient_pid;
    // The job failed last time and has not succeeded since.
    bool failed = false;
    // Builds: one in progress.
    bool building = false;
    // Custom commands: the number of the run in progress, and its child.
    std::optional<std::uint64_t> custom_run;
    std::optional<CustomChild> custom_child;

    [[nodiscard]] bool idle() const {
        return !process && !starting && !current && !stop_requested && !transient_pid && !failed &&
               !building && !custom_run && !custom_child;
    }
};

class RunTable {
  public:
    // Calls `change` with the key's record (made when missing) under the table's lock, and drops
    // the record again when it is left idle. `change` must not block or call out.
    template <class F>
    auto update(const RunKey& key, F&& change) -> std::invoke_result_t<F&, RunRecord&> {
        std::lock_guard lock(mutex_);
        auto it = records_.try_emplace(key).first;
        struct DropIdle {
            std::map<RunKey, RunRecord>& records;
            std::map<RunKey, RunRecord>::iterator it;
            ~DropIdle() {
                if (it->second.idle()) records.erase(it);
            }
        } drop{records_, it};
        return change(it->second);
    }

    // Calls `look` with the key's record, or with an empty one when it has none.
    template <class F>
    auto read(const RunKey& key, F&& look) const -> std::invoke_result_t<F&, const RunRecord&> {
        static const RunRecord none;
        std::lock_guard lock(mutex_);
        auto it = records_.find(key);
        return look(it == records_.end() ? none : it->second);
    }

    // Calls `look(key, record)` for every record, in key order.
    template <class F>
    void each(F&& look) const {
        std::lock_guard lock(mutex_);
        for (const auto& [key, record] : records_) look(key, record);
    }

    [[nodiscard]] Ticket next_ticket() { return next_ticket_.fetch_add(1); }

  private:
    mutable std::mutex mutex_;
    std::map<RunKey, RunRecord> records_;
    std::atomic<Ticket> next_ticket_{1};
};

}  // namespace process
