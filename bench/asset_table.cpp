// What serving the page from the asset table costs: every request decompresses its brotli
// stream anew. The peer is reading the same uncompressed file from disk, measured in the same
// run. Uses the page's build in dist/ when it exists, else a generated script of similar size.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/assets.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compresses in a single call into a buffer sized by brotli's own upper bound for the input
// length, so the stream fits without a retry.
std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // Goes in as the buffer's capacity and comes back as the length written; the resize below uses
    // it to cut the unused tail.
    std::size_t size = out.size();
    // Quality 11 is brotli's slowest and densest. That cost stays out of the figures, since main
    // compresses once before any timed round.
    BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::filesystem::path largest_script(const std::filesystem::path& dist) {
    std::filesystem::path best;
    std::uintmax_t best_size = 0;
    std::error_code ec;
    // The empty path returned here tells main to generate a script instead.
    if (!std::filesystem::is_directory(dist / "assets", ec)) return best;
    for (const auto& entry : std::filesystem::directory_iterator(dist / "assets", ec)) {
        // The strict comparison passes over zero-length scripts and keeps the first found of two
        // equal sizes.
        if (entry.path().extension() == ".js" && entry.file_size() > best_size) {
            best = entry.path();
            best_size = entry.file_size();
        }
    }
    return best;
}

// Times each call of f on its own and answers the middle of the sorted times, so a few slow rounds
// don't shift the figure. For an even count it takes the upper middle: 60 rounds give index 30,
// the 31st smallest. `rounds` must be at least 1.
template <class F>
double median_ms(int rounds, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dist = argc > 1 ? argv[1] : "dist";
    auto script = largest_script(dist);
    std::string raw;
    if (!script.empty()) {
        raw = util::read_file(script).value_or("");
    }
    auto temp = std::filesystem::temp_directory_path() / "orvel-bench-asset.js";
    if (raw.empty()) {
        // Stops with the first line that reaches 490,000 bytes. Factors repeat every 97 lines and
        // labels every 13, but the counted name keeps each line distinct.
        for (int i = 0; raw.size() < 490000; ++i) {
            raw += "export function f" + std::to_string(i) + "(a){return a*" +
                   std::to_string(i % 97) + "+\"label-" + std::to_string(i % 13) + "\";}\n";
        }
    }
    {
        // The block's end closes the stream, so the whole text is in the file before the disk
        // rounds read it.
        std::ofstream out(temp, std::ios::binary);
        out << raw;
    }
    std::string stored = compress(raw);
    std::array<context::AssetEntry, 2> entries{
        {{"/index.html", stored}, {"/assets/index.js", stored}}};
    auto index = context::make_asset_index(entries);
    context::AssetTable table{entries, index.slots, index.seed};

    constexpr int kRounds = 60;
    // Adds up the sizes both sides deliver, so their results are used and the calls can't be
    // optimised away.
    std::size_t sink = 0;
    double table_ms = median_ms(
        kRounds, [&] { sink += context::serve_asset(table, "/assets/index.js")->bytes.size(); });
    double disk_ms = median_ms(kRounds, [&] { sink += util::read_file(temp).value_or("").size(); });
    std::printf("script: %s\n", script.empty() ? "(generated)" : script.c_str());
    std::printf("file bytes %zu, stored bytes %zu (%.1f%%)\n", raw.size(), stored.size(),
                100.0 * static_cast<double>(stored.size()) / static_cast<double>(raw.size()));
    // A ratio above 1 means the table is slower: 1.5 ms against 0.5 ms prints 3.0x. The lower
    // bound on disk_ms keeps the division from hitting zero.
    std::printf("per request: asset table %.3f ms, disk read %.3f ms, ratio %.1fx\n", table_ms,
                disk_ms, table_ms / std::max(disk_ms, 1e-6));
    std::filesystem::remove(temp);
    return sink == 0 ? 1 : 0;
}
