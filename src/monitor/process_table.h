// The process table read from /proc: who is whose parent, which session a process belongs to,
// its CPU use in percent of one core since the table's previous refresh, and its resident memory.
// Zombies are not running processes and never enter the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent;
    std::uint32_t session = 0;
    std::uint32_t group = 0;  // the process group
    float cpu_percent = 0;
    std::uint64_t memory_bytes = 0;
    std::string name;
    // Internal: the kernel's start time and CPU ticks, to measure CPU and to notice a reused pid.
    std::uint64_t start_time = 0;
    std::uint64_t cpu_ticks = 0;
};

class ProcessTable {
  public:
    // Brings the whole table up to date: new processes in, ended ones out, fresh figures.
    void refresh();

    [[nodiscard]] const ProcessInfo* find(std::uint32_t pid) const;
    [[nodiscard]] const std::map<std::uint32_t, ProcessInfo>& processes() const {
        return processes_;
    }

  private:
    void update(std::uint32_t pid, std::chrono::steady_clock::time_point now, double elapsed);

    std::map<std::uint32_t, ProcessInfo> processes_;
    std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

// Reads one process's entry; none when it does not exist or has ended (a zombie).
[[nodiscard]] std::optional<ProcessInfo> read_process(std::uint32_t pid);

// The process's state letter from its stat file ('R', 'S', 'T', 'Z', ...); none when it is gone.
[[nodiscard]] std::optional<char> read_state(std::uint32_t pid);

// The children of every thread of the process, from the kernel's own lists; none when they cannot
// be read (the process is gone, or the kernel keeps no such lists). A stopped process's children
// no longer change.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_children(std::uint32_t pid);

// The children that the kernel hands a process when their parent dies: those on its main
// thread's list while that thread lives (an orphan goes to the first live thread), else those of
// every thread. A process with many threads (a service manager) is read at the cost of one.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_adopted(std::uint32_t pid);

// The root and every process below it, each after its parent; the root need not be in the table.
[[nodiscard]] std::vector<std::uint32_t> process_tree_pids(const ProcessTable& table,
                                                           std::uint32_t root);

}  // namespace monitor
