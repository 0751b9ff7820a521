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

// The one-minute load average, printed beside each figure: a busy machine explains a poor one.
inline double load_average() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

}  // namespace bench
