/*
 * Reads processes from /proc, either one at a time or as a whole table that is kept between
 * refreshes. refresh lists the pids and has update replace each entry, measuring CPU use against
 * the ticks of the entry it replaces, and then drops the pids that were not listed. Children can
 * be found in two ways: process_tree_pids inverts the parent links of a refreshed table, while
 * read_children and read_adopted ask the kernel's per-thread lists without any table. Processes
 * can end between two reads, so a missing file is an ordinary result and not an error.
 */
#include "monitor/process_table.h"

#include "monitor/proc_fields.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>

namespace monitor {
namespace proc {

long clock_ticks() {
    // Asked for once and then kept, as the value is fixed while the system runs; 100 stands in if
    // the system gives no answer.
    static const long ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::uint64_t>(s) : 4096u;
    }();
    return size;
}

}  // namespace proc

namespace {

using proc::clock_ticks;
using proc::page_size;
using proc::parse_number;

// Reads to end of file without asking for a size first, since /proc files report none. A failed
// open leaves `out` untouched, while a failed read can leave part of the text in it.
bool read_small_file(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The one line of /proc/PID/stat.
bool read_stat(std::uint32_t pid, std::string& text) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    return read_small_file(path, text);
}

}  // namespace

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
    std::string text;
    if (!read_stat(pid, text)) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so split at the last.
    auto open = text.find('(');
    auto close = text.rfind(')');
    // The last test guards the subtraction below, which would wrap around if the closing
    // parenthesis came first.
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    // For "7 (a) b) S 1" the first '(' is at 2 and the last ')' at 7, which gives the name "a) b";
    // splitting at the first ')' would shift every field after it.
    info.name = text.substr(open + 1, close - open - 1);
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    fields.reserve(24);
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 24) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    if (fields.size() < 22) return std::nullopt;
    char state = fields[0].empty() ? '?' : fields[0][0];
    if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
    std::uint32_t ppid = 0;
    std::uint32_t session = 0;
    std::uint64_t utime = 0, stime = 0, start = 0, rss = 0;
    // Only the parent is indispensable, as the trees are built from it; a failure in the other
    // numbers does not reject the process.
    if (!parse_number(fields[1], ppid)) return std::nullopt;
    std::uint32_t group = 0;
    (void)parse_number(fields[2], group);
    (void)parse_number(fields[3], session);
    (void)parse_number(fields[11], utime);
    (void)parse_number(fields[12], stime);
    (void)parse_number(fields[19], start);
    std::int64_t rss_pages = 0;
    // A count that is zero or negative is reported as no memory, which also keeps a negative one
    // from turning into a huge unsigned value.
    if (parse_number(fields[21], rss_pages) && rss_pages > 0)
        rss = static_cast<std::uint64_t>(rss_pages);
    if (ppid != 0) info.parent = ppid;
    info.session = session;
    info.group = group;
    info.start_time = start;
    info.cpu_ticks = utime + stime;
    info.memory_bytes = rss * page_size();
    return info;
}

std::optional<char> read_state(std::uint32_t pid) {
    std::string text;
    if (!read_stat(pid, text)) return std::nullopt;
    auto close = text.rfind(')');
    // The state letter follows the parenthesis and one blank: in "7 (a) S" the ')' is at 4 and the
    // letter at 6. A text that ends before it gives none.
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

namespace {

// Appends the pids of one thread's list of children.
bool append_children(std::uint32_t pid, std::uint32_t tid, std::string& text,
                     std::vector<std::uint32_t>& out) {
    char file[96];
    std::snprintf(file, sizeof file, "/proc/%u/task/%u/children", pid, tid);
    // False means that the list could not be read; a thread without children gives true and
    // appends nothing. `text` is only a working buffer that the caller lends for reuse.
    if (!read_small_file(file, text)) return false;
    std::string_view rest(text);
    while (!rest.empty()) {
        // The list is pids with a separator after each: "12 13 " yields 12 and 13 and leaves
        // nothing. An empty piece between two separators does not parse and is skipped.
        auto end = rest.find_first_of(" \n");
        std::uint32_t child = 0;
        if (parse_number(rest.substr(0, end), child) && child != 0) out.push_back(child);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> read_children(std::uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/task", pid);
    DIR* tasks = ::opendir(path);
    if (!tasks) return std::nullopt;
    std::vector<std::uint32_t> out;
    std::string text;
    // Tells a process without children (an empty vector) from one where no list was readable
    // (none). A thread that ends during the listing only loses its own list.
    bool any = false;
    while (auto* entry = ::readdir(tasks)) {
        std::uint32_t tid = 0;
        if (!parse_number(std::string_view(entry->d_name), tid) || tid == 0) continue;
        if (append_children(pid, tid, text, out)) any = true;
    }
    ::closedir(tasks);
    if (!any) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint32_t>> read_adopted(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    std::string text;
    // An unreadable state counts as a zombie, so a main thread that is gone or finished leads to
    // the lists of all threads. `out` is still empty when the fallback is taken.
    if (read_state(pid).value_or('Z') != 'Z' && append_children(pid, pid, text, out)) return out;
    return read_children(pid);
}

void ProcessTable::update(std::uint32_t pid, std::chrono::steady_clock::time_point /*now*/,
                          double elapsed) {
    auto fresh = read_process(pid);
    if (!fresh) {
        processes_.erase(pid);
        return;
    }
    auto it = processes_.find(pid);
    // The start time must match, or the ticks of an earlier process with this pid would be
    // subtracted. With 100 ticks per second, 30 more ticks in half a second make 60 percent; a
    // process busy on two cores comes to about 200.
    if (it != processes_.end() && it->second.start_time == fresh->start_time && elapsed > 0) {
        auto previous = it->second.cpu_ticks;
        auto delta = fresh->cpu_ticks >= previous ? fresh->cpu_ticks - previous : 0;
        fresh->cpu_percent = static_cast<float>(
            static_cast<double>(delta) / static_cast<double>(clock_ticks()) / elapsed * 100.0);
    }
    processes_[pid] = std::move(*fresh);
}

void ProcessTable::refresh() {
    auto now = std::chrono::steady_clock::now();
    // Zero on the first refresh, which makes update leave every percentage at 0.
    double elapsed =
        last_refresh_ ? std::chrono::duration<double>(now - *last_refresh_).count() : 0;
    std::set<std::uint32_t> seen;
    if (DIR* dir = ::opendir("/proc")) {
        while (auto* entry = ::readdir(dir)) {
            std::uint32_t pid = 0;
            if (!parse_number(std::string_view(entry->d_name), pid) || pid == 0) continue;
            seen.insert(pid);
            update(pid, now, elapsed);
        }
        ::closedir(dir);
    }
    // Covers processes that ended since the last listing. If /proc cannot be opened nothing has
    // been seen, and the table ends up empty.
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (!seen.contains(it->first))
            it = processes_.erase(it);
        else
            ++it;
    }
    last_refresh_ = now;
}

const ProcessInfo* ProcessTable::find(std::uint32_t pid) const {
    auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

// Each child is added to the result before it goes on the stack, so parents come first, but the
// order is not by level throughout. With 2 and 3 under root 1, 4 under 2 and 5 under 3, the result
// is 1, 2, 3, 5, 4.
std::vector<std::uint32_t> process_tree_pids(const ProcessTable& table, std::uint32_t root) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& [pid, info] : table.processes()) {
        if (info.parent) children[*info.parent].push_back(pid);
    }
    std::vector<std::uint32_t> result{root};
    std::vector<std::uint32_t> stack{root};
    // The kernel makes no cycles, but a table read across a pid's reuse could; visit each once.
    std::set<std::uint32_t> visited{root};
    while (!stack.empty()) {
        auto pid = stack.back();
        stack.pop_back();
        auto it = children.find(pid);
        if (it == children.end()) continue;
        for (auto child : it->second) {
            if (!visited.insert(child).second) continue;
            result.push_back(child);
            stack.push_back(child);
        }
    }
    return result;
}

}  // namespace monitor
