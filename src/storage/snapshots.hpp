#pragma once

#include "model/check_result.hpp"
#include "model/system_sample.hpp"
#include "storage/sql_runner.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One row of snapshots: what one monitor cycle saw.
struct StoredSnapshot {
    std::int64_t id = 0;
    std::uint64_t created_at_unix = 0;
    std::string overall_status;
    std::string system_json = "{}";
    std::string results_json = "[]";
    std::string summary_json = "{}";

    bool operator==(const StoredSnapshot&) const = default;
};

// Both history tables keep at most this many of their newest rows.
inline constexpr std::uint64_t kSnapshotRetentionRows = 100000;

// Stores a cycle's snapshot and, when there is one, its system sample row, and trims both
// tables to their newest rows, all in one transaction, which also adds the snapshot's rows to the
// per-monitor history and trims them with the snapshots (storage/monitor_history.hpp).
// The results are stored as one compact JSON array without their details, which snapshots
// never keep; `summary_json` is stored unchanged.
// With `result_rows` (the checks row key of each result, in order) the store is for those
// monitors as they are named now: when any of those rows is no longer stored under its result's
// id (renamed or deleted since the results were named), nothing is stored and the error is
// kSnapshotMonitorsMoved.
Status store_snapshot(const std::string& database_path, std::string_view overall_status,
                      const std::optional<SystemSample>& sample, const std::vector<CheckResult>& results,
                      std::string_view summary_json, std::span<const std::int64_t> result_rows = {});

inline constexpr std::string_view kSnapshotMonitorsMoved = "a monitor of the snapshot was renamed or deleted meanwhile";

// The snapshot form of a cycle's results: compact, each result's details emptied.
std::string snapshot_results_json(const std::vector<CheckResult>& results);

// The newest snapshot by storing time, the higher id first among equal times; none when empty.
Result<std::optional<StoredSnapshot>> latest_snapshot(const std::string& database_path);

// The system sample text of the newest snapshot alone ("{}" when the row holds none); absent
// when no snapshot is stored. Spares a caller that shows the sample reading every result.
Result<std::optional<std::string>> latest_snapshot_system_json(const std::string& database_path);

// A snapshot row of any query naming the six columns; odd values take their fall-backs
// (0, the empty text, "{}" or "[]").
StoredSnapshot read_snapshot_row(const SqlRow& row);

// The newest `limit` snapshots, newest first in the same order as latest_snapshot.
Result<std::vector<StoredSnapshot>> list_recent_snapshots(const std::string& database_path, std::uint64_t limit);

// What tells one stored snapshot from any other row that might take its id (a restored file):
// a reader that keeps what it parsed of a snapshot keeps this beside it.
struct SnapshotStamp {
    std::int64_t id = 0;
    std::uint64_t created_at_unix = 0;
    std::uint64_t results_bytes = 0;  // the length of its results text

    bool operator==(const SnapshotStamp&) const = default;
};

// One snapshot's results text, or none when the reader said it holds that snapshot already.
struct SnapshotResultsRow {
    SnapshotStamp stamp;
    std::optional<std::string> results_json;
};

// The newest `limit` snapshots' results, in list_recent_snapshots' order, the text sent only for
// those `held` does not name: a stored snapshot never changes, so a reader that keeps what it
// parsed reads only what was stored since. A results column that is not text reads as "[]".
Result<std::vector<SnapshotResultsRow>> list_recent_snapshot_results(const std::string& database_path,
                                                                     std::uint64_t limit,
                                                                     std::span<const SnapshotStamp> held);

}  // namespace castellavor
