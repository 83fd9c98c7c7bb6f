#pragma once

// Which monitor a stored result belongs to. Snapshots keep every result under the id its
// monitor had when it was stored, and nothing rewrites them: a rename only adds aliases, so it
// costs the same whatever the history holds. An alias says that results stored under `old_id`,
// in snapshots up to `last_snapshot_id` (any snapshot while it is absent), belong to `new_id`,
// or to no monitor when that is absent. The first alias that matches a result decides.

#include "model/check_result.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

struct HistoryAlias {
    std::string old_id;
    std::optional<std::string> new_id;
    std::optional<std::int64_t> last_snapshot_id;

    bool operator==(const HistoryAlias&) const = default;
};

// In the order they were made, which is the order they are tried in.
using HistoryAliases = std::vector<HistoryAlias>;

Result<HistoryAliases> load_history_aliases(const std::string& database_path);

// The monitor a result stored under `result_id` in snapshot `snapshot_id` belongs to; none when
// its monitor's id has since gone to another monitor's history.
std::optional<std::string> history_owner(const HistoryAliases& aliases, std::string_view result_id,
                                         std::int64_t snapshot_id);

// Every id under which results of `check_id` may be stored: its own, and those it was renamed from.
std::vector<std::string> history_names_of(const HistoryAliases& aliases, const std::string& check_id);

// The results of one snapshot under the ids of the monitors they belong to now; results that
// belong to none are dropped.
void attribute_results(const HistoryAliases& aliases, std::int64_t snapshot_id, std::vector<CheckResult>& results);

// A snapshot's results text read and attributed: the one way pages read stored results.
Result<std::vector<CheckResult>> read_attributed_results(const HistoryAliases& aliases, std::int64_t snapshot_id,
                                                         std::string_view results_json);

// Statements, run inside the transaction that renames the monitor's row, that give the results
// stored under `old_id` to `new_id` from now on. Results a monitor deleted earlier left under
// `new_id` stay with nobody rather than join the renamed monitor's history.
std::string rename_history_sql(std::string_view old_id, std::string_view new_id);

// Statements, run inside the transaction that stores a new monitor, that end the aliases still
// taking results stored under its id elsewhere: results stored under it from now on are its own.
std::string claim_history_id_sql(std::string_view check_id);

}  // namespace castellavor
