// Output capture throughput. A real child (`cat` of a prepared file of server-like lines) prints
// 1,000,000 lines:
//   capture: the launcher's reader, on the poller as the runs read their pipes, takes them into
//            the log store (cleaning, stamping, storing and writing each "log-line" event),
//            against a plain reader that only counts the line feeds of the same `cat` through
//            the same kind of pipe;
//   host:    the same lines through `orvel-host` (an app whose dev command is that `cat`),
//            counted as "log-line" events on the host's output by a plain reader, against
//            `cat file | cat` read by that same reader.
// Runs alternate between ours and the peer, 5 of each; then the host again with lines of 200
// characters.
//
//   bench-capture [lines] [--host path/to/orvel-host]   (the host defaults to the one beside it)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bench_app.h"
#include "config/store.h"
#include "logs/log_store.h"
#include "process/capture.h"
#include "seam/app_handle.h"
#include "util/poller.h"
#include "util/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the events the capture writes and drops them; a read's lines as the one run the shell and
// the host take them as.
class NullApp final : public seam::AppHandle {
  public:
    void emit(std::string_view, const util::Json& payload) override { sink_ += payload.size(); }
    void emit_serialized(std::string_view, std::string payload_json, std::string_view) override {
        sink_ += payload_json.size();
    }
    void emit_serialized_run(std::string_view, std::string_view payloads,
                             std::span<const std::size_t> ends, std::string_view) override {
        sink_ += payloads.size() + ends.size();
    }
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view) override {}
    void notify_with_action(std::string, std::string, std::function<void()>) override {}
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }
    std::size_t sink_ = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench-capture: %s\n", what.c_str());
    std::exit(1);
}

util::Child start(const std::string& script, bool session = false) {
    util::SpawnOptions options;
    options.program = "bash";
    options.args = {"-c", script};
    options.out = util::Stdio::Pipe;
    options.new_session = session;
    auto child = util::spawn(options);
    if (!child) fail("spawn failed: " + child.error());
    return std::move(*child);
}

// A pipe read in large pieces; what one count leaves of a piece is kept for the next count.
struct PipeReader {
    int fd = -1;
    std::string rest;
};

// Reads a pipe until it ends or `wanted` lines starting with `prefix` have come; answers how
// many came. Both sides are counted the same way, a line feed at a time with memchr: the plain
// count of the peer's lines is no slower per byte than the count of the host's events.
std::size_t count_lines(PipeReader& pipe, std::string_view prefix, std::size_t wanted) {
    static char buffer[1 << 16];
    std::size_t count = 0;
    std::string carry;        // of a line begun in an earlier piece, what the prefix needs
    bool continuing = false;  // the line being read began in an earlier piece
    for (;;) {
        std::string kept = std::move(pipe.rest);
        pipe.rest.clear();
        std::string_view chunk = kept;
        if (chunk.empty()) {
            ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return count;
            chunk = std::string_view(buffer, static_cast<std::size_t>(n));
        }
        while (!chunk.empty() && count < wanted) {
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            const std::size_t length =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data())
                   : chunk.size();
            if (continuing || !nl)
                carry.append(chunk.substr(0, std::min(length, prefix.size() - carry.size())));
            if (!nl) {
                continuing = true;
                break;
            }
            const bool counted = continuing ? std::string_view(carry).starts_with(prefix)
                                            : chunk.substr(0, length).starts_with(prefix);
            count += counted ? 1 : 0;
            carry.clear();
            continuing = false;
            chunk.remove_prefix(length + 1);
        }
        if (count >= wanted) {
            // What follows the last line counted belongs to the next count.
            pipe.rest.assign(chunk);
            return count;
        }
    }
}

// Server-like lines, numbered; `width` pads each to that many characters (0: as they come).
std::string line_text(long n, std::size_t width) {
    auto text = "GET /api/items/" + std::to_string(n) + " 200 in " + std::to_string(n % 97) + " ms";
    if (width > text.size()) {
        text.append(" ");
        while (text.size() < width) text.push_back(static_cast<char>('a' + text.size() % 26));
    }
    return text;
}

// The way the runs take: the pipe read by the shared poller, timed until the reader has let the
// pipe go at its end.
double capture_ours(const std::string& file, long lines, const std::shared_ptr<NullApp>& app) {
    auto store = std::make_shared<logs::LogStore>();
    util::Poller poller;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    auto begin = Clock::now();
    auto child = start("exec cat " + file);
    bool watched = process::start_output_reader(poller, std::move(child.out), "stdout", "bench",
                                                "dev", store, app, [&](bool) {
                                                    std::lock_guard lock(mutex);
                                                    ended = true;
                                                    changed.notify_all();
                                                });
    if (!watched) fail("the poller took no pipe");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
    (void)child.wait();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    auto stored = logs::get_logs(*store, "bench:dev");
    if (stored.empty() || stored.back().text != line_text(lines - 1, 0)) fail("capture lost lines");
    return seconds;
}

double plain_reader(const std::string& script, long lines) {
    auto begin = Clock::now();
    auto child = start(script);
    PipeReader pipe{child.out.get(), {}};
    auto got = count_lines(pipe, "", static_cast<std::size_t>(lines));
    (void)child.wait();
    if (got != static_cast<std::size_t>(lines)) fail("the peer lost lines");
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// From the host's answer to process_start (before the child runs) to its last log line.
double through_host(const std::string& host, long lines) {
    auto child = start(
        "{ echo '{\"id\":1,\"cmd\":\"process_start\",\"args\":{\"appId\":\"bench\","
        "\"mode\":\"dev\"}}'; exec sleep 600; } | exec " +
            host,
        true);
    PipeReader pipe{child.out.get(), {}};
    if (count_lines(pipe, "{\"id\":1,\"ok\":true", 1) != 1) fail("host did not start");
    auto begin = Clock::now();
    // The host announces its "Started" line before the child's.
    const auto wanted = static_cast<std::size_t>(lines) + 1;
    auto got = count_lines(pipe, "{\"event\":\"log-line\"", wanted);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ::kill(-child.pid(), SIGKILL);
    (void)child.wait();
    if (got != wanted) fail("the host lost lines");
    return seconds;
}

void write_lines(const std::string& file, long lines, std::size_t width) {
    std::ofstream out(file);
    for (long n = 0; n < lines; ++n) out << line_text(n, width) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    long lines = 1'000'000;
    std::string host =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "orvel-host").string();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc)
            host = argv[++i];
        else
            lines = std::atol(argv[i]);
    }
    auto dir = std::filesystem::temp_directory_path() /
               ("orvel-bench-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "project");
    auto file = (dir / "lines.txt").string();
    write_lines(file, lines, 0);
    // The host's HOME: one app whose dev command prints the file.
    ::setenv("HOME", dir.c_str(), 1);
    config::AppEntry entry;
    entry.id = "bench";
    entry.name = "bench";
    entry.subfolder = (dir / "project").string();
    entry.auto_port = false;
    entry.dev_command = "exec cat " + file;
    config::LauncherConfig config;
    config.apps = {entry};
    if (!config::save_config(config)) fail("cannot write the host's configuration");
    bool with_host = std::filesystem::exists(host);

    const int rounds = 5;
    auto app = std::make_shared<NullApp>();
    std::vector<double> ours, peer, hosted, piped;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(capture_ours(file, lines, app));
        peer.push_back(plain_reader("exec cat " + file, lines));
        if (with_host) {
            hosted.push_back(through_host(host, lines));
            piped.push_back(plain_reader("cat " + file + " | cat", lines));
        }
    }
    auto rate = [&](const std::vector<double>& v) {
        return static_cast<double>(lines) / bench::median(v);
    };
    std::printf("lines per run: %ld, %d runs of each\n", lines, rounds);
    std::printf("capture into the log store: %.0f lines/s, cat with a plain reader: %.0f lines/s\n",
                rate(ours), rate(peer));
    bench::print_rounds("capture, short lines", "capture", ours, "cat", peer, "s");
    if (with_host) {
        bench::print_rounds_with_goal("host, short lines (goal <= 3)", 3, "through orvel-host",
                                      hosted, "cat | cat", piped, "s");
        write_lines(file, lines, 200);
        std::vector<double> wide_hosted, wide_piped;
        for (int i = 0; i < rounds; ++i) {
            wide_hosted.push_back(through_host(host, lines));
            wide_piped.push_back(plain_reader("cat " + file + " | cat", lines));
        }
        bench::print_rounds_with_goal("host, 200-character lines (goal <= 1.5)", 1.5,
                                      "through orvel-host", wide_hosted, "cat | cat", wide_piped,
                                      "s");
    } else {
        std::printf("no orvel-host at %s: host figures left out\n", host.c_str());
    }
    std::filesystem::remove_all(dir);
    return bench::goal_status();
}
