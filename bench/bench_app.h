// The application handle the command benchmarks run against: real backend state, events dropped,
// work meant for the main loop done at once (a benchmark has no loop).
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "backend/app_state.h"
#include "seam/app_handle.h"

namespace bench {

class BenchApp final : public seam::AppHandle {
  public:
    BenchApp() : state_(backend::make_app_state()) {}
    void emit(std::string_view, const util::Json&) override {}
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view) override {}
    void notify_with_action(std::string, std::string, std::function<void()>) override {}
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return state_; }

  private:
    std::shared_ptr<backend::AppState> state_;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Minimum, median and maximum of a set of rounds.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// The ratio of each round's own figure to the peer's figure of the same round.
inline Spread ratio_spread(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
        if (peer[i] > 0) ratios.push_back(ours[i] / peer[i]);
    return spread(std::move(ratios));
}

// The one-minute load average, printed beside each figure: a busy machine explains a poor one.
inline double load_average() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// "label: ours min/median/max, peer min/median/max, ratio min/median/max, load", one line.
inline void print_rounds(const char* label, const char* ours_name, const std::vector<double>& ours,
                         const char* peer_name, const std::vector<double>& peer,
                         const char* unit = "ms") {
    auto a = spread(ours), b = spread(peer), r = ratio_spread(ours, peer);
    std::printf(
        "%s: %s %.3f/%.3f/%.3f %s, %s %.3f/%.3f/%.3f %s, ratio %.3f/%.3f/%.3f "
        "(min/median/max of %zu rounds), load %.1f\n",
        label, ours_name, a.min, a.median, a.max, unit, peer_name, b.min, b.median, b.max, unit,
        r.min, r.median, r.max, ours.size(), load_average());
}

// Goals a bench states: every row is printed first, then the bench answers 1 when any row missed
// its goal, so that a regression shows wherever the bench is run.
inline int& goal_misses() {
    static int misses = 0;
    return misses;
}

// Checks one row's figure against the goal it states (at most `most`), saying so on a miss.
inline void check_goal(const char* label, double figure, double most) {
    if (figure <= most) return;
    std::printf("goal missed: %s: %.3f, goal <= %g\n", label, figure, most);
    ++goal_misses();
}

// print_rounds, then the median of the rounds' ratios checked against `most`.
inline void print_rounds_with_goal(const char* label, double most, const char* ours_name,
                                   const std::vector<double>& ours, const char* peer_name,
                                   const std::vector<double>& peer, const char* unit = "ms") {
    print_rounds(label, ours_name, ours, peer_name, peer, unit);
    check_goal(label, ratio_spread(ours, peer).median, most);
}

// What main answers once every row is printed.
inline int goal_status() {
    return goal_misses() == 0 ? 0 : 1;
}

}  // namespace bench
