#include "backend/quiet_trim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace backend {

QuietTrim::QuietTrim(std::function<void()> give_back, std::chrono::milliseconds quiet_for)
    : give_back_(std::move(give_back)), quiet_for_(quiet_for) {}

void QuietTrim::look(std::vector<std::uint32_t> runs, Clock::time_point now) {
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    if (runs != runs_) {
        runs_ = std::move(runs);
        changed_at_ = now;
        burst_ = true;
        return;
    }
    if (!burst_ || now - changed_at_ < quiet_for_) return;
    burst_ = false;
    give_back_();
}

void give_back_free_heap() {
    // Also the free chunks amid each arena, not only the main heap's top: what a burst frees
    // mostly lies below blocks that are still in use.
    (void)::malloc_trim(0);
}

}  // namespace backend
