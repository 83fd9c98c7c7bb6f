#pragma once

// One monitor's history without reading every snapshot whole. Each stored result is kept again
// as a small row (`history_points`) holding only what the history and its exports show: its
// status and figures, and its message, endpoint and stored id as keys into tables that keep each
// text once. Those rows lie in snapshot order, so storing a cycle appends them at the end.
//
// Once a block of 16 snapshots is complete, the upkeep gathers each stored id's rows of it into one
// row of `history_blocks` that carries its own texts, and keys it by block first: a monitor's
// history over a day is then one lookup per block (90 for 1443 snapshots) instead of one per
// snapshot, while the blocks of a day still lie in storing order, so gathering them appends.
//
// The monitor cycle writes a snapshot's rows in the transaction that stores it; snapshots that
// have none yet (those of a file an earlier version wrote, or written by another program since)
// lie in gaps (`history_gaps`), or beyond the newest snapshot it knows of, until the upkeep
// (storage/history_upkeep.hpp) fills them in the background, newest first. A snapshot whose
// results do not read is marked as such (`history_unreadable`) instead.

#include "model/check_result.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Bounds on a snapshot's created_at_unix, inclusive; either may be absent.
struct SnapshotWindow {
    std::optional<std::uint64_t> lower;
    std::optional<std::uint64_t> upper;
};

// The history's tables, made on the first start that lacks them, when the snapshots already
// stored become one gap to fill. The triggers an earlier version kept its second copy of every
// result with go at once, so that storing a snapshot no longer pays for them; the copy itself is
// removed by the upkeep, a batch at a time. Repeating it changes nothing.
std::string monitor_history_schema_script();

// The results of one snapshot to add to the history. Without an id, the snapshot is the one the
// same transaction has just inserted.
struct SnapshotResults {
    std::optional<std::int64_t> snapshot_id;
    std::uint64_t created_at_unix = 0;
    const std::vector<CheckResult>* results = nullptr;
};

// A text's last_snapshot_id moves forward only once it lags this far behind a snapshot that uses
// it, so a cycle rarely writes the texts table; the upkeep drops a text once it lags this far
// behind the oldest snapshot kept, when no kept row can use it any more.
inline constexpr std::int64_t kHistoryTextLag = 1000;

// Statements adding the rows of these snapshots, for the caller's transaction.
std::string history_rows_sql(const std::vector<SnapshotResults>& snapshots);

// Statements making the snapshots after the newest one the history knows of, up to `through` (an
// SQL expression), a gap to fill, and `through` the newest one it knows of.
std::string adopt_snapshots_sql(std::string_view through);

// Statements following the insert of a new snapshot in the monitor cycle's transaction: its rows,
// and a gap for any snapshot stored since the last one this history knows of.
std::string new_snapshot_history_sql(std::uint64_t created_at_unix, const std::vector<CheckResult>& results);

// Statements dropping the rows of the snapshots whose ids are at most `bound` (an SQL expression),
// and the blocks that hold nothing else.
std::string trim_history_sql(std::string_view bound);

// Snapshots a block of `history_blocks` covers: those whose ids divided by it give its number.
inline constexpr std::int64_t kHistoryBlockSnapshots = 16;

// The snapshot ids below which every block is complete, for the history knowing of snapshots up to
// `known_through`: no later snapshot can fall into those blocks.
std::int64_t complete_blocks_end(std::int64_t known_through);

// Statements moving the rows of the snapshots from `first` to `last` into their blocks, for the
// caller's transaction. Gathering rows into a block that already holds some adds them to it.
std::string gather_blocks_sql(std::int64_t first, std::int64_t last);

// One stored result as the history reads it back; its message with the secrets it quotes masked
// (mask_quoted_secrets), also when it was kept before they were.
struct StoredHistoryPoint {
    std::int64_t snapshot_id = 0;
    std::string stored_id;  // the id the result was stored under
    CheckStatus status = CheckStatus::up;
    std::uint64_t observed_at_unix = 0;  // the later of the result's and its snapshot's time
    std::uint64_t duration_ms = 0;
    std::optional<std::uint64_t> latency_ms;
    std::string message;
    std::optional<std::string> endpoint;

    bool operator==(const StoredHistoryPoint&) const = default;
};

// How far the filling of the gaps has come, in snapshots.
struct HistoryFillProgress {
    std::uint64_t remaining = 0;
    std::uint64_t total = 0;

    unsigned percent_done() const;

    bool operator==(const HistoryFillProgress&) const = default;
};

// The monitor's row of the checks table, as far as its history shows it.
struct HistoryMonitor {
    std::string label;
    std::string kind;  // as stored
};

struct StoredMonitorHistory {
    std::optional<HistoryMonitor> monitor;   // none when no monitor has the id (any longer)
    std::vector<StoredHistoryPoint> points;  // oldest snapshot first, a snapshot's in stored order
    std::uint64_t unreadable_snapshots = 0;  // selected snapshots whose results do not read
    std::uint64_t unfilled_snapshots = 0;    // selected snapshots without their rows yet
    HistoryFillProgress fill;
};

// The results that belong to `check_id` now (stored under its id or one it was renamed from, as
// storage/history_aliases.hpp decides) in the newest `snapshot_limit` snapshots of the window (the
// limit counts snapshots, whether or not they hold such a result), with the monitor's checks row:
// all of it from one sqlite3 run.
Result<StoredMonitorHistory> read_monitor_history(const std::string& database_path, const std::string& check_id,
                                                  const SnapshotWindow& window, std::uint64_t snapshot_limit);

Result<HistoryFillProgress> history_fill_progress(const std::string& database_path);

}  // namespace castellavor
