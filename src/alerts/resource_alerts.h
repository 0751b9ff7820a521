// Resource alerts: an app mode that keeps a whole core busy, and managed apps that together hold
// too much memory. Each episode notifies once (the CPU one with a "Stop" button); the current
// condition is one `ResourceWarning` that the summary carries to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/snapshots.h"
#include "util/json.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace alerts {

inline constexpr float kCpuThreshold = 100.0F;
inline constexpr std::chrono::seconds kCpuHold{5};
inline constexpr std::chrono::seconds kMemoryHold{15};
inline constexpr double kMemoryShare = 0.35;
inline constexpr std::uint64_t kMemoryFloor = 2ULL << 30;
inline constexpr std::uint64_t kMemoryCeiling = 4ULL << 30;
inline constexpr std::chrono::seconds kLoopPeriod{2};
inline constexpr const char* kStopLabel = "Stop";

enum class ResourceWarningKind { Cpu, Memory, Both };

struct ResourceWarning {
    ResourceWarningKind kind = ResourceWarningKind::Cpu;
    std::string message;
    float cpu_percent = 0;
    std::uint64_t memory_bytes = 0;
    std::optional<std::string> app_id;
    std::optional<std::string> app_name;
    std::optional<std::string> mode;
    bool operator==(const ResourceWarning&) const = default;
};

// Keys in the page's order; the app keys are left out, not null, when there is no app.
[[nodiscard]] util::Json to_json(const ResourceWarning& warning);

struct HotApp {
    std::string app_id;
    std::string name;
    std::string mode;
    float cpu_percent = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using MemoryReader = std::function<std::uint64_t()>;
// What the "Stop" button does for an app id and mode text; runs on the notification's thread.
using StopAction = std::function<void(const std::string& app_id, const std::string& mode)>;

[[nodiscard]] std::uint64_t read_system_total_memory();
// The managed-memory level that counts as critical, from the machine's memory (0: unknown).
[[nodiscard]] std::uint64_t memory_threshold(std::uint64_t total_memory);
// "0 B", "1023 B", "2 KB", "700 MB", "2.8 GB" (units of 1024).
[[nodiscard]] std::string format_bytes_short(std::uint64_t bytes);
// A CPU figure with no decimals: "150".
[[nodiscard]] std::string format_cpu(float percent);

class ResourceAlertTracker {
  public:
    ResourceAlertTracker();
    ResourceAlertTracker(Clock clock, MemoryReader total_memory);

    // One evaluation over a monitoring pass; sends the notifications an episode calls for.
    // `popover_frontmost` is read by the caller before the tracker's lock is taken.
    void evaluate(seam::AppHandle& app, bool popover_frontmost, std::uint64_t managed_memory,
                  const std::vector<monitor::ProcessSnapshot>& snapshots,
                  const std::map<std::string, std::string>& names, const StopAction& stop,
                  float total_cpu);

    [[nodiscard]] std::optional<ResourceWarning> current_warning() const { return warning_; }

    static void send_cpu_stop_notification(seam::AppHandle& app, const HotApp& hot,
                                           StopAction stop);

  private:
    Clock clock_;
    MemoryReader read_total_memory_;
    std::optional<ResourceWarning> warning_;
    std::map<std::string, std::chrono::steady_clock::time_point> cpu_hot_since_;
    std::set<std::string> cpu_notified_;
    std::optional<std::chrono::steady_clock::time_point> memory_high_since_;
    bool memory_notified_ = false;
    std::uint64_t total_memory_ = 0;
};

// The tracker with its lock, as the application state holds it. An evaluation that failed half
// way leaves the tracker unusable; later evaluations then answer no warning.
struct AlertTrackerCell {
    std::mutex mutex;
    ResourceAlertTracker tracker;
    bool unusable = false;
    // When the last evaluation by any caller ended.
    std::chrono::steady_clock::time_point last_evaluated{};
};

// Evaluates under the cell's lock and answers the current warning.
[[nodiscard]] std::optional<ResourceWarning> evaluate_in(
    AlertTrackerCell& cell, seam::AppHandle& app, bool popover_frontmost,
    std::uint64_t managed_memory, const std::vector<monitor::ProcessSnapshot>& snapshots,
    const std::map<std::string, std::string>& names, const StopAction& stop, float total_cpu);

// When the cell was last evaluated, by anyone.
[[nodiscard]] std::chrono::steady_clock::time_point last_evaluation(AlertTrackerCell& cell);

// How long until the loop's next pass is due: a loop period after the cell's last evaluation,
// whoever made it. A shown popover evaluates the alerts at each of its refreshes, and a pass of
// the loop's own in between would measure every process once more for nothing. After another
// caller's evaluation (not the loop's own, `own_last`) a quarter period more, so that a caller on
// the loop's period, whose timer and work make it a little late each time, stays ahead of it.
// `now` is the time on the clock the cell's evaluations are stamped with.
[[nodiscard]] std::chrono::milliseconds next_evaluation_in(
    AlertTrackerCell& cell, std::chrono::steady_clock::time_point own_last,
    std::chrono::steady_clock::time_point now);

// Runs `pass` on a worker of `workers` after a loop period, and then again after the wait each
// pass answers (at most a loop period), until a pass answers nothing or the workers stop. A pass
// that throws is dropped; the next one comes a loop period later. Answers false when no thread
// could be started.
bool start_resource_alert_loop(util::Workers& workers,
                               std::function<std::optional<std::chrono::milliseconds>()> pass);

}  // namespace alerts
