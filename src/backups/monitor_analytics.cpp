/*
 * Builds one monitor's history report from a query: the id and window are read, the stored results
 * fetched, the monitor named, and each result turned into a point before the points are summed up.
 * The steps fill one MonitorAnalytics record in that order, because the label falls back to the id
 * and the time span comes from the first and last point. A history still being filled ends the
 * work early, before any point is taken over.
 */
#include "backups/monitor_analytics.hpp"

#include "util/clock.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

#include <utility>

namespace castellavor {
namespace {

SnapshotWindow read_time_window(const TextMap& query) {
    // An absent bound stays empty, so only a full pair can be reversed: from_unix=200 with
    // to_unix=100 becomes 100 to 200.
    SnapshotWindow window{read_form_u64(query, "from_unix"), read_form_u64(query, "to_unix")};
    if (window.lower && window.upper && *window.lower > *window.upper) std::swap(window.lower, window.upper);
    return window;
}

void describe_monitor(MonitorAnalytics& analytics, const std::optional<HistoryMonitor>& monitor) {
    analytics.label = monitor ? monitor->label : analytics.check_id;
    analytics.kind = monitor ? result_kind_text(monitor->kind) : "unknown";
}

AnalyticsPoint analytics_point(StoredHistoryPoint&& stored) {
    return AnalyticsPoint{
        .observed_at_unix = stored.observed_at_unix,
        .status = stored.status,
        .latency_ms = stored.latency_ms,
        .duration_ms = stored.duration_ms,
        .message = std::move(stored.message),
        .endpoint = std::move(stored.endpoint),
    };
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
        // A point without a latency still counts towards the totals and availability but must not
        // pull the average down: latencies 10, none and 30 average 20.
        if (!point.latency_ms) continue;
        // A sum too large for 64 bits stays at the maximum instead of wrapping round to a small
        // average.
        latency_sum = saturating_add(latency_sum, *point.latency_ms);
        ++latency_count;
        // Starting from 0 lets a lone latency of 0 give a maximum of 0, while no latency at all
        // leaves it empty.
        summary.max_latency_ms = std::max(summary.max_latency_ms.value_or(0), *point.latency_ms);
    }
    // With no points the division would be 0 by 0, so the figure keeps its 0.0. Three up points
    // and one degraded give 75.0.
    if (summary.total_points != 0)
        summary.availability_percent =
            static_cast<double>(summary.up_points) / static_cast<double>(summary.total_points) * 100.0;
    if (latency_count != 0)
        summary.avg_latency_ms = static_cast<double>(latency_sum) / static_cast<double>(latency_count);
    return summary;
}

void summarize_analytics(MonitorAnalytics& analytics, const SnapshotWindow& window, uint64_t unreadable_points) {
    analytics.summary = summarize_analytics_points(analytics.points);
    // Must follow the assignment above, which replaces the whole summary and with it this count.
    analytics.summary.unreadable_points = unreadable_points;
    if (!analytics.points.empty()) {
        analytics.from_unix = analytics.points.front().observed_at_unix;
        analytics.to_unix = analytics.points.back().observed_at_unix;
    } else {
        analytics.from_unix = window.lower.value_or(0);
        analytics.to_unix = window.upper ? *window.upper : unix_now();
    }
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

Result<MonitorAnalytics> load_monitor_analytics(const ServiceRecord& context, const TextMap& query) {
    MonitorAnalytics analytics;
    analytics.check_id = std::string(trim(lookup_form_value(query, "check_id")));
    if (analytics.check_id.empty()) return fail("check_id is required");
    const SnapshotWindow window = read_time_window(query);

    // The monitor's row and the results stored under any id it had that are still its own.
    auto stored = read_monitor_history(context.db_path, analytics.check_id, window, kAnalyticsSnapshotLimit);
    if (!stored) return fail(stored.error());
    describe_monitor(analytics, stored->monitor);
    // Label and kind are already set here, but points, summary and time span keep their initial
    // values, so a caller has to look at `preparing` before it reads them.
    if (stored->unfilled_snapshots != 0) {
        analytics.preparing = stored->fill;
        return analytics;
    }
    for (StoredHistoryPoint& point : stored->points) analytics.points.push_back(analytics_point(std::move(point)));

    summarize_analytics(analytics, window, stored->unreadable_snapshots);
    return analytics;
}

}  // namespace castellavor
