// Measures the cache folders of a generated project whose node_modules holds 100,000 files, with
// the page cache warm, and times `du -sb` on the same folders in the same run.
//
//   bench-cache_sizes [files]     prints both medians and the ratio ours / du
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "caches/cache_dirs.h"
#include "spawn_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void generate(const fs::path& root, int files) {
    // Packages of 50 files in a few nested folders, like an installed dependency tree.
    int made = 0;
    // All three loops test the same `made`, so the tree holds exactly `files` files. With 120,
    // pkg-0 and pkg-1 get 50 each, and pkg-2 gets 10 in lib and 10 in lib/part1.
    for (int pkg = 0; made < files; ++pkg) {
        auto base = root / "node_modules" / ("pkg-" + std::to_string(pkg));
        for (int sub = 0; sub < 5 && made < files; ++sub) {
            auto dir = base / (sub == 0 ? std::string("lib") : "lib/part" + std::to_string(sub));
            fs::create_directories(dir);
            for (int f = 0; f < 10 && made < files; ++f, ++made) {
                // Sizes run from 37 to 936 bytes and repeat every 900 files. The temporary stream
                // closes at the end of the statement, so no descriptors pile up.
                std::ofstream(dir / ("m" + std::to_string(f) + ".js"))
                    << std::string(37 + (made % 900), 'x');
            }
        }
    }
    fs::create_directories(root / ".turbo");
    std::ofstream(root / ".turbo" / "cache.bin") << std::string(4096, 'y');
    std::ofstream(root / "package.json") << R"({"scripts":{"dev":"vite","build":"vite build"}})";
}

// Answers seconds from before the spawn until du has exited, so starting the process counts as
// part of du's time.
double run_du(const std::vector<std::string>& paths) {
    std::vector<std::string> args{"du", "-sb"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto start = Clock::now();
    pid_t pid = bench::spawn_peer(std::move(args), true);
    if (pid < 0) {
        std::perror("du");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    // mkdtemp replaces the X's in place, so this must be a writable array. Afterwards it holds the
    // folder's real path, which the cleanup at the end removes.
    char pattern[] = "/tmp/orvel-bench-cache-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path root = fs::path(pattern) / "proj";
    std::printf("generating %d files ...\n", files);
    generate(root, files);

    auto folders =
        caches::clearable_cache_dirs_for_mode(root.string(), "dev", "npm run dev", "npm run build");
    // Only folders that exist are passed on, because du reports an error for a missing path.
    std::vector<std::string> existing;
    for (const auto& f : folders)
        if (fs::exists(root / f)) existing.push_back((root / f).string());

    // Warm the caches with one pass of each.
    auto bytes =
        caches::project_cache_size_for_mode(root.string(), "dev", "npm run dev", "npm run build");
    run_du(existing);

    constexpr int kRounds = 9;
    std::vector<double> ours, du;
    // Both sides run in every round, so a change in the machine's load falls on both.
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        auto again = caches::project_cache_size_for_mode(root.string(), "dev", "npm run dev",
                                                         "npm run build");
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Nothing writes to the tree after generate, so every round should repeat the warm-up's
        // total. A difference is printed but doesn't change the exit status.
        if (again != bytes) std::printf("size changed between rounds!\n");
        du.push_back(run_du(existing));
    }
    double a = bench::median(ours), b = bench::median(du);
    std::printf("folders: %zu, bytes: %llu\n", existing.size(),
                static_cast<unsigned long long>(bytes));
    std::printf("ours (median of %d): %.2f ms\n", kRounds, a * 1000);
    std::printf("du -sb (median of %d): %.2f ms\n", kRounds, b * 1000);
    std::printf("ratio ours/du: %.3f (goal <= 0.5)\n", a / b);
    bench::print_rounds("per round", "ours", ours, "du -sb", du, "s");
    // Judges the ratio of the two medians, for example 0.04 s / 0.10 s = 0.4, which passes. The
    // ratios print_rounds shows are taken round by round and can differ from it.
    bench::check_goal("ratio ours/du", a / b, 0.5);
    // With an error code, a failed cleanup doesn't throw, and the goal's status is still returned.
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return bench::goal_status();
}
