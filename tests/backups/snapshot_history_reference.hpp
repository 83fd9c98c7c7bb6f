/*
 * Computes a monitor's analytics in a single pass, from a raw query map to a finished
 * MonitorAnalytics. The query is read first, then the checks, the aliases and the snapshots are
 * loaded in turn, and a failing load ends the pass with its own error. Matching results become
 * points oldest first, and the summary is made last because it needs the full list of points.
 */
#pragma once

// One monitor's history as the stored snapshots themselves hold it: the newest snapshots of the
// window read whole and each parsed, a snapshot whose results do not read left out and counted,
// each result attributed through the aliases of renamed monitors. The reference that the answers
// read through the per-monitor history rows must equal.

#include "backups/monitor_analytics.hpp"
#include "storage/checks_table.hpp"
#include "storage/history_aliases.hpp"
#include "storage/row_reader.hpp"
#include "storage/snapshots.hpp"
#include "storage/sql_runner.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace castellavor::testing {

// Both bounds are inclusive: 100 and 200 give "WHERE created_at_unix >= 100 AND created_at_unix <=
// 200". Without bounds the text is empty, so the caller's SELECT stands without a WHERE.
inline std::string snapshot_window_condition(const SnapshotWindow& window) {
    std::string condition;
    if (window.lower) condition = "created_at_unix >= " + std::to_string(*window.lower);
    if (window.upper) {
        if (!condition.empty()) condition += " AND ";
        condition += "created_at_unix <= " + std::to_string(*window.upper);
    }
    return condition.empty() ? "" : "WHERE " + condition;
}

inline Result<MonitorAnalytics> analytics_over_whole_snapshots(const std::string& db_path, const TextMap& query) {
    MonitorAnalytics analytics;
    analytics.check_id = std::string(trim(lookup_form_value(query, "check_id")));
    if (analytics.check_id.empty()) return fail("check_id is required");
    SnapshotWindow window{read_form_u64(query, "from_unix"), read_form_u64(query, "to_unix")};
    // Bounds given the wrong way round are exchanged; left as they are, no row could satisfy both
    // conditions.
    if (window.lower && window.upper && *window.lower > *window.upper) std::swap(window.lower, window.upper);
    auto checks = list_checks(db_path);
    if (!checks) return fail(checks.error());
    // These stand when no stored check has the id, as for a removed monitor whose snapshots still
    // exist.
    analytics.label = analytics.check_id;
    analytics.kind = "unknown";
    for (const StoredCheck& check : *checks) {
        if (check.check_id != analytics.check_id) continue;
        analytics.label = check.label;
        analytics.kind = result_kind_text(check.kind);
        break;
    }
    auto aliases = load_history_aliases(db_path);
    if (!aliases) return fail(aliases.error());
    // The inner query picks the newest rows up to the limit, the outer one turns them oldest
    // first. The id breaks ties in both, so snapshots of the same second keep a fixed order.
    auto snapshots = query_records(db_path,
                                   "SELECT * FROM (SELECT id, created_at_unix, results_json FROM snapshots " +
                                       snapshot_window_condition(window) + " ORDER BY created_at_unix DESC, id DESC LIMIT " +
                                       std::to_string(kAnalyticsSnapshotLimit) + ") ORDER BY created_at_unix, id;",
                                   read_snapshot_row);
    if (!snapshots) return fail(snapshots.error());
    uint64_t unreadable = 0;
    for (const StoredSnapshot& snapshot : *snapshots) {
        auto results = parse_check_results_json(snapshot.results_json);
        if (!results) {
            ++unreadable;
            continue;
        }
        for (CheckResult& result : *results) {
            // The owner is looked up with the snapshot's id as well as the result's, and that
            // owner, not the stored id, is compared.
            if (history_owner(*aliases, result.id, snapshot.id) != analytics.check_id) continue;
            analytics.points.push_back({std::max(snapshot.created_at_unix, result.observed_at_unix), result.status,
                                        result.latency_ms, result.duration_ms, result.message, result.endpoint});
        }
    }
    summarize_analytics(analytics, window, unreadable);
    return analytics;
}

}  // namespace castellavor::testing
