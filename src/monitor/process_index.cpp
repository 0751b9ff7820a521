/*
 * Keeps one pid-sorted list of process entries alive between listings of /proc, so that a listing
 * costs a stat read only where an entry may be out of date. scan starts a pass: it advances the
 * pass number, takes one timestamp for the whole pass, merges the listing with the entries already
 * known and rereads the stale ones. tree and measure then walk the parent links of that pass. Both
 * read a process at most once per pass, because read stamps the entry with the pass number.
 * Pointers from find last only until the next scan rebuilds the list.
 */
#include "monitor/process_index.h"

#include "monitor/proc_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace monitor {

using proc::clock_ticks;
using proc::page_size;
using proc::parse_number;

ProcessIndex::ProcessIndex() : proc_fd_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ProcessIndex::~ProcessIndex() {
    if (proc_fd_ >= 0) ::close(proc_fd_);
}

// A binary search, so entries_ must be in pid order whenever this runs; scan sorts the new list
// before swapping it in.
ProcessIndex::Entry* ProcessIndex::find(std::uint32_t pid) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), pid,
                               [](const Entry& e, std::uint32_t p) { return e.pid < p; });
    return it != entries_.end() && it->pid == pid ? &*it : nullptr;
}

bool ProcessIndex::read(Entry& entry) {
    // Stamped before anything can fail, so a process that has vanished is not opened again in the
    // same pass.
    entry.read_in_pass = pass_;
    char path[32];
    std::snprintf(path, sizeof path, "%u/stat", entry.pid);
    int fd = ::openat(proc_fd_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[2048];
    std::size_t length = 0;
    // One read may return less than the file holds. An interrupted read is retried; end of file,
    // another error or a full buffer ends the loop with what has arrived.
    while (length < sizeof buffer) {
        ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string_view text(buffer, length);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so split at the last.
    auto close = text.rfind(')');
    if (text.find('(') == std::string_view::npos || close == std::string_view::npos) return false;
    std::string_view rest = text.substr(close + 1);
    // Counted from the state letter as 0: the parent is 1, the CPU ticks are 11 and 12, the start
    // time 19 and the resident pages 21, hence the need for 22 fields.
    std::string_view fields[22];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < rest.size() && count < 22) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) fields[count++] = rest.substr(i, j - i);
        i = j + 1;
    }
    std::uint32_t parent = 0;
    // An incomplete line keeps the entry in the index but marks it as not running; its older
    // figures and read_at stay as they were.
    if (count < 22 || !parse_number(fields[1], parent)) {
        entry.running = false;
        return true;
    }
    char state = fields[0].empty() ? '?' : fields[0][0];
    std::uint64_t utime = 0, stime = 0, start = 0;
    std::int64_t rss_pages = 0;
    (void)parse_number(fields[11], utime);
    (void)parse_number(fields[12], stime);
    (void)parse_number(fields[19], start);
    (void)parse_number(fields[21], rss_pages);
    auto ticks = utime + stime;
    double elapsed = std::chrono::duration<double>(now_ - entry.read_at).count();
    // A percentage needs an earlier reading of the same process; an equal start time rules out a
    // reused pid. With 100 ticks per second, 50 more ticks over 2 seconds give 50 / 100 / 2 * 100
    // = 25 percent.
    bool same = entry.read_at != std::chrono::steady_clock::time_point{} &&
                entry.start_time == start && elapsed > 0;
    entry.cpu_percent =
        same ? static_cast<float>(
                   static_cast<double>(ticks >= entry.cpu_ticks ? ticks - entry.cpu_ticks : 0) /
                   static_cast<double>(clock_ticks()) / elapsed * 100.0)
             : 0.0f;
    entry.parent = parent;
    entry.start_time = start;
    entry.cpu_ticks = ticks;
    entry.memory_bytes = rss_pages > 0 ? static_cast<std::uint64_t>(rss_pages) * page_size() : 0;
    // The pass's time, not the moment of this read, so the next percentage spans the time between
    // the two passes that read the process.
    entry.read_at = now_;
    entry.running = state != 'Z' && state != 'X' && state != 'x';
    return true;
}

void ProcessIndex::scan(bool read_all) {
    ++pass_;
    now_ = std::chrono::steady_clock::now();
    children_ready_ = false;
    next_.clear();
    if (proc_fd_ < 0) {
        entries_.clear();
        return;
    }
    // Listing through a duplicate, so that the descriptor the reads use stays open and at rest.
    DIR* dir = ::fdopendir(::dup(proc_fd_));
    if (!dir) return;
    ::rewinddir(dir);
    bool sorted = true;
    while (auto* item = ::readdir(dir)) {
        std::uint32_t pid = 0;
        if (!parse_number(std::string_view(item->d_name), pid) || pid == 0) continue;
        if (!next_.empty() && next_.back().pid > pid) sorted = false;
        // Until the swap below, entries_ is still the previous pass's list. Copying the known
        // entry carries its ticks and read_at over, which the next CPU figure is measured against.
        const Entry* known = find(pid);
        Entry entry = known ? *known : Entry{};
        entry.pid = pid;
        entry.gone = false;
        // A new process, or the same pid for another one: the entry's inode is the process's.
        entry.changed = !known || known->dir_inode != item->d_ino;
        entry.dir_inode = item->d_ino;
        next_.push_back(entry);
    }
    ::closedir(dir);
    if (!sorted)
        std::sort(next_.begin(), next_.end(),
                  [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    // The old list moves into next_, whose storage the following scan reuses.
    entries_.swap(next_);
    for (auto& entry : entries_) {
        bool stale = read_all || entry.changed;
        if (!stale && entry.parent != 0) {
            const Entry* parent = find(entry.parent);
            // The parent ended (its children went to another) or its pid is someone else's now.
            stale = !parent || parent->changed;
        }
        entry.gone = stale && !read(entry);
    }
    // Dropped only after the loop: erasing inside it would shift the vector that the loop and find
    // are using.
    std::erase_if(entries_, [](const Entry& e) { return e.gone; });
}

void ProcessIndex::index_children() {
    if (children_ready_) return;
    children_.clear();
    // Sorting by parent puts each parent's children side by side, so that tree can find them by
    // binary search.
    for (const auto& entry : entries_)
        if (entry.parent != 0) children_.emplace_back(entry.parent, entry.pid);
    std::sort(children_.begin(), children_.end());
    children_ready_ = true;
}

void ProcessIndex::tree(std::uint32_t root, std::vector<std::uint32_t>& out) {
    index_children();
    out.clear();
    out.push_back(root);
    stack_.assign(1, root);
    visited_.assign(1, root);
    while (!stack_.empty()) {
        auto pid = stack_.back();
        stack_.pop_back();
        // The comparison looks at the parent alone, so the 0 in the key is only a filler.
        auto [first, last] = std::equal_range(
            children_.begin(), children_.end(), std::pair<std::uint32_t, std::uint32_t>{pid, 0},
            [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = first; it != last; ++it) {
            auto child = it->second;
            Entry* entry = find(child);
            if (!entry) continue;
            if (entry->read_in_pass != pass_ && !read(*entry)) entry->running = false;
            // A zombie has left the table; what it started belongs to another parent by now.
            if (!entry->running) continue;
            // The kernel makes no cycles, but links read across a pid's reuse could.
            if (std::find(visited_.begin(), visited_.end(), child) != visited_.end()) continue;
            visited_.push_back(child);
            out.push_back(child);
            stack_.push_back(child);
        }
    }
}

// The root is read here, since tree reads only descendants. A root that is not in the index adds
// nothing, though tree still lists it.
ProcessStats ProcessIndex::measure(std::uint32_t root) {
    std::vector<std::uint32_t> members;
    tree(root, members);
    ProcessStats stats;
    for (auto pid : members) {
        Entry* entry = find(pid);
        if (!entry) continue;
        if (entry->read_in_pass != pass_ && !read(*entry)) entry->running = false;
        if (!entry->running) continue;
        stats.memory_bytes += entry->memory_bytes;
        stats.cpu_percent += entry->cpu_percent;
    }
    return stats;
}

}  // namespace monitor
