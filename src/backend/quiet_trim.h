// The heap handed back once a burst of work is over. While runs start and stop, and while many of
// them are up, the program's threads free far more than they keep (the start and stop workers,
// the monitoring passes over every run's processes and sockets), and glibc keeps what they freed
// in its arenas, resident. A tray program that runs for days would hold each burst's high-water
// mark for good; so once the runs have stayed as they are for a while after they changed, the
// free pages go back to the system, once for each burst.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace backend {

class QuietTrim {
  public:
    using Clock = std::chrono::steady_clock;
    // Long enough for the passes that still measured the burst's runs to be over.
    static constexpr std::chrono::milliseconds kQuietFor{10'000};

    // `give_back` hands the free heap back; the program's is give_back_free_heap.
    explicit QuietTrim(std::function<void()> give_back,
                       std::chrono::milliseconds quiet_for = kQuietFor);

    // Called now and then with the pids of the runs going now, in any order. Gives the heap back
    // once they have stayed the same for `quiet_for` since they last changed; nothing before the
    // first change (start-up is not a burst of runs) and nothing again until the next.
    void look(std::vector<std::uint32_t> runs, Clock::time_point now);

  private:
    std::function<void()> give_back_;
    std::chrono::milliseconds quiet_for_;
    std::vector<std::uint32_t> runs_;
    Clock::time_point changed_at_{};
    bool burst_ = false;
};

// Hands the pages of every arena's free chunks back to the system.
void give_back_free_heap();

}  // namespace backend
