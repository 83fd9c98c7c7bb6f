#pragma once

// The history query as it was before the per-monitor rows existed: every snapshot of the window
// expanded whole inside SQLite. Kept unchanged as the reference that the query over check_results
// must answer exactly like.

#include <nlohmann/json.hpp>
#include "storage/check_results.hpp"
#include "storage/sql_runner.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor::testing {

inline std::string snapshot_window_condition(const SnapshotWindow& window) {
    std::string condition;
    if (window.lower) condition = "created_at_unix >= " + std::to_string(*window.lower);
    if (window.upper) {
        if (!condition.empty()) condition += " AND ";
        condition += "created_at_unix <= " + std::to_string(*window.upper);
    }
    return condition.empty() ? "" : "WHERE " + condition;
}

inline std::string history_statement_over_snapshots(std::string_view check_id, const SnapshotWindow& window,
                                                     uint64_t snapshot_limit) {
    std::string members;
    for (const char* name : {"id", "kind", "status", "message", "observed_at_unix", "duration_ms", "latency_ms",
                             "ip_version", "endpoint"})
        members += std::string("'") + name + "', json_extract(result.value, '$." + name + "'), ";
    return "WITH selected AS (\n"
           "    SELECT id, created_at_unix, overall_status, system_json, results_json, summary_json\n"
           "    FROM snapshots\n    " +
           snapshot_window_condition(window) +
           "\n    ORDER BY created_at_unix DESC, id DESC\n"
           "    LIMIT " +
           std::to_string(snapshot_limit) +
           "\n)\n"
           "SELECT snapshot.id AS id, snapshot.created_at_unix AS created_at_unix,\n"
           "    snapshot.overall_status AS overall_status, snapshot.system_json AS system_json,\n"
           "    json_array(json_object(" +
           members +
           "'details', json('{}'))) AS results_json,\n"
           "    snapshot.summary_json AS summary_json\n"
           "FROM selected AS snapshot\n"
           "JOIN json_each(snapshot.results_json) AS result\n"
           "WHERE json_extract(result.value, '$.id') = " +
           sql_quote(check_id) +
           "\nORDER BY snapshot.created_at_unix ASC, snapshot.id ASC;";
}

}  // namespace castellavor::testing
