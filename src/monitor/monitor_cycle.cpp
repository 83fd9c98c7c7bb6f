#include "monitor/monitor_cycle.hpp"

#include "storage/service_record.hpp"
#include "network_controls/traffic_watchers.hpp"
#include "radar_client/radar_cycle.hpp"
#include "monitor/check_runner.hpp"
#include "probes/system_metrics.hpp"
#include "monitor/telegram_alerts.hpp"
#include "storage/settings.hpp"
#include "storage/snapshots.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <set>
#include <thread>

namespace castellavor {
namespace {

constexpr uint64_t kDefaultIntervalSecs = 60;
constexpr uint64_t kIntervalAfterFailureSecs = 30;

// What the cycle does with each check before any thread starts: a check that is not due keeps
// its last result and costs no thread; one whose old tunnel is still being taken down is left
// out (with its last result, when it has one) so that its new tunnel is not built meanwhile.
struct ProbePlan {
    std::vector<std::optional<CheckResult>> slots;  // filled: no probe this cycle
    std::vector<bool> skipped;
};

ProbePlan plan_probes(const std::vector<CheckDefinition>& definitions, const SharedPersistedState& shared,
                      const TunnelHost& host) {
    ProbePlan plan{std::vector<std::optional<CheckResult>>(definitions.size()), std::vector<bool>(definitions.size())};
    auto access = shared->lock();
    if (!access) return plan;  // every check then goes to run_check, which meets the same error
    const PersistedState& state = **access;
    const uint64_t now = unix_now();
    for (std::size_t position = 0; position < definitions.size(); ++position) {
        const CheckDefinition& definition = definitions[position];
        const std::string& id = check_id(definition);
        const auto last = state.last_results.find(id);
        if (host.removals && host.removals->removing(id)) {
            plan.skipped[position] = true;
            if (last != state.last_results.end()) plan.slots[position] = last->second;
        } else if (!check_is_due(state, id, check_interval_secs(definition), now)) {
            plan.slots[position] = last->second;
        }
    }
    return plan;
}

// One thread per due check; results land in their definition's slot. A worker that fails
// unexpectedly leaves its slot empty and the cycle goes on with the others.
std::vector<std::optional<CheckResult>> run_probe_phase(const std::vector<CheckDefinition>& definitions,
                                                        const SharedPersistedState& shared, const TunnelHost& host) {
    ProbePlan plan = plan_probes(definitions, shared, host);
    std::vector<std::optional<CheckResult>>& slots = plan.slots;
    const auto work = [&](std::size_t position) {
        try {
            auto [index, result] = run_check_worker(definitions[position], position, shared, host);
            slots[index] = std::move(result);
        } catch (const std::exception& error) {
            std::cerr << "monitor check worker error: " << error.what() << "\n";
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(definitions.size());
    for (std::size_t position = 0; position < definitions.size(); ++position) {
        if (slots[position] || plan.skipped[position]) continue;
        try {
            workers.emplace_back(work, position);
        } catch (const std::system_error&) {
            work(position);  // no thread to be had: probe on this one rather than lose the check
        }
    }
    for (std::thread& worker : workers) worker.join();
    return std::move(slots);
}

void forget_removed_checks(PersistedState& state, const std::vector<CheckDefinition>& definitions) {
    std::set<std::string> ids;
    for (const auto& definition : definitions) ids.insert(check_id(definition));
    std::erase_if(state.last_check_run_unix, [&](const auto& entry) { return !ids.contains(entry.first); });
    std::erase_if(state.last_results, [&](const auto& entry) { return !ids.contains(entry.first); });
}

}  // namespace

std::vector<StoredCheck> select_runnable_checks(const std::vector<StoredCheck>& rows) {
    std::vector<StoredCheck> runnable;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(runnable), [](const StoredCheck& row) { return row.enabled; });
    return runnable;
}

Result<std::vector<CheckDefinition>> parse_stored_check_definitions(const std::vector<StoredCheck>& rows) {
    std::vector<CheckDefinition> definitions;
    definitions.reserve(rows.size());
    for (const StoredCheck& row : rows) {
        auto definition = parse_check_definition(row.check_json);
        if (!definition) return fail("failed to parse check " + row.check_id + " from database: " + definition.error());
        definitions.push_back(std::move(*definition));
    }
    return definitions;
}

std::string overall_status_of_results(const std::vector<CheckResult>& results) {
    const auto down = std::count_if(results.begin(), results.end(),
                                    [](const CheckResult& r) { return r.status == CheckStatus::down; });
    const auto degraded = std::count_if(results.begin(), results.end(),
                                        [](const CheckResult& r) { return r.status == CheckStatus::degraded; });
    if (down == 0 && degraded == 0) return "up";
    if (2 * static_cast<std::size_t>(down) >= results.size()) return "down";
    return "degraded";
}

SnapshotSummary summarize_results(const std::vector<CheckResult>& results, uint64_t observed_at_unix) {
    SnapshotSummary summary;
    summary.observed_at_unix = observed_at_unix;
    summary.total_checks = results.size();
    for (const CheckResult& result : results) {
        if (result.status == CheckStatus::up) ++summary.up_checks;
        if (result.status == CheckStatus::degraded) ++summary.degraded_checks;
        if (result.status == CheckStatus::down) ++summary.down_checks;
    }
    return summary;
}

Result<std::string> build_snapshot_summary_json(const std::vector<CheckResult>& results) {
    return serialize_snapshot_summary(summarize_results(results, unix_now()));
}

uint64_t cycle_interval_secs(const std::vector<CheckDefinition>& definitions) {
    if (definitions.empty()) return kDefaultIntervalSecs;
    uint64_t smallest = check_interval_secs(definitions.front());
    for (const auto& definition : definitions) smallest = std::min(smallest, check_interval_secs(definition));
    return std::max(smallest, kMinimumIntervalSecs);
}

uint64_t monitor_wait_secs(std::optional<uint64_t> interval, uint64_t elapsed_secs) {
    const uint64_t wanted = std::max(interval.value_or(kIntervalAfterFailureSecs), kMinimumIntervalSecs);
    return std::max<uint64_t>(wanted > elapsed_secs ? wanted - elapsed_secs : 0, 1);
}

namespace {

MonitorIds ids_of(const std::vector<CheckIdentity>& identities) {
    MonitorIds ids;
    for (const CheckIdentity& identity : identities) ids[identity.db_id] = identity.check_id;
    return ids;
}

// A cycle's results, each with the checks row it is for, named as the rows were last read.
struct NamedResults {
    std::vector<CheckResult> results;
    std::vector<std::int64_t> rows;
    CheckLabelMap labels;
};

// The rows' IDs and labels as stored now; on a failed read, the names the cycle started with
// (the snapshot's store then finds any move itself).
std::vector<CheckIdentity> current_identities(const std::string& db_path, const std::vector<CheckIdentity>& fallback) {
    auto identities = list_check_identities(db_path);
    return identities ? std::move(*identities) : fallback;
}

// Each result under its row's ID in `identities`; results of rows that are gone are dropped.
void name_results(NamedResults& named, const std::vector<CheckIdentity>& identities) {
    std::map<std::int64_t, const CheckIdentity*> by_row;
    for (const CheckIdentity& identity : identities) by_row[identity.db_id] = &identity;
    NamedResults renamed;
    for (std::size_t i = 0; i < named.results.size(); ++i) {
        const auto found = by_row.find(named.rows[i]);
        if (found == by_row.end()) continue;
        renamed.results.push_back(std::move(named.results[i]));
        renamed.results.back().id = found->second->check_id;
        renamed.rows.push_back(named.rows[i]);
        renamed.labels[found->second->check_id] = found->second->label;
    }
    named = std::move(renamed);
}

// The probe phase under the runtime lock: the persisted state is lent to the per-check threads,
// taken back, pruned of checks that are gone, moved to the IDs the monitors have now and written
// to the state file.
Result<NamedResults> probe_and_save_state(ServiceRecord& context, const std::vector<CheckDefinition>& definitions,
                                          const std::vector<std::int64_t>& rows,
                                          const std::vector<CheckIdentity>& listed) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    // Renames and deletes since the last cycle: its entries go with their monitors first.
    follow_monitor_moves((*runtime)->persisted, (*runtime)->monitor_rows, ids_of(listed));
    auto shared = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state",
                                                            std::move((*runtime)->persisted));
    TunnelHost host = system_tunnel_host(context.data_dir);
    host.removals = &context.tunnel_removals;
    std::vector<std::optional<CheckResult>> slots = run_probe_phase(definitions, shared, host);
    PersistedState state = shared->take_when_unshared();
    forget_removed_checks(state, definitions);

    // Renames and deletes made while the probes ran.
    const std::vector<CheckIdentity> now = current_identities(context.db_path, listed);
    std::map<std::string, std::int64_t> probed_rows;
    NamedResults named;
    for (std::size_t position = 0; position < definitions.size(); ++position) {
        probed_rows[check_id(definitions[position])] = rows[position];
        if (!slots[position]) continue;
        named.results.push_back(std::move(*slots[position]));
        named.rows.push_back(rows[position]);
    }
    follow_monitor_moves(state, probed_rows, ids_of(now));
    name_results(named, now);
    (*runtime)->monitor_rows = std::move(probed_rows);
    (*runtime)->persisted = std::move(state);
    if (auto saved = save_persisted_state(context.state_path, (*runtime)->persisted); !saved)
        return fail(saved.error());
    return named;
}

// The system sample against the cycle's own counters, taken under the runtime lock that guards them.
Result<SystemSample> take_system_sample(ServiceRecord& context) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    auto reading = sample_system_metrics((*runtime)->previous_cpu_counters, (*runtime)->previous_network_counters);
    if (!reading) return fail(reading.error());
    (*runtime)->previous_cpu_counters = reading->cpu;
    (*runtime)->previous_network_counters = reading->net;
    return reading->sample;
}

// A monitor renamed or deleted between the naming of the results and their store: the store
// refuses, the results and the state follow the moves, and the store is tried again.
constexpr int kSnapshotStoreAttempts = 5;

Status store_named_snapshot(ServiceRecord& context, NamedResults& named, const SystemSample& sample) {
    for (int attempt = 1;; ++attempt) {
        auto summary_json = build_snapshot_summary_json(named.results);
        if (!summary_json) return fail(summary_json.error());
        Status stored = store_snapshot(context.db_path, overall_status_of_results(named.results), sample, named.results,
                                       *summary_json, named.rows);
        if (stored || stored.error() != kSnapshotMonitorsMoved || attempt == kSnapshotStoreAttempts) return stored;
        auto identities = list_check_identities(context.db_path);
        if (!identities) return fail(identities.error());
        name_results(named, *identities);
        if (auto runtime = context.runtime.lock())
            follow_monitor_moves((*runtime)->persisted, (*runtime)->monitor_rows, ids_of(*identities));
    }
}

}  // namespace

void follow_monitor_moves(PersistedState& state, std::map<std::string, std::int64_t>& rows_of_keys,
                          const MonitorIds& ids) {
    const auto move_entries = [&](auto& entries, auto&& renamed) {
        std::remove_reference_t<decltype(entries)> moved;
        std::vector<std::string> unknown;
        for (auto& [key, value] : entries) {
            const auto row = rows_of_keys.find(key);
            if (row == rows_of_keys.end()) {
                unknown.push_back(key);
                continue;
            }
            const auto id = ids.find(row->second);
            if (id == ids.end()) continue;
            renamed(value, id->second);
            moved.insert_or_assign(id->second, std::move(value));
        }
        // A key of no known row keeps its entry unless a moved monitor now holds that key.
        for (const std::string& key : unknown) moved.emplace(key, std::move(entries.at(key)));
        entries = std::move(moved);
    };
    const auto keep = [](auto&, const std::string&) {};
    move_entries(state.last_check_run_unix, keep);
    move_entries(state.last_results, [](CheckResult& result, const std::string& id) { result.id = id; });
    move_entries(state.failure_counters, keep);
    std::map<std::string, std::int64_t> moved_rows;
    for (const auto& [key, row] : rows_of_keys)
        if (const auto id = ids.find(row); id != ids.end()) moved_rows[id->second] = row;
    rows_of_keys = std::move(moved_rows);
}

Result<uint64_t> run_monitor_cycle(ServiceRecord& context) {
    auto stored_settings = current_settings(context);
    if (!stored_settings) return fail(stored_settings.error());
    const AppSettings& settings = **stored_settings;
    auto rows = list_checks(context.db_path);
    if (!rows) return fail(rows.error());
    const std::vector<StoredCheck> runnable = select_runnable_checks(*rows);
    auto definitions = parse_stored_check_definitions(runnable);
    if (!definitions) return fail(definitions.error());
    const uint64_t interval = cycle_interval_secs(*definitions);
    std::vector<std::int64_t> runnable_rows;
    for (const StoredCheck& row : runnable) runnable_rows.push_back(row.db_id);
    std::vector<CheckIdentity> listed;
    for (const StoredCheck& row : *rows) listed.push_back(CheckIdentity{row.db_id, row.check_id, row.label});

    auto named = probe_and_save_state(context, *definitions, runnable_rows, listed);
    if (!named) return fail(named.error());
    auto sample = take_system_sample(context);
    if (!sample) return fail(sample.error());
    if (auto stored = store_named_snapshot(context, *named, *sample); !stored) return fail(stored.error());
    const SnapshotSummary summary = summarize_results(named->results, unix_now());
    if (auto telegram = run_telegram_cycle(context, settings, summary, named->results, named->labels); !telegram)
        std::cerr << ("telegram notification cycle error: " + telegram.error() + "\n") << std::flush;
    // Off this thread: a radar turn with slow tasks must never hold up the next snapshot.
    start_radar_turn(context, settings);
    // Only read: a rebuild here would restart the counters every cycle.
    if (auto watchers = refresh_traffic_watcher_counters(context.db_path, interval); !watchers)
        return fail(watchers.error());
    return interval;
}

void run_monitor_loop(std::shared_ptr<ServiceRecord> context) {
    while (true) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<uint64_t> interval;
        if (auto cycle = run_monitor_cycle(*context)) {
            interval = *cycle;
        } else {
            std::cerr << "monitor cycle error: " << cycle.error() << "\n";
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::this_thread::sleep_for(std::chrono::seconds(monitor_wait_secs(interval, static_cast<uint64_t>(elapsed.count()))));
    }
}

}  // namespace castellavor
