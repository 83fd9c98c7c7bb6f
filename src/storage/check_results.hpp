#pragma once

// Every stored result again, one row per result of a monitor in each snapshot, so that one
// monitor's history over a span is read from its own rows instead of from every snapshot whole.
// Triggers on `snapshots` keep the rows in step: a snapshot's rows are written by the statement
// that stores it and go when it is pruned, so no writer has to remember them.

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The script that creates the table, its triggers and indexes, and the first time fills it from
// the snapshots already stored; one transaction, so a run cut short leaves the database as it was
// and the next one starts again. Repeating it changes nothing.
std::string check_results_setup_script();

// Bounds on a snapshot's created_at_unix, inclusive; either may be absent.
struct SnapshotWindow {
    std::optional<std::uint64_t> lower;
    std::optional<std::uint64_t> upper;
};

// The query listing the results of `check_id` held by the newest `snapshot_limit` snapshots of
// the window (the limit counts snapshots, whether or not they hold a result of the monitor).
// One row per result: `id` and `created_at_unix` of its snapshot, and `results_json`, a JSON
// array of one object with the result's members id, kind, status, message, observed_at_unix,
// duration_ms, latency_ms, ip_version and endpoint (null when absent) and empty details; oldest
// snapshot first, ties by snapshot id, a snapshot's results in their stored order. A snapshot
// whose results text is not a JSON array of objects is read whole, as it is stored, so it fails
// or matches exactly as reading the snapshots themselves would.
std::string check_history_statement(std::string_view check_id, const SnapshotWindow& window,
                                     std::uint64_t snapshot_limit);

// Statements that move one monitor's stored results to a new check id, so that its history
// (analytics and public points) follows a rename: results already stored under the new id, left
// by a monitor deleted earlier, are dropped first, then every result of `old_id` is rewritten in
// its snapshot. The triggers bring check_results along. Run inside the caller's transaction.
std::string rename_check_history_sql(std::string_view old_id, std::string_view new_id);

}  // namespace castellavor
