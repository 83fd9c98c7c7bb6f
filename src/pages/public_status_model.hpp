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
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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

// One stored snapshot as the public model reads it: its results attributed to the monitors they
// belong to now (the reader's error when its text does not parse), and where each id's result is.
struct PublicSnapshotRead {
    SnapshotStamp stamp;
    Result<std::vector<CheckResult>> results = std::vector<CheckResult>{};
    std::unordered_map<std::string, std::size_t> position_by_id;  // of two results with one id, the later

    // The result of `id` in this snapshot, if it has one.
    const CheckResult* result_of(const std::string& id) const;
};

// The snapshots one build read, for the next build to reuse: a stored snapshot never changes, so
// a build reads and parses only those stored since, while the aliases that attributed them hold.
struct PublicHistoryReads {
    HistoryAliases aliases;
    std::vector<std::shared_ptr<const PublicSnapshotRead>> oldest_first;
};

struct PublicStatusBuild {
    PublicStatusModel model;
    PublicHistoryReads reads;
};

// Branding, the public monitors with their latest results (pending placeholders for those
// without one), each monitor's points and the overall history, from the newest
// `public_history_points` snapshots (at least one), reusing what `earlier` read of them. Fails on
// a database error or when the newest snapshot's results do not parse.
Result<PublicStatusBuild> build_public_status_model(const AppContext& context, const AppSettings& settings,
                                                    const PublicHistoryReads& earlier);

// The same, reading every snapshot afresh.
Result<PublicStatusModel> build_public_status_model(const AppContext& context, const AppSettings& settings);

// The items of the public checks among `checks` that have a result, in checks order.
std::vector<PublicMonitorItem> join_public_checks_with_results(const std::vector<StoredCheck>& checks,
                                                               const std::vector<CheckResult>& results);

// Appends a placeholder for every public check that has no item yet.
void add_pending_placeholders(const std::vector<StoredCheck>& checks, std::vector<PublicMonitorItem>& items);

// Fills every item's points from the snapshots (oldest first); an item left without any point
// gets one made of its own state. Snapshots whose results did not parse are passed over.
void aggregate_monitor_history(const std::vector<std::shared_ptr<const PublicSnapshotRead>>& snapshots_oldest_first,
                               std::vector<PublicMonitorItem>& items);

}  // namespace castellavor
