/*
 * Renders a monitor's points as CSV text in one pass, quoting the two free-text columns and adding
 * a closing note when the summary counts unreadable points.
 */
#include "backups/analytics_csv.hpp"

#include <string_view>

namespace castellavor {
namespace {

// Commas and line breaks may stand inside the quotes as they are; a quote is doubled, so say "hi"
// becomes "say ""hi""".
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string render_analytics_csv(const MonitorAnalytics& analytics) {
    std::string csv = "timestamp_unix,status,latency_ms,duration_ms,message,endpoint\n";
    for (const AnalyticsPoint& point : analytics.points) {
        csv += std::to_string(point.observed_at_unix) + ',' + std::string(check_status_text(point.status)) + ',';
        // Without a latency the field stays empty but keeps its commas: a duration of 35 then
        // reads ",,35,".
        if (point.latency_ms) csv += std::to_string(*point.latency_ms);
        csv += ',' + std::to_string(point.duration_ms) + ',';
        append_quoted(csv, point.message);
        csv += ',';
        append_quoted(csv, point.endpoint.value_or(""));
        csv += '\n';
    }
    // After the points, so that the header stays the first line; readers that take "#" lines as
    // comments skip it.
    if (analytics.summary.unreadable_points != 0)
        csv += "# " + std::string(kUnreadablePointsLabel) + ": " +
               std::to_string(analytics.summary.unreadable_points) + "\n";
    return csv;
}

}  // namespace castellavor
