/*
 * Turns a cycle's counts into compact JSON text; the order in which the members are listed here
 * does not matter, so observed_at_unix comes out after degraded_checks and down_checks.
 */
#include "runner/snapshot_summary.hpp"

#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

std::string serialize_snapshot_summary(const SnapshotSummary& summary) {
    // nlohmann::json keeps its keys in ascending byte order.
    const nlohmann::json object = {
        {"observed_at_unix", summary.observed_at_unix}, {"total_checks", summary.total_checks},
        {"up_checks", summary.up_checks},               {"degraded_checks", summary.degraded_checks},
        {"down_checks", summary.down_checks},
    };
    return json_compact(object);
}

}  // namespace castellavor
