// The parent links and figures of every process, kept from one monitoring pass to the next. A pass
// lists /proc once; a process's stat file is read again only when it is new, when its entry or
// its parent's changed (a parent that is still alive never changes), or when it is measured. In
// between no process that is not measured costs an allocation or a read.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "monitor/snapshots.h"

namespace monitor {

class ProcessIndex {
  public:
    ProcessIndex();
    ~ProcessIndex();
    ProcessIndex(const ProcessIndex&) = delete;
    ProcessIndex& operator=(const ProcessIndex&) = delete;

    // One listing of /proc; `read_all` reads every stat file (the first pass).
    void scan(bool read_all = false);
    // The root and every running process below it, each after its parent (the order of
    // process_tree_pids), each read afresh in this pass.
    void tree(std::uint32_t root, std::vector<std::uint32_t>& out);
    // The tree's summed CPU and memory, as read in this pass.
    [[nodiscard]] ProcessStats measure(std::uint32_t root);

  private:
    struct Entry {
        std::uint32_t pid = 0;
        std::uint32_t parent = 0;  // 0: none
        std::uint64_t dir_inode = 0;
        std::uint64_t start_time = 0;
        std::uint64_t cpu_ticks = 0;
        std::uint64_t memory_bytes = 0;
        std::chrono::steady_clock::time_point read_at{};
        float cpu_percent = 0;
        std::uint32_t read_in_pass = 0;
        bool running = false;  // read and not a zombie
        bool changed = false;  // new or replaced since the previous pass
        bool gone = false;
    };

    Entry* find(std::uint32_t pid);
    // Reads the stat file into the entry; false when the process is gone.
    bool read(Entry& entry);
    void index_children();

    int proc_fd_ = -1;
    std::uint32_t pass_ = 0;
    std::chrono::steady_clock::time_point now_{};
    std::vector<Entry> entries_;
    std::vector<Entry> next_;
    // (parent, child) pairs, sorted, for the walks of the current pass.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> children_;
    bool children_ready_ = false;
    std::vector<std::uint32_t> stack_;
    std::vector<std::uint32_t> visited_;
};

}  // namespace monitor
