#pragma once

// One monitor's history over an optional time window, read from the results the stored snapshots
// hold (through the per-monitor history rows, storage/monitor_history.hpp), under every id the
// monitor had: the one source of the history endpoint and of the CSV, PDF and XLSX exports.

#include "storage/service_record.hpp"
#include "model/check_result.hpp"
#include "util/url_coding.hpp"
#include "storage/monitor_history.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One stored result of the monitor, dated no earlier than the snapshot that holds it.
struct AnalyticsPoint {
    uint64_t observed_at_unix = 0;
    CheckStatus status = CheckStatus::up;
    std::optional<uint64_t> latency_ms;
    uint64_t duration_ms = 0;
    std::string message;
    std::optional<std::string> endpoint;

    bool operator==(const AnalyticsPoint&) const = default;
};

struct AnalyticsSummary {
    uint64_t total_points = 0;
    uint64_t up_points = 0;
    uint64_t degraded_points = 0;
    uint64_t down_points = 0;
    double availability_percent = 0.0;  // degraded points are not available; 0 with no points
    std::optional<double> avg_latency_ms;  // over the points that have a latency
    std::optional<uint64_t> max_latency_ms;
    // Stored points left out because their snapshot's results do not read: a snapshot that does
    // not read counts once, since it may have held a result of any monitor.
    uint64_t unreadable_points = 0;

    bool operator==(const AnalyticsSummary&) const = default;
};

struct MonitorAnalytics {
    std::string check_id;
    std::string label;  // the id itself when no monitor has it (any longer)
    std::string kind;   // "unknown" then
    uint64_t from_unix = 0;
    uint64_t to_unix = 0;
    std::vector<AnalyticsPoint> points;  // oldest first
    AnalyticsSummary summary;
    // Set, with nothing else read, while some snapshot of the window is still being read into
    // the history (after an upgrade): how far that has come.
    std::optional<HistoryFillProgress> preparing;
};

// Snapshots read per call: the newest of the window, so a long window stays bounded.
inline constexpr uint64_t kAnalyticsSnapshotLimit = 2000;

// Reads `check_id` (required, trimmed) and the optional bounds `from_unix` and `to_unix` (read
// like read_form_u64; swapped when reversed; 0 is a bound like any other) from the query.
// Errors: "check_id is required", or the database's error text unchanged.
Result<MonitorAnalytics> load_monitor_analytics(const ServiceRecord& context, const TextMap& query);

// The counts, availability and latency figures of a list of points.
AnalyticsSummary summarize_analytics_points(const std::vector<AnalyticsPoint>& points);

// The columns of the PDF and XLSX point tables (the CSV puts the message before the endpoint).
inline constexpr std::array<std::string_view, 6> kAnalyticsTableColumns = {
    "timestamp_unix", "status", "latency_ms", "duration_ms", "endpoint", "message"};

// The summary and the time span of the record's points: the span of the points, or with none the
// window's bounds (0 and now where a bound is absent).
void summarize_analytics(MonitorAnalytics& analytics, const SnapshotWindow& window, uint64_t unreadable_points);

// The exports' name for the count of unreadable points; they show it only when it is not 0.
inline constexpr std::string_view kUnreadablePointsLabel = "Unreadable points left out";

// A point's texts in the table's column order, `absent` standing for a missing latency or endpoint.
std::vector<std::string> analytics_table_row(const AnalyticsPoint& point, std::string_view absent);

}  // namespace castellavor
