#pragma once

#include <cstdint>
#include "util/result.hpp"

#include <string>
#include <string_view>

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

// One SnapshotSummary from its JSON text: an object with every member (others skipped) or an
// array of all of them in declaration order; errors carry their position.
Result<SnapshotSummary> parse_snapshot_summary_json(std::string_view text);

}  // namespace castellavor
