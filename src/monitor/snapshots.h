// The live view of every app mode that the page polls: status, process, port, CPU and memory of
// each mode's process tree, and the system summary above the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cstdlib>

#include <fmt/format.h>

#include "util/codec.h"

// 32-bit figures are written with the shortest text that reads back as the same float ("33.3",
// not the 33.29999923706055 of its double widening).
template <>
struct util::codec_detail::Codec<float> {
    static constexpr std::string_view what = "f32";
    [[nodiscard]] static DecodeResult decode(const Json& v, float& out) {
        if (!v.is_number()) return std::unexpected(invalid_type(v, what));
        out = v.get<float>();
        return {};
    }
    static Json encode(float v) {
        auto text = fmt::format("{}", v);
        return std::strtod(text.c_str(), nullptr);
    }
};

namespace monitor {

// Resource use of one process tree.
struct ProcessStats {
    float cpu_percent = 0;  // percent of one core, summed over the tree; may exceed 100
    std::uint64_t memory_bytes = 0;
    bool port_open = false;
    bool operator==(const ProcessStats&) const = default;
};

// One app mode as the page sees it.
struct ProcessSnapshot {
    std::string app_id;
    std::string mode;    // "dev" or "prod"
    std::string status;  // "starting", "running" or "stopped"
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    ProcessStats stats;
    bool has_error = false;
    std::optional<std::int32_t> last_exit_code;
    bool operator==(const ProcessSnapshot&) const = default;
};

// The snapshots and the managed totals of one monitoring pass.
struct MonitoringPass {
    std::vector<ProcessSnapshot> snapshots;
    float total_cpu_percent = 0;
    std::uint64_t total_memory_bytes = 0;
};

}  // namespace monitor

template <>
struct util::RecordInfo<monitor::ProcessStats> {
    static constexpr std::string_view name = "ProcessStats";
    static constexpr auto fields() {
        using R = monitor::ProcessStats;
        return std::tuple{field("cpuPercent", &R::cpu_percent, kRequired),
                          field("memoryBytes", &R::memory_bytes, kRequired),
                          field("portOpen", &R::port_open, kRequired)};
    }
};

template <>
struct util::RecordInfo<monitor::ProcessSnapshot> {
    static constexpr std::string_view name = "ProcessSnapshot";
    static constexpr auto fields() {
        using R = monitor::ProcessSnapshot;
        return std::tuple{field("appId", &R::app_id, kRequired),
                          field("mode", &R::mode, kRequired),
                          field("status", &R::status, kRequired),
                          field("pid", &R::pid, kOptional),
                          field("port", &R::port, kOptional),
                          field("stats", &R::stats, kRequired),
                          field("hasError", &R::has_error, kRequired),
                          field("lastExitCode", &R::last_exit_code, kOptional)};
    }
};
