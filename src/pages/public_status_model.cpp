/*
 * Builds the public status model from the checks, the history aliases and the most recent stored
 * snapshots. The newest snapshot gives each public monitor its current state, and monitors it has
 * no result for get placeholders. All selected snapshots then supply the per-monitor points and
 * the overall history. Parsed snapshots are held by shared pointers to const and handed back with
 * the model, so the next build can pass them in and parse only what it lacks. The steps depend on
 * their order: placeholders must exist before points are filled, and the summary before the last
 * history point is decided.
 */
#include "pages/public_status_model.hpp"

#include "monitor/monitor_cycle.hpp"
#include "pages/page_branding.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace castellavor {
namespace {

// Results by id; of two results with the same id the later one counts.
std::map<std::string, const CheckResult*> results_by_id(const std::vector<CheckResult>& results) {
    // The map holds pointers into `results`, so that vector must outlive the map and must not be
    // resized while it is in use.
    std::map<std::string, const CheckResult*> by_id;
    for (const CheckResult& result : results) by_id[result.id] = &result;
    return by_id;
}

// State comes from the stored result, while label, visibility group and logo come from the check
// as it is now, so an edit to those shows without waiting for a new result. `points` stays empty
// until aggregate_monitor_history fills it.
PublicMonitorItem item_from_result(const StoredCheck& check, const CheckResult& result) {
    return PublicMonitorItem{
        .id = result.id,
        .label = check.label,
        .kind = result_kind_text(result.kind),
        .status = result.status,
        .message = result.message,
        .latency_ms = result.latency_ms,
        .endpoint = result.endpoint,
        .observed_at_unix = result.observed_at_unix,
        .group_name = check.display_group,
        .group_logo_url = check.group_logo_url,
        .group_logo_shape = check.group_logo_shape,
        .points = {},
        .is_pending = false,
    };
}

// The id is the check's own, so aggregate_monitor_history can still find results in older
// snapshots when only the newest one lacks them. The date is the later of creation and last
// change: created at 100 and updated at 250 gives 250.
PublicMonitorItem pending_item(const StoredCheck& check) {
    return PublicMonitorItem{
        .id = check.check_id,
        .label = check.label,
        .kind = result_kind_text(check.kind),
        .status = CheckStatus::degraded,
        .message = std::string(kPendingResultMessage),
        .latency_ms = std::nullopt,
        .endpoint = std::nullopt,
        .observed_at_unix = std::max(check.created_at_unix, check.updated_at_unix),
        .group_name = check.display_group,
        .group_logo_url = check.group_logo_url,
        .group_logo_shape = check.group_logo_shape,
        .points = {},
        .is_pending = true,
    };
}

// Counts by status; a pending placeholder carries degraded and counts so.
SnapshotSummary summarize_items(const std::vector<PublicMonitorItem>& items, std::uint64_t observed_at_unix) {
    SnapshotSummary summary{.observed_at_unix = observed_at_unix, .total_checks = items.size()};
    for (const PublicMonitorItem& item : items) {
        if (item.status == CheckStatus::down) {
            ++summary.down_checks;
        } else if (item.status == CheckStatus::degraded) {
            ++summary.degraded_checks;
        } else {
            // Any status other than down or degraded lands here, so the three counts always add up
            // to total_checks.
            ++summary.up_checks;
        }
    }
    return summary;
}

// Gives 0 for an empty list, which is why build_public_status_model dates an empty summary by the
// clock instead.
std::uint64_t newest_observation(const std::vector<PublicMonitorItem>& items) {
    std::uint64_t newest = 0;
    for (const PublicMonitorItem& item : items) newest = std::max(newest, item.observed_at_unix);
    return newest;
}

// The overall counts of each snapshot that holds a result of a public monitor.
std::vector<StatusHistoryPoint> overall_history(
    const std::vector<StoredCheck>& candidates,
    const std::vector<std::shared_ptr<const PublicSnapshotRead>>& snapshots_oldest_first) {
    std::vector<StatusHistoryPoint> history;
    for (const auto& snapshot : snapshots_oldest_first) {
        if (!snapshot->results) continue;
        SnapshotSummary counts;
        std::uint64_t newest = 0;
        for (const StoredCheck& check : candidates) {
            if (!check.public_visible) continue;
            // Candidates are looked up in the snapshot, not the other way round, so results of
            // monitors that are now hidden or gone drop out of the older counts too.
            const CheckResult* result = snapshot->result_of(check.check_id);
            if (result == nullptr) continue;
            ++counts.total_checks;
            if (result->status == CheckStatus::down) {
                ++counts.down_checks;
            } else if (result->status == CheckStatus::degraded) {
                ++counts.degraded_checks;
            } else {
                ++counts.up_checks;
            }
            newest = std::max(newest, result->observed_at_unix);
        }
        // A snapshot with no result of a public monitor gives no point at all; a point of 0/0/0
        // would look like a measurement.
        if (counts.total_checks == 0) continue;
        // Dated by the later of the two times: a snapshot created at 1005 whose newest result is
        // from 1000 gives a point at 1005.
        history.push_back({std::max(snapshot->stamp.created_at_unix, newest), counts.up_checks,
                           counts.degraded_checks, counts.down_checks});
    }
    return history;
}

std::shared_ptr<const PublicSnapshotRead> read_snapshot(const SnapshotStamp& stamp, std::string_view results_json,
                                                        const HistoryAliases& aliases) {
    auto read = std::make_shared<PublicSnapshotRead>();
    read->stamp = stamp;
    // A parse error is kept in the read rather than returned: the history steps pass such a
    // snapshot over, and the build fails only if it is the newest.
    read->results = read_attributed_results(aliases, stamp.id, results_json);
    if (read->results) {
        const std::vector<CheckResult>& results = *read->results;
        read->position_by_id.reserve(results.size());
        // Positions index into read->results, which does not change once the read is shared as
        // const. Assigning through [] lets a later duplicate id replace the earlier position.
        for (std::size_t i = 0; i < results.size(); ++i) read->position_by_id[results[i].id] = i;
    }
    return read;
}

// The selected snapshots, oldest first: those `earlier` holds as it read them, the rest read now.
Result<std::vector<std::shared_ptr<const PublicSnapshotRead>>> read_recent_snapshots(
    const std::string& database_path, std::uint64_t wanted, const HistoryAliases& aliases,
    const PublicHistoryReads& earlier) {
    std::map<std::int64_t, std::shared_ptr<const PublicSnapshotRead>> held_by_id;
    std::vector<SnapshotStamp> held;
    // Held reads were attributed with the earlier aliases. If these differ now, nothing is offered
    // as held, so every snapshot is read and attributed again.
    if (earlier.aliases == aliases) {
        for (const auto& snapshot : earlier.oldest_first) {
            held_by_id[snapshot->stamp.id] = snapshot;
            held.push_back(snapshot->stamp);
        }
    }
    auto rows = list_recent_snapshot_results(database_path, wanted, held);
    if (!rows) return fail(rows.error());
    std::vector<std::shared_ptr<const PublicSnapshotRead>> snapshots;
    snapshots.reserve(rows->size());
    // Rows are walked in reverse to get oldest first. Rows 8 (with text), 7 and 6 (without) become
    // 6 and 7 from the held reads, then 8 parsed now.
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
        if (row->results_json) {
            snapshots.push_back(read_snapshot(row->stamp, *row->results_json, aliases));
            continue;
        }
        const auto found = held_by_id.find(row->stamp.id);
        // A row without text is usable only if a held read has both its id and an equal stamp.
        // Failing here avoids showing the results of a different snapshot or silently dropping
        // one.
        if (found == held_by_id.end() || found->second->stamp != row->stamp) {
            return fail("failed to read stored results: snapshot " + std::to_string(row->stamp.id) +
                        " came without its results");
        }
        // Shares the earlier parsed read instead of copying it.
        snapshots.push_back(found->second);
    }
    return snapshots;
}

// A cycle stores its snapshot a moment after its results, so the newest point is dated by the
// snapshot and the summary (dated by the results) is older than it with the same counts: adding
// it would repeat the last point one step back in time.
bool summary_adds_a_point(const StatusHistoryPoint& last, const SnapshotSummary& summary) {
    const bool same_counts = last.up_checks == summary.up_checks && last.degraded_checks == summary.degraded_checks &&
                             last.down_checks == summary.down_checks;
    // With last at 1005 and the summary at 1000, equal counts add nothing. Different counts, such
    // as one more degraded for a monitor still pending, add a point even at the older time.
    return !same_counts || summary.observed_at_unix > last.observed_at_unix;
}

}  // namespace

std::vector<PublicMonitorItem> join_public_checks_with_results(const std::vector<StoredCheck>& checks,
                                                               const std::vector<CheckResult>& results) {
    const auto by_id = results_by_id(results);
    std::vector<PublicMonitorItem> items;
    for (const StoredCheck& check : checks) {
        if (!check.public_visible) continue;
        const auto found = by_id.find(check.check_id);
        // Checks without a result are left out here; add_pending_placeholders appends them
        // afterwards, so they end up behind the monitors that have one.
        if (found == by_id.end()) continue;
        items.push_back(item_from_result(check, *found->second));
    }
    return items;
}

void add_pending_placeholders(const std::vector<StoredCheck>& checks, std::vector<PublicMonitorItem>& items) {
    // Collects the ids that already have an item, so this must run after the join or every public
    // monitor would get a placeholder.
    std::set<std::string> present;
    for (const PublicMonitorItem& item : items) present.insert(item.id);
    for (const StoredCheck& check : checks) {
        if (check.public_visible && !present.contains(check.check_id)) items.push_back(pending_item(check));
    }
}

const CheckResult* PublicSnapshotRead::result_of(const std::string& id) const {
    if (!results) return nullptr;
    const auto found = position_by_id.find(id);
    // The pointer refers into this read's own results and is valid only while the read is alive.
    return found == position_by_id.end() ? nullptr : &(*results)[found->second];
}

void aggregate_monitor_history(const std::vector<std::shared_ptr<const PublicSnapshotRead>>& snapshots_oldest_first,
                               std::vector<PublicMonitorItem>& items) {
    for (PublicMonitorItem& item : items) {
        // Clearing first lets the function be called again on the same items without doubling
        // their points.
        item.points.clear();
        item.points.reserve(snapshots_oldest_first.size());
    }
    for (const auto& snapshot : snapshots_oldest_first) {
        // Snapshots are the outer loop, so each item receives its points in their order. A
        // snapshot without a result for an item adds nothing, so items can have fewer points than
        // there are snapshots.
        for (PublicMonitorItem& item : items) {
            const CheckResult* result = snapshot->result_of(item.id);
            if (result == nullptr) continue;
            // A result reused by a later cycle is dated by the snapshot that stored it again.
            item.points.push_back({std::max(result->observed_at_unix, snapshot->stamp.created_at_unix), result->status,
                                   result->latency_ms, result->message});
        }
    }
    for (PublicMonitorItem& item : items) {
        // Reached by a monitor that none of the snapshots has a result for, such as a new one, so
        // every item leaves with at least one point.
        if (item.points.empty()) {
            item.points.push_back({item.observed_at_unix, item.status, item.latency_ms, item.message});
        }
    }
}

Result<PublicStatusBuild> build_public_status_model(const AppContext& context, const AppSettings& settings,
                                                    const PublicHistoryReads& earlier) {
    PublicStatusBuild build;
    PublicStatusModel& model = build.model;
    model.branding = page_branding_from_settings(settings);

    auto rows = list_checks(context.db_path);
    if (!rows) return fail(rows.error());
    // The same candidates feed the items and the overall history, so both cover the same set of
    // monitors.
    const std::vector<StoredCheck> candidates = select_runnable_checks(*rows);

    // A renamed monitor's results stored under its old id are shown as its own.
    auto aliases = load_history_aliases(context.db_path);
    if (!aliases) return fail(aliases.error());
    // A setting of 0 still reads one snapshot, because the current state of the monitors comes
    // from the newest one.
    const std::uint64_t wanted = settings.public_history_points == 0 ? 1 : settings.public_history_points;
    auto snapshots = read_recent_snapshots(context.db_path, wanted, *aliases, earlier);
    if (!snapshots) return fail(snapshots.error());

    if (!snapshots->empty()) {
        // The list is oldest first, so back() is the newest. With no snapshots stored, this block
        // is skipped and every public candidate becomes a placeholder.
        const auto& newest = snapshots->back()->results;
        if (!newest) return fail("failed to parse stored results: " + newest.error());
        model.latest_results = join_public_checks_with_results(candidates, *newest);
    }
    add_pending_placeholders(candidates, model.latest_results);
    aggregate_monitor_history(*snapshots, model.latest_results);

    // Placeholders are already in the list, so they count as degraded here, and their dates can
    // move the summary's date forward.
    model.summary = model.latest_results.empty()
                        ? SnapshotSummary{.observed_at_unix = unix_now()}
                        : summarize_items(model.latest_results, newest_observation(model.latest_results));

    model.history = overall_history(candidates, *snapshots);
    // The empty check must come before back(). It also gives a first point when there are only
    // placeholders and no stored result to count.
    if (!model.latest_results.empty() &&
        (model.history.empty() || summary_adds_a_point(model.history.back(), model.summary))) {
        model.history.push_back({model.summary.observed_at_unix, model.summary.up_checks,
                                 model.summary.degraded_checks, model.summary.down_checks});
    }
    // Moved last, since the steps above still read the snapshots. The aliases go along so the next
    // build can tell whether these reads still hold.
    build.reads = {std::move(*aliases), std::move(*snapshots)};
    return build;
}

Result<PublicStatusModel> build_public_status_model(const AppContext& context, const AppSettings& settings) {
    // With no earlier reads there is nothing to reuse; the reads this build returns are dropped
    // and only the model is kept.
    auto build = build_public_status_model(context, settings, PublicHistoryReads{});
    if (!build) return fail(build.error());
    return std::move(build->model);
}

}  // namespace castellavor
