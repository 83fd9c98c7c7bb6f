#pragma once

#include "model/check_result.hpp"
#include "runner/snapshot_summary.hpp"
#include "runner/system_sample.hpp"
#include "server/page_branding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// One result of one public monitor in one stored snapshot.
struct MonitorHistoryPoint {
    std::uint64_t observed_at_unix = 0;
    CheckStatus status = CheckStatus::up;
    std::optional<std::uint64_t> latency_ms;
    std::string message;

    bool operator==(const MonitorHistoryPoint&) const = default;
};

// One public monitor with its latest state; a placeholder (is_pending) when it has no result yet.
struct PublicMonitorItem {
    std::string id;
    std::string label;
    std::string kind;
    CheckStatus status = CheckStatus::up;
    std::string message;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> endpoint;
    std::uint64_t observed_at_unix = 0;
    std::string group_name;
    std::string group_logo_url;
    std::string group_logo_shape;
    std::vector<MonitorHistoryPoint> points;  // oldest first
    bool is_pending = false;

    bool operator==(const PublicMonitorItem&) const = default;
};

// The overall counts of one stored snapshot.
struct StatusHistoryPoint {
    std::uint64_t observed_at_unix = 0;
    std::uint64_t up_checks = 0;
    std::uint64_t degraded_checks = 0;
    std::uint64_t down_checks = 0;

    bool operator==(const StatusHistoryPoint&) const = default;
};

// What the public page, /status.json and the admin sidebar show of the node.
struct PublicStatusModel {
    PageBranding branding;
    SnapshotSummary summary;
    std::vector<PublicMonitorItem> latest_results;
    std::vector<StatusHistoryPoint> history;  // oldest first
    std::vector<SystemSample> system_history;  // always empty; /status.json writes it
};

}  // namespace castellavor
