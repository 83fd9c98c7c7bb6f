#pragma once

#include "storage/service_record.hpp"
#include "model/check_definition.hpp"
#include "model/check_result.hpp"
#include "monitor/check_label_map.hpp"
#include "monitor/snapshot_summary.hpp"
#include "storage/checks_table.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// The enabled rows, in their order.
std::vector<StoredCheck> select_runnable_checks(const std::vector<StoredCheck>& rows);

// Every row's definition, in row order; the first that does not read stops the reading.
Result<std::vector<CheckDefinition>> parse_stored_check_definitions(const std::vector<StoredCheck>& rows);

// "up" when nothing is down or degraded; "down" when at least half are down; else "degraded".
std::string overall_status_of_results(const std::vector<CheckResult>& results);

SnapshotSummary summarize_results(const std::vector<CheckResult>& results, uint64_t observed_at_unix);

Result<std::string> build_snapshot_summary_json(const std::vector<CheckResult>& results);

// The smallest check interval, at least 10 s; 60 s without checks.
uint64_t cycle_interval_secs(const std::vector<CheckDefinition>& definitions);

// Seconds to sleep after a cycle that wanted `interval` (none after a failed cycle) and took
// `elapsed_secs`: the interval (30 after a failure) raised to 10, minus the elapsed time, at least 1.
uint64_t monitor_wait_secs(std::optional<uint64_t> interval, uint64_t elapsed_secs);

// Which ID each checks row (by its key) has now.
using MonitorIds = std::map<std::int64_t, std::string>;

// The per-monitor entries of `state` (last run, last result, failure counter) whose key names a
// row in `rows_of_keys` go to the ID that row has in `ids` now, and are dropped when the row is
// gone; so a rename, delete or swap never hands one monitor's entries to another. Entries of
// keys without a known row stay. `rows_of_keys` then names the moved entries' new keys. Tunnel
// counters stay where they are: the teardown that a rename brings takes them away by the old ID.
void follow_monitor_moves(PersistedState& state, std::map<std::string, std::int64_t>& rows_of_keys,
                          const MonitorIds& ids);

// One cycle: probe every enabled check, write the state file, store the snapshot, then the
// Telegram turn (failure alerts and bot commands), then starts the radar turn beside it.
// Each result is stored under the ID its monitor has when the snapshot is stored: renames and
// deletes made while the probes ran are followed (a deleted monitor's result is dropped).
// Returns the interval the next cycle should start after.
Result<uint64_t> run_monitor_cycle(ServiceRecord& context);

// The monitor thread's body; never returns.
[[noreturn]] void run_monitor_loop(std::shared_ptr<ServiceRecord> context);

}  // namespace castellavor
