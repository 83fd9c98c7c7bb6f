#pragma once

#include <cstdint>

namespace castellavor {

// Counts of one set of results by status, stamped with the time they describe.
struct SnapshotSummary {
    std::uint64_t observed_at_unix = 0;
    std::uint64_t total_checks = 0;
    std::uint64_t up_checks = 0;
    std::uint64_t degraded_checks = 0;
    std::uint64_t down_checks = 0;

    bool operator==(const SnapshotSummary&) const = default;
};

}  // namespace castellavor
