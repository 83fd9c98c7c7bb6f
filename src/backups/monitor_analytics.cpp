#include "backups/monitor_analytics.hpp"

#include "storage/checks_table.hpp"
#include "storage/row_reader.hpp"
#include "storage/snapshots.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <limits>
#include <utility>

namespace castellavor {
namespace {

struct TimeWindow {
    std::optional<uint64_t> lower;
    std::optional<uint64_t> upper;
};

TimeWindow read_time_window(const TextMap& query) {
    TimeWindow window{read_form_u64(query, "from_unix"), read_form_u64(query, "to_unix")};
    if (window.lower && window.upper && *window.lower > *window.upper) std::swap(window.lower, window.upper);
    return window;
}

std::string window_condition(const TimeWindow& window) {
    std::string condition;
    if (window.lower) condition = "created_at_unix >= " + std::to_string(*window.lower);
    if (window.upper) {
        if (!condition.empty()) condition += " AND ";
        condition += "created_at_unix <= " + std::to_string(*window.upper);
    }
    return condition.empty() ? "" : "WHERE " + condition;
}

// One row per stored result of the monitor, each carrying that result alone without its
// details, so only small objects cross from sqlite3; the window keeps its newest snapshots.
std::string history_statement(const std::string& check_id, const TimeWindow& window) {
    std::string members;
    for (const char* name : {"id", "kind", "status", "message", "observed_at_unix", "duration_ms", "latency_ms",
                             "ip_version", "endpoint"})
        members += std::string("'") + name + "', json_extract(result.value, '$." + name + "'), ";
    return "WITH selected AS (\n"
           "    SELECT id, created_at_unix, overall_status, system_json, results_json, summary_json\n"
           "    FROM snapshots\n    " +
           window_condition(window) +
           "\n    ORDER BY created_at_unix DESC, id DESC\n"
           "    LIMIT " +
           std::to_string(kAnalyticsSnapshotLimit) +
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

void describe_monitor(MonitorAnalytics& analytics, const std::vector<StoredCheck>& checks) {
    analytics.label = analytics.check_id;
    analytics.kind = "unknown";
    for (const StoredCheck& check : checks) {
        if (check.check_id != analytics.check_id) continue;
        analytics.label = check.label;
        analytics.kind = result_kind_text(check.kind);
        return;
    }
}

// A snapshot whose stored results cannot be read gives no point, silently: one damaged row
// must not hide the rest of the history.
void append_points(std::vector<AnalyticsPoint>& points, const StoredSnapshot& snapshot, const std::string& check_id) {
    auto results = parse_check_results_json(snapshot.results_json);
    if (!results) return;
    for (CheckResult& result : *results) {
        if (result.id != check_id) continue;
        points.push_back(AnalyticsPoint{
            .observed_at_unix = std::max(snapshot.created_at_unix, result.observed_at_unix),
            .status = result.status,
            .latency_ms = result.latency_ms,
            .duration_ms = result.duration_ms,
            .message = std::move(result.message),
            .endpoint = std::move(result.endpoint),
        });
    }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

AnalyticsSummary summarize_analytics_points(const std::vector<AnalyticsPoint>& points) {
    AnalyticsSummary summary;
    uint64_t latency_sum = 0;
    uint64_t latency_count = 0;
    for (const AnalyticsPoint& point : points) {
        ++summary.total_points;
        switch (point.status) {
            case CheckStatus::up: ++summary.up_points; break;
            case CheckStatus::degraded: ++summary.degraded_points; break;
            case CheckStatus::down: ++summary.down_points; break;
        }
        if (!point.latency_ms) continue;
        latency_sum = saturating_add(latency_sum, *point.latency_ms);
        ++latency_count;
        summary.max_latency_ms = std::max(summary.max_latency_ms.value_or(0), *point.latency_ms);
    }
    if (summary.total_points != 0)
        summary.availability_percent =
            static_cast<double>(summary.up_points) / static_cast<double>(summary.total_points) * 100.0;
    if (latency_count != 0)
        summary.avg_latency_ms = static_cast<double>(latency_sum) / static_cast<double>(latency_count);
    return summary;
}

std::vector<std::string> analytics_table_row(const AnalyticsPoint& point, std::string_view absent) {
    return {
        std::to_string(point.observed_at_unix),
        std::string(check_status_text(point.status)),
        point.latency_ms ? std::to_string(*point.latency_ms) : std::string(absent),
        std::to_string(point.duration_ms),
        point.endpoint.value_or(std::string(absent)),
        point.message,
    };
}

Result<MonitorAnalytics> load_monitor_analytics(const AppContext& context, const TextMap& query) {
    MonitorAnalytics analytics;
    analytics.check_id = std::string(trim(lookup_form_value(query, "check_id")));
    if (analytics.check_id.empty()) return fail("check_id is required");
    const TimeWindow window = read_time_window(query);

    auto checks = list_checks(context.db_path);
    if (!checks) return fail(checks.error());
    describe_monitor(analytics, *checks);

    auto snapshots = query_records(context.db_path, history_statement(analytics.check_id, window), read_snapshot_row);
    if (!snapshots) return fail(snapshots.error());
    for (const StoredSnapshot& snapshot : *snapshots) append_points(analytics.points, snapshot, analytics.check_id);

    analytics.summary = summarize_analytics_points(analytics.points);
    if (!analytics.points.empty()) {
        analytics.from_unix = analytics.points.front().observed_at_unix;
        analytics.to_unix = analytics.points.back().observed_at_unix;
    } else {
        analytics.from_unix = window.lower.value_or(0);
        analytics.to_unix = window.upper ? *window.upper : unix_now();
    }
    return analytics;
}

}  // namespace castellavor
