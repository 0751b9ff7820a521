// Output capture throughput: a child prints 1,000,000 short lines; the launcher reads them into
// the log store (cleaning, stamping, storing and building each "log-line" event), against `cat`
// reading the same child's output into /dev/null, both measured in this run.
//
//   bench-capture [--fast] [lines]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logs/log_store.h"
#include "process/capture.h"
#include "seam/app_handle.h"
#include "util/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds nothing beyond what the capture hands it; the events themselves go nowhere.
class NullApp final : public seam::AppHandle {
  public:
    void emit(std::string_view, const util::Json& payload) override { sink_ += payload.size(); }
    void post_to_main(std::function<void()> work) override { work(); }
    void notify(std::string_view) override {}
    void notify_with_action(std::string, std::string, std::function<void()>) override {}
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }
    std::size_t sink_ = 0;
};

// Lines like a server's ("line 123 of output"); with "--fast", bare numbers from the quickest
// printer at hand, which makes the peer as fast as it gets.
bool g_fast = false;
std::string producer(long lines) {
    if (g_fast) return "seq 1 " + std::to_string(lines);
    return "seq -f 'line %.0f of output' 1 " + std::to_string(lines);
}
std::string last_line(long lines) {
    return g_fast ? std::to_string(lines) : "line " + std::to_string(lines) + " of output";
}

double run_ours(long lines, NullApp& app) {
    logs::LogStore store;
    util::SpawnOptions options;
    options.program = "bash";
    options.args = {"-c", "exec " + producer(lines)};
    options.out = util::Stdio::Pipe;
    auto start = Clock::now();
    auto child = util::spawn(options);
    if (!child) {
        std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
        std::exit(1);
    }
    process::stream_output(std::move(child->out), "stdout", "bench", "dev", store, app);
    (void)child->wait();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (logs::get_logs(store, "bench:dev").back().text != last_line(lines)) {
        std::fprintf(stderr, "capture lost lines\n");
        std::exit(1);
    }
    return seconds;
}

double run_shell(const std::string& script) {
    util::SpawnOptions options;
    options.program = "bash";
    options.args = {"-c", script};
    auto start = Clock::now();
    auto child = util::spawn(options);
    if (!child) std::exit(1);
    (void)child->wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long lines = 1'000'000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--fast")
            g_fast = true;
        else
            lines = std::atol(argv[i]);
    }
    const int rounds = 5;
    NullApp app;
    std::vector<double> ours, cat, alone;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(run_ours(lines, app));
        cat.push_back(run_shell(producer(lines) + " | cat > /dev/null"));
        alone.push_back(run_shell(producer(lines) + " > /dev/null"));
    }
    double ours_rate = static_cast<double>(lines) / median(ours);
    double cat_rate = static_cast<double>(lines) / median(cat);
    double alone_rate = static_cast<double>(lines) / median(alone);
    std::printf("lines per run:            %ld (median of %d runs)%s\n", lines, rounds,
                g_fast ? ", bare numbers" : "");
    std::printf("capture into log store:   %.0f lines/s (%.3f s)\n", ours_rate, median(ours));
    std::printf("cat into /dev/null:       %.0f lines/s (%.3f s)\n", cat_rate, median(cat));
    std::printf("producer alone:           %.0f lines/s (%.3f s)\n", alone_rate, median(alone));
    std::printf("ratio capture / cat:      %.2f\n", ours_rate / cat_rate);
    return 0;
}
