#pragma once

#include "app/app_context.hpp"
#include "model/check_result.hpp"
#include "model/page_branding.hpp"
#include "model/system_sample.hpp"
#include "monitor/snapshot_summary.hpp"
#include "storage/checks_table.hpp"
#include "storage/settings.hpp"
#include "storage/history_aliases.hpp"
#include "storage/snapshots.hpp"
#include "util/result.hpp"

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

// The monitor a placeholder stands for until its first result is stored.
inline constexpr std::string_view kPendingResultMessage = "waiting for the first probe result";

// Branding, the public monitors with their latest results (pending placeholders for those
// without one), each monitor's points and the overall history, from the newest
// `public_history_points` snapshots (at least one). Fails on a database error or when the newest
// snapshot's results do not parse.
Result<PublicStatusModel> build_public_status_model(const AppContext& context, const AppSettings& settings);

// The items of the public checks among `checks` that have a result, in checks order.
std::vector<PublicMonitorItem> join_public_checks_with_results(const std::vector<StoredCheck>& checks,
                                                               const std::vector<CheckResult>& results);

// Appends a placeholder for every public check that has no item yet.
void add_pending_placeholders(const std::vector<StoredCheck>& checks, std::vector<PublicMonitorItem>& items);

// Fills every item's points from the snapshots (oldest first), their results attributed through
// the aliases of renamed monitors; an item left without any point gets one made of its own state.
void aggregate_monitor_history(const std::vector<StoredSnapshot>& snapshots_oldest_first,
                               const HistoryAliases& aliases, std::vector<PublicMonitorItem>& items);

}  // namespace castellavor
