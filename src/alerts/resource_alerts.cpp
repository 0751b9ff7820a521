/*
 * Turns monitoring passes into at most one current warning, plus notifications when a CPU or
 * memory condition has lasted long enough. Callers enter through evaluate_in, which holds the
 * cell's lock while the tracker compares each snapshot and the memory total with their thresholds
 * and carries start times and notified marks over to the next pass. Those marks make an episode
 * notify once, and they are dropped as soon as a pass finds the condition gone. The background
 * loop shares the cell with other callers and uses its last evaluation time to decide when its own
 * pass is due.
 */
#include "alerts/resource_alerts.h"

#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "seam/app_handle.h"
#include "seam/notify.h"

namespace alerts {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// The cast cuts to whole seconds, so 4.9 s counts as 4 and fails a hold of 5, while exactly 5 s
// passes.
bool held_for(TimePoint since, TimePoint now, std::chrono::seconds hold) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= hold;
}

std::string memory_message(std::uint64_t bytes) {
    return fmt::format("Managed apps are using critical memory ({})", format_bytes_short(bytes));
}

std::string cpu_message(const HotApp& hot) {
    return fmt::format("{} ({}) is using high CPU ({}%)", hot.name, hot.mode,
                       format_cpu(hot.cpu_percent));
}

std::string_view kind_text(ResourceWarningKind kind) {
    switch (kind) {
        case ResourceWarningKind::Cpu:
            return "cpu";
        case ResourceWarningKind::Memory:
            return "memory";
        case ResourceWarningKind::Both:
            return "both";
    }
    // Reached only by a value outside the enumerators, since the cases above cover all three.
    return "cpu";
}

}  // namespace

util::Json to_json(const ResourceWarning& warning) {
    util::Json out = util::Json::object();
    out["kind"] = kind_text(warning.kind);
    out["message"] = warning.message;
    out["cpuPercent"] = util::encode_json(warning.cpu_percent);
    out["memoryBytes"] = warning.memory_bytes;
    if (warning.app_id) out["appId"] = *warning.app_id;
    if (warning.app_name) out["appName"] = *warning.app_name;
    if (warning.mode) out["mode"] = *warning.mode;
    return out;
}

// Answers 0 when either figure is unavailable, which the tracker takes as unknown and asks again.
// Both factors are widened before multiplying, so the product does not overflow where long has 32
// bits.
std::uint64_t read_system_total_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Takes 35% of the memory, held between 2 and 4 GiB: a 4 GiB machine gets 2 GiB (its share is
// 1.4), 8 GiB gets 2.8 GiB and 16 GiB gets 4 GiB (its share is 5.6). Unknown memory gets the
// ceiling.
std::uint64_t memory_threshold(std::uint64_t total_memory) {
    if (total_memory == 0) return kMemoryCeiling;
    auto share =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(total_memory) * kMemoryShare));
    return std::clamp(share, kMemoryFloor, kMemoryCeiling);
}

// The unit is chosen from the exact count before rounding, so 1048575 bytes print as "1024 KB" and
// one byte more as "1 MB".
std::string format_bytes_short(std::uint64_t bytes) {
    constexpr double kib = 1024.0;
    auto b = static_cast<double>(bytes);
    if (bytes >= (1ULL << 30)) return fmt::format("{:.1f} GB", b / (kib * kib * kib));
    if (bytes >= (1ULL << 20)) return fmt::format("{:.0f} MB", b / (kib * kib));
    if (bytes >= (1ULL << 10)) return fmt::format("{:.0f} KB", b / kib);
    return fmt::format("{} B", bytes);
}

std::string format_cpu(float percent) {
    return fmt::format("{:.0f}", static_cast<double>(percent));
}

ResourceAlertTracker::ResourceAlertTracker()
    : ResourceAlertTracker([] { return std::chrono::steady_clock::now(); },
                           read_system_total_memory) {}

ResourceAlertTracker::ResourceAlertTracker(Clock clock, MemoryReader total_memory)
    : clock_(std::move(clock)), read_total_memory_(std::move(total_memory)) {
    total_memory_ = read_total_memory_();
}

void ResourceAlertTracker::evaluate(seam::AppHandle& app, bool popover_frontmost,
                                    std::uint64_t managed_memory,
                                    const std::vector<monitor::ProcessSnapshot>& snapshots,
                                    const std::map<std::string, std::string>& names,
                                    const StopAction& stop, float total_cpu) {
    const TimePoint now = clock_();
    if (total_memory_ == 0) total_memory_ = read_total_memory_();
    const std::uint64_t threshold = memory_threshold(total_memory_);

    std::set<std::string> active;
    std::vector<HotApp> hot_apps;
    for (const auto& snap : snapshots) {
        if (snap.status != "starting" && snap.status != "running") continue;
        // Written as a negated comparison so that a NaN reading is skipped as well.
        if (!(snap.stats.cpu_percent >= kCpuThreshold)) continue;
        // The mode is part of the key, so two modes of one app have separate hold times and
        // notifications.
        auto key = snap.app_id + ":" + snap.mode;
        active.insert(key);
        // try_emplace leaves an existing start time alone; overwriting it each pass would keep the
        // hold from ever being reached.
        auto since = cpu_hot_since_.try_emplace(key, now).first->second;
        if (!held_for(since, now, kCpuHold)) continue;
        auto name_it = names.find(snap.app_id);
        HotApp hot{snap.app_id, name_it != names.end() ? name_it->second : snap.app_id, snap.mode,
                   snap.stats.cpu_percent};
        // The key is marked even when the popover is in front and nothing is sent, so closing the
        // popover during the same episode brings no late notification.
        if (!cpu_notified_.contains(key)) {
            cpu_notified_.insert(key);
            if (!popover_frontmost) send_cpu_stop_notification(app, hot, stop);
        }
        hot_apps.push_back(std::move(hot));
    }
    // A key missing from this pass, because it cooled down, stopped or vanished, loses its start
    // time and its mark. One reading below the threshold therefore restarts the five seconds and
    // allows a new notification.
    std::erase_if(cpu_hot_since_, [&](const auto& entry) { return !active.contains(entry.first); });
    std::erase_if(cpu_notified_, [&](const std::string& key) { return !active.contains(key); });

    bool critical = false;
    if (managed_memory < threshold) {
        memory_high_since_.reset();
        memory_notified_ = false;
    } else {
        // A level equal to the threshold already counts as high. Only the first high pass sets the
        // start, so the warning becomes critical 15 seconds after it.
        if (!memory_high_since_) memory_high_since_ = now;
        critical = held_for(*memory_high_since_, now, kMemoryHold);
        if (critical && !memory_notified_) {
            if (!popover_frontmost)
                seam::send_notification(app, seam::kTitle, memory_message(managed_memory));
            memory_notified_ = true;
        }
    }

    if (hot_apps.empty()) {
        if (!critical) {
            warning_.reset();
        } else {
            // With no app to name, the CPU figure is the total passed in; the CPU warnings below
            // carry the named app's own figure instead.
            warning_ = ResourceWarning{ResourceWarningKind::Memory,
                                       memory_message(managed_memory),
                                       total_cpu,
                                       managed_memory,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt};
        }
        return;
    }
    // Names the hottest app; on a tie the later snapshot wins. The pointer stays valid because
    // hot_apps no longer changes.
    const HotApp* named = &hot_apps.front();
    for (const auto& hot : hot_apps) {
        if (hot.cpu_percent >= named->cpu_percent) named = &hot;
    }
    ResourceWarning warning;
    warning.kind = critical ? ResourceWarningKind::Both : ResourceWarningKind::Cpu;
    warning.message = cpu_message(*named);
    if (critical)
        warning.message += fmt::format(" and managed apps are on critical memory ({})",
                                       format_bytes_short(managed_memory));
    warning.cpu_percent = named->cpu_percent;
    warning.memory_bytes = managed_memory;
    warning.app_id = named->app_id;
    warning.app_name = named->name;
    warning.mode = named->mode;
    warning_ = std::move(warning);
}

// The action keeps its own copies of the id, mode and callback, because it can run after the
// evaluation that created `hot` has returned. An empty callback makes the button do nothing.
void ResourceAlertTracker::send_cpu_stop_notification(seam::AppHandle& app, const HotApp& hot,
                                                      StopAction stop) {
    seam::send_notification_with_action(
        app, cpu_message(hot), kStopLabel,
        [stop = std::move(stop), app_id = hot.app_id, mode = hot.mode] {
            try {
                if (stop) stop(app_id, mode);
            } catch (...) {
                // The button's thread must not end the program.
            }
        });
}

std::optional<ResourceWarning> evaluate_in(AlertTrackerCell& cell, seam::AppHandle& app,
                                           bool popover_frontmost, std::uint64_t managed_memory,
                                           const std::vector<monitor::ProcessSnapshot>& snapshots,
                                           const std::map<std::string, std::string>& names,
                                           const StopAction& stop, float total_cpu) {
    std::lock_guard lock(cell.mutex);
    if (cell.unusable) return std::nullopt;
    try {
        cell.tracker.evaluate(app, popover_frontmost, managed_memory, snapshots, names, stop,
                              total_cpu);
    } catch (...) {
        // A throw may leave start times and marks half updated, so the tracker is not used again.
        // The flag is never reset here, and the evaluation time is not advanced.
        cell.unusable = true;
        return std::nullopt;
    }
    // Stamped from the real steady clock, not the tracker's replaceable one, so times compared
    // with it must come from the steady clock too.
    cell.last_evaluated = std::chrono::steady_clock::now();
    return cell.tracker.current_warning();
}

std::chrono::steady_clock::time_point last_evaluation(AlertTrackerCell& cell) {
    std::lock_guard lock(cell.mutex);
    return cell.last_evaluated;
}

// Example with the two-second period: after the loop's own evaluation at 10.0 s the next is due at
// 12.0 s, after another caller's at 12.5 s. Takes the cell's lock through last_evaluation, so the
// caller must not hold it.
std::chrono::milliseconds next_evaluation_in(AlertTrackerCell& cell,
                                             std::chrono::steady_clock::time_point own_last,
                                             std::chrono::steady_clock::time_point now) {
    auto last = last_evaluation(cell);
    auto due = last + kLoopPeriod;
    if (last != own_last)
        due += std::chrono::duration_cast<std::chrono::milliseconds>(kLoopPeriod) / 4;
    if (now >= due) return std::chrono::milliseconds{0};
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of waking before the due time.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

bool start_resource_alert_loop(util::Workers& workers,
                               std::function<std::optional<std::chrono::milliseconds>()> pass) {
    return workers.spawn([pass = std::move(pass)](std::stop_token stop) {
        std::chrono::milliseconds wait = kLoopPeriod;
        while (util::sleep_for(stop, wait)) {
            // Reset before the pass, so that one that throws is followed by a full period, not by
            // the previous short wait.
            wait = kLoopPeriod;
            try {
                auto next = pass();
                if (!next) return;
                // The lower bound keeps an answer of zero from looping without any pause.
                wait = std::clamp(*next, std::chrono::milliseconds{1},
                                  std::chrono::milliseconds{kLoopPeriod});
            } catch (...) {
                // One failed pass must not end the alerts for the rest of the program.
            }
        }
    });
}

}  // namespace alerts
