#pragma once

#include <cstdint>
#include <string>

namespace castellavor {

// How many of a cycle's results were up, degraded and down.
struct SnapshotSummary {
    std::uint64_t observed_at_unix = 0;
    std::uint64_t total_checks = 0;
    std::uint64_t up_checks = 0;
    std::uint64_t degraded_checks = 0;
    std::uint64_t down_checks = 0;

    bool operator==(const SnapshotSummary&) const = default;
};

// Compact JSON with the five members in ascending name order, as snapshots store it.
std::string serialize_snapshot_summary(const SnapshotSummary& summary);

}  // namespace castellavor
