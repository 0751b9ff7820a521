/*
 * Drives the resource alert tracker with made-up process snapshots and checks the current warning,
 * the notices RecordingApp collects and the stop callback. Rig::at sets the clock and runs one
 * evaluation, so most tests are a series of calls with rising times, in which hold times and
 * episodes carry over from one call to the next. The remaining tests check the threshold, text and
 * JSON helpers, the cell that wraps a tracker and turns a failure into a lasting refusal, and the
 * evaluation loop, which runs on a worker in real time.
 */
#include "alerts/resource_alerts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "caches/recording_app.h"

namespace {

using namespace std::chrono_literals;
using alerts::ResourceWarningKind;
using monitor::ProcessSnapshot;
using testing_support::RecordingApp;
constexpr std::uint64_t GiB = 1ULL << 30;

ProcessSnapshot snap(std::string app, std::string mode, float cpu, std::string status = "running") {
    ProcessSnapshot s;
    s.app_id = std::move(app);
    s.mode = std::move(mode);
    s.status = std::move(status);
    s.stats.cpu_percent = cpu;
    return s;
}

// A tracker on a clock the test moves by hand, on a 16 GiB machine (threshold 4 GiB).
struct Rig {
    std::chrono::steady_clock::time_point now{};
    std::uint64_t total_memory = 16 * GiB;
    // The lambdas read now and total_memory through this, so both are declared ahead of the
    // tracker, and a copied Rig would still follow the original's clock.
    alerts::ResourceAlertTracker tracker{[this] { return now; }, [this] { return total_memory; }};
    RecordingApp app;
    std::map<std::string, std::string> names{{"a1", "web"}, {"a2", "api"}};
    std::vector<std::pair<std::string, std::string>> stopped;

    // The time t is an offset from the clock's epoch, not a step from the previous call. The
    // default memory of 0 keeps the memory alert out of the CPU tests.
    void at(std::chrono::milliseconds t, const std::vector<ProcessSnapshot>& snaps,
            std::uint64_t memory = 0, bool front = false) {
        now = std::chrono::steady_clock::time_point{} + t;
        // The last argument, 12.5, is the CPU figure a memory-only warning carries; a combined
        // warning carries the named app's own figure instead.
        tracker.evaluate(
            app, front, memory, snaps, names,
            [this](const std::string& id, const std::string& mode) {
                stopped.emplace_back(id, mode);
            },
            12.5F);
    }
    std::size_t notices() const { return app.notices().size(); }
};

TEST(AlertsCpu, HotOnlyAfterFiveWholeSecondsAndNotifiesOncePerEpisode) {
    Rig rig;
    // The hot spell begins with the evaluation at 0 ms, so 4999 ms is one millisecond short of the
    // hold.
    for (auto t : {0ms, 2000ms, 4000ms, 4999ms}) {
        rig.at(t, {snap("a1", "dev", 150)});
        EXPECT_FALSE(rig.tracker.current_warning()) << t.count();
    }
    rig.at(6000ms, {snap("a1", "dev", 150)});
    auto w = rig.tracker.current_warning();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind, ResourceWarningKind::Cpu);
    EXPECT_EQ(w->message, "web (dev) is using high CPU (150%)");
    ASSERT_EQ(rig.notices(), 1u);
    EXPECT_EQ(rig.app.notices()[0].body, "web (dev) is using high CPU (150%)");
    EXPECT_EQ(rig.app.notices()[0].action, "Stop");
    // The app is still hot, so the warning stays, but this episode has already had its notice and
    // the count remains 1.
    rig.at(8000ms, {snap("a1", "dev", 150)});
    EXPECT_EQ(rig.notices(), 1u);
    EXPECT_TRUE(rig.tracker.current_warning());

    // Pressing "Stop" hands the app id and mode to the stop action.
    rig.app.notices()[0].on_action();
    ASSERT_EQ(rig.stopped.size(), 1u);
    EXPECT_EQ(rig.stopped[0], (std::pair<std::string, std::string>{"a1", "dev"}));
}

TEST(AlertsCpu, ADipBelowThresholdStartsANewEpisode) {
    Rig rig;
    rig.at(0ms, {snap("a1", "dev", 150)});
    rig.at(6000ms, {snap("a1", "dev", 150)});
    ASSERT_EQ(rig.notices(), 1u);
    // 99.9 is under the threshold of 100, so this single evaluation clears the warning and ends
    // the episode. Both the hold time and the notified state start over.
    rig.at(8000ms, {snap("a1", "dev", 99.9F)});
    EXPECT_FALSE(rig.tracker.current_warning());
    rig.at(10000ms, {snap("a1", "dev", 150)});
    // Only 4 s have passed since the new spell began at 10 s. The call at 15 s is exactly 5 s in
    // and qualifies, so the hold limit is inclusive.
    rig.at(14000ms, {snap("a1", "dev", 150)});
    EXPECT_FALSE(rig.tracker.current_warning()) << "hold time restarts at 10 s";
    rig.at(15000ms, {snap("a1", "dev", 150)});
    EXPECT_TRUE(rig.tracker.current_warning());
    EXPECT_EQ(rig.notices(), 2u);
}

TEST(AlertsCpu, StatusAndThresholdDecideWhatCounts) {
    // The rows show that 100 itself counts as hot, that "starting" counts like "running", and that
    // a stopped process does not count even at 400%.
    struct Case {
        const char* status;
        float cpu;
        bool hot;
    } cases[] = {{"running", 100.0F, true},
                 {"starting", 250.0F, true},
                 {"stopped", 100.0F, false},
                 {"running", 99.99F, false},
                 {"stopped", 400.0F, false}};
    for (const auto& c : cases) {
        // A fresh Rig for each row keeps one row's episode from carrying into the next.
        Rig rig;
        rig.at(0ms, {snap("a1", "prod", c.cpu, c.status)});
        rig.at(5000ms, {snap("a1", "prod", c.cpu, c.status)});
        EXPECT_EQ(rig.tracker.current_warning().has_value(), c.hot) << c.status << " " << c.cpu;
        EXPECT_EQ(rig.notices(), c.hot ? 1u : 0u);
    }
}

TEST(AlertsCpu, PopoverInFrontSuppressesTheEpisodeButNotTheWarning) {
    Rig rig;
    rig.at(0ms, {snap("a1", "dev", 150)});
    rig.at(6000ms, {snap("a1", "dev", 150)}, 0, /*front=*/true);
    EXPECT_TRUE(rig.tracker.current_warning());
    // Without this call the test would not show that a notice held back in front stays held back
    // once the popover is no longer there.
    rig.at(8000ms, {snap("a1", "dev", 150)}, 0, /*front=*/false);
    EXPECT_EQ(rig.notices(), 0u) << "the episode's notification was handled while in front";
    EXPECT_EQ(rig.tracker.current_warning()->app_name, "web");
}

TEST(AlertsCpu, HighestCpuIsNamedAndTiesGoToTheLaterSnapshot) {
    Rig rig;
    auto two = [](float a, float b) {
        return std::vector{snap("a1", "dev", a), snap("a2", "prod", b)};
    };
    rig.at(0ms, two(120, 180));
    rig.at(5000ms, two(120, 180));
    // Episodes are kept per app, so both apps notify although the current warning names just one
    // of them.
    EXPECT_EQ(rig.notices(), 2u);
    EXPECT_EQ(rig.tracker.current_warning()->app_id, "a2");
    // At 200 each, a2 wins as the later snapshot; at 201 against 200 the name moves to a1 at once.
    // Both apps are past their hold, so changing the named one needs no new wait.
    rig.at(6000ms, two(200, 200));
    EXPECT_EQ(rig.tracker.current_warning()->app_id, "a2");
    EXPECT_EQ(rig.tracker.current_warning()->mode, "prod");
    rig.at(7000ms, two(201, 200));
    EXPECT_EQ(rig.tracker.current_warning()->app_id, "a1");

    // An app missing from the names is shown by its id.
    rig.names.clear();
    // Names are looked up at each evaluation, so the text changes in the middle of an episode.
    rig.at(8000ms, two(201, 200));
    EXPECT_EQ(rig.tracker.current_warning()->message, "a1 (dev) is using high CPU (201%)");
}

TEST(AlertsMemory, CriticalAfterFifteenSecondsAtOrAboveThreshold) {
    Rig rig;  // threshold 4 GiB
    // Exactly 4 GiB already counts, and the fifteen-second hold runs from the first evaluation
    // that sees it.
    const std::uint64_t at_threshold = 4 * GiB;
    rig.at(0ms, {}, at_threshold);
    rig.at(14999ms, {}, at_threshold);
    EXPECT_FALSE(rig.tracker.current_warning());
    rig.at(15000ms, {}, at_threshold);
    auto w = rig.tracker.current_warning();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind, ResourceWarningKind::Memory);
    EXPECT_EQ(w->message, "Managed apps are using critical memory (4.0 GB)");
    EXPECT_FLOAT_EQ(w->cpu_percent, 12.5F);
    ASSERT_EQ(rig.notices(), 1u);
    // This warning names no single app, and its notice has an empty action where the CPU notice
    // has "Stop".
    EXPECT_EQ(rig.app.notices()[0].action, "");
    rig.at(17000ms, {}, at_threshold);
    EXPECT_EQ(rig.notices(), 1u);

    // One byte below resets the episode and the notified flag.
    rig.at(18000ms, {}, at_threshold - 1);
    EXPECT_FALSE(rig.tracker.current_warning());
    rig.at(19000ms, {}, at_threshold);
    // The new episode began at 19 s, so 34 s is exactly the 15 s it needs for a second notice.
    rig.at(34000ms, {}, at_threshold);
    EXPECT_EQ(rig.notices(), 2u);
}

TEST(AlertsMemory, WarningJsonLeavesOutAppKeysAndBothNamesAppAndMemory) {
    Rig rig;
    // 4.1 times 2^30 is about 4,402,341,478, so this count is shown as 4.1 GB and lies above the 4
    // GiB threshold.
    const std::uint64_t memory = 4'402'341'478;
    rig.at(0ms, {}, memory);
    rig.at(15000ms, {}, memory);
    auto json = alerts::to_json(*rig.tracker.current_warning());
    // Comparing the whole text fixes the key order as well as the absence of appId, appName and
    // mode.
    EXPECT_EQ(util::to_compact_json(json),
              R"j({"kind":"memory","message":"Managed apps are using critical memory (4.1 GB)",)j"
              R"j("cpuPercent":12.5,"memoryBytes":4402341478})j");

    // Memory has been over its threshold since 0 s and stays there. The CPU spell starts at 16 s
    // and completes its 5 s at 21 s, which makes the warning a combined one.
    rig.at(16000ms, {snap("a1", "dev", 150)}, memory);
    rig.at(21000ms, {snap("a1", "dev", 150)}, memory);
    auto both = rig.tracker.current_warning();
    ASSERT_TRUE(both);
    EXPECT_EQ(both->kind, ResourceWarningKind::Both);
    EXPECT_EQ(
        both->message,
        "web (dev) is using high CPU (150%) and managed apps are on critical memory (4.1 GB)");
    EXPECT_EQ(
        util::to_compact_json(alerts::to_json(*both)),
        R"j({"kind":"both","message":")j" + both->message +
            R"j(","cpuPercent":150.0,"memoryBytes":4402341478,"appId":"a1","appName":"web","mode":"dev"})j");
}

TEST(AlertsMemory, ThresholdFollowsMachineMemory) {
    // The rows with a known total fit 35% of it, held between 2 and 4 GiB: 8 GiB gives
    // 3,006,477,107 with the fraction dropped, 4 GiB gives 1.4 and is raised to 2, and 16 GiB
    // gives 5.6 and is cut to 4. A total of 0 means unknown and gives 4 GiB.
    struct Case {
        std::uint64_t total;
        std::uint64_t threshold;
    } cases[] = {{0, 4 * GiB},        {1 * GiB, 2 * GiB},
                 {4 * GiB, 2 * GiB},  {8 * GiB, 3'006'477'107},
                 {16 * GiB, 4 * GiB}, {32 * GiB, 4 * GiB}};
    for (const auto& c : cases)
        EXPECT_EQ(alerts::memory_threshold(c.total), c.threshold) << c.total;
}

TEST(AlertsMemory, UnknownTotalIsReadAgainAtTheNextEvaluation) {
    Rig rig;
    rig.total_memory = 0;
    alerts::ResourceAlertTracker tracker{[&] { return rig.now; }, [&] { return rig.total_memory; }};
    const std::uint64_t three_gib = 3 * GiB + 100'000'000;  // above 8 GiB's threshold, below 4 GiB
    auto eval = [&](std::chrono::milliseconds t) {
        rig.now = std::chrono::steady_clock::time_point{} + t;
        tracker.evaluate(rig.app, false, three_gib, {}, {}, {}, 0);
    };
    eval(0ms);
    // 20 s is longer than the memory hold, so the missing warning comes from the threshold and not
    // from too short a wait.
    eval(20000ms);
    EXPECT_FALSE(tracker.current_warning()) << "unknown memory means a 4 GiB threshold";
    rig.total_memory = 8 * GiB;
    eval(21000ms);
    // Counted from 21 s, the first evaluation with the known total, 36 s completes the 15 s hold.
    eval(36000ms);
    EXPECT_TRUE(tracker.current_warning());
}

TEST(AlertsFormat, BytesAndPercentTexts) {
    // KB and MB are whole numbers and GB has one decimal. Halves go to the even neighbour: 1536
    // bytes is 1.5 KB and becomes 2, while 2560 bytes is 2.5 KB and also becomes 2. The percent
    // texts follow the same rule, with 100.5 giving 100 and 101.5 giving 102.
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1 KB"},
                 {1500, "1 KB"},
                 {1536, "2 KB"},
                 {2560, "2 KB"},
                 {1'048'576, "1 MB"},
                 {734'003'200, "700 MB"},
                 {1'073'741'824, "1.0 GB"},
                 {3'006'477'107, "2.8 GB"}};
    for (const auto& c : cases) EXPECT_EQ(alerts::format_bytes_short(c.bytes), c.text);
    EXPECT_EQ(alerts::format_cpu(150.4F), "150");
    EXPECT_EQ(alerts::format_cpu(100.5F), "100");
    EXPECT_EQ(alerts::format_cpu(101.5F), "102");
}

TEST(AlertsCell, AFailedEvaluationLeavesTheTrackerUnusable) {
    RecordingApp app;
    int calls = 0;
    alerts::AlertTrackerCell cell;
    cell.tracker = alerts::ResourceAlertTracker(
        [&]() -> std::chrono::steady_clock::time_point {
            // The second clock reading throws, which makes the second evaluation fail part way.
            if (++calls == 2) throw std::runtime_error("clock broke");
            return std::chrono::steady_clock::time_point{} + std::chrono::seconds(calls * 10);
        },
        [] { return 16 * GiB; });
    std::vector<ProcessSnapshot> hot{snap("a1", "dev", 300)};
    // This answer is empty because the hold has only begun; the next one is empty because the
    // exception is caught inside evaluate_in, which marks the cell unusable.
    EXPECT_FALSE(alerts::evaluate_in(cell, app, false, 0, hot, {}, {}, 0));
    EXPECT_FALSE(alerts::evaluate_in(cell, app, false, 0, hot, {}, {}, 0));
    EXPECT_TRUE(cell.unusable);
    EXPECT_FALSE(alerts::evaluate_in(cell, app, false, 0, hot, {}, {}, 0));
    // The count stays at 2 because the third evaluation gives up before it reads the clock.
    EXPECT_EQ(calls, 2);
}

}  // namespace

namespace {

// An evaluation by anyone (the page's refresh included) puts the loop's next pass a whole period
// off, and another caller's a quarter period more; the loop waits as long as each pass answers
// and ends when one answers nothing.
TEST(AlertsLoop, WaitsALoopPeriodFromTheLastEvaluationWhoeverMadeIt) {
    using std::chrono::milliseconds;
    using Time = std::chrono::steady_clock::time_point;
    // An hour past the epoch, so that Time{} can stand for a loop pass that was not the latest
    // evaluation.
    const Time evaluated = Time{} + std::chrono::hours(1);
    alerts::AlertTrackerCell cell;
    EXPECT_EQ(alerts::next_evaluation_in(cell, {}, evaluated), 0ms) << "never evaluated";
    cell.last_evaluated = evaluated;
    struct Case {
        const char* what;
        // When this equals last_evaluated, the loop made that evaluation itself and the wait is
        // counted from 2000 ms; otherwise it is counted from 2500 ms. So 2000 ms after another
        // caller's evaluation 500 ms are left, and after 2600 ms the result is held at 0 instead
        // of going negative.
        Time own_last;
        milliseconds since;
        milliseconds wait;
    };
    const Case cases[] = {
        {"the loop's own pass, just made", evaluated, 0ms, 2000ms},
        {"the loop's own pass, a while ago", evaluated, 1500ms, 500ms},
        {"the loop's own pass, overdue", evaluated, 2001ms, 0ms},
        {"another caller's, just made", Time{}, 0ms, 2500ms},
        {"another caller's, a period ago", Time{}, 2000ms, 500ms},
        {"another caller's, overdue", Time{}, 2600ms, 0ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alerts::next_evaluation_in(cell, c.own_last, evaluated + c.since), c.wait)
            << c.what;
    // A part of a millisecond left still waits a whole one.
    EXPECT_EQ(alerts::next_evaluation_in(cell, evaluated,
                                         evaluated + 1999ms + std::chrono::microseconds(500)),
              1ms);

    // These live outside the block so that they outlive workers, whose callback refers to them.
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    {
        util::Workers workers;
        ASSERT_TRUE(alerts::start_resource_alert_loop(
            workers, [&]() -> std::optional<std::chrono::milliseconds> {
                // The count changes under the mutex the waiting test holds while checking it, so
                // the wake-up for the fourth pass cannot be missed.
                std::lock_guard lock(mutex);
                ++passes;
                changed.notify_all();
                if (passes == 4) return std::nullopt;
                return 1ms;
            }));
        // Declared after workers, so it is released before workers is destroyed and a pass that
        // still needs the mutex can take it.
        std::unique_lock lock(mutex);
        // The first pass comes a period after the start, the others a millisecond apart: far
        // sooner than another three periods.
        EXPECT_TRUE(changed.wait_for(lock, alerts::kLoopPeriod * 3, [&] { return passes == 4; }));
    }
    // A loop that went on after the empty answer could have pushed the count past 4.
    EXPECT_EQ(passes, 4);
}

}  // namespace
