/*
 * Turns a monitor's analytics record into a JSON tree in which each point becomes an object in an
 * array and the summary a nested object beside it.
 */
#include "backups/analytics_history.hpp"

#include "util/json_or_null.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

nlohmann::json point_json(const AnalyticsPoint& point) {
    nlohmann::json object = {
        {"duration_ms", point.duration_ms},
        {"endpoint", value_or_null(point.endpoint)},
        {"latency_ms", value_or_null(point.latency_ms)},
        {"message", point.message},
        {"observed_at_unix", point.observed_at_unix},
    };
    // The status goes in last through the shared helper, yet its place in the output does not
    // depend on that, since the library's default object sorts its members by name.
    insert_check_status_field(object, point.status);
    return object;
}

nlohmann::json summary_json(const AnalyticsSummary& summary) {
    return {
        {"availability_percent", summary.availability_percent},
        {"avg_latency_ms", value_or_null(summary.avg_latency_ms)},
        {"degraded_points", summary.degraded_points},
        {"down_points", summary.down_points},
        {"max_latency_ms", value_or_null(summary.max_latency_ms)},
        {"total_points", summary.total_points},
        {"unreadable_points", summary.unreadable_points},
        {"up_points", summary.up_points},
    };
}

}  // namespace

nlohmann::json monitor_analytics_json(const MonitorAnalytics& analytics) {
    // Made an array from the start, so that a monitor without points yields [] and not null.
    nlohmann::json points = nlohmann::json::array();
    for (const AnalyticsPoint& point : analytics.points) points.push_back(point_json(point));
    return {
        {"check_id", analytics.check_id},
        {"from_unix", analytics.from_unix},
        {"kind", analytics.kind},
        {"label", analytics.label},
        {"points", std::move(points)},
        {"summary", summary_json(analytics.summary)},
        {"to_unix", analytics.to_unix},
    };
}

}  // namespace castellavor
