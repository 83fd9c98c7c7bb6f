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
std::vector<CheckResult> run_probe_phase(const std::vector<CheckDefinition>& definitions,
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

    std::vector<CheckResult> results;
    for (auto& slot : slots)
        if (slot) results.push_back(std::move(*slot));
    return results;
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

// The probe phase under the runtime lock: the persisted state is lent to the per-check threads,
// taken back, pruned of checks that are gone and written to the state file.
Result<std::vector<CheckResult>> probe_and_save_state(ServiceRecord& context,
                                                      const std::vector<CheckDefinition>& definitions) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    auto shared = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state",
                                                            std::move((*runtime)->persisted));
    TunnelHost host = system_tunnel_host(context.data_dir);
    host.removals = &context.tunnel_removals;
    std::vector<CheckResult> results = run_probe_phase(definitions, shared, host);
    PersistedState state = shared->take_when_unshared();
    forget_removed_checks(state, definitions);
    (*runtime)->persisted = std::move(state);
    if (auto saved = save_persisted_state(context.state_path, (*runtime)->persisted); !saved)
        return fail(saved.error());
    return results;
}

struct SnapshotInputs {
    SystemSample sample;
    std::string summary_json;
    std::string overall_status;
};

// The system sample against the cycle's own counters, taken under the runtime lock that guards them.
Result<SnapshotInputs> sample_and_summarize(ServiceRecord& context, const std::vector<CheckResult>& results) {
    auto runtime = context.runtime.lock();
    if (!runtime) return fail(runtime.error());
    auto reading = sample_system_metrics((*runtime)->previous_cpu_counters, (*runtime)->previous_network_counters);
    if (!reading) return fail(reading.error());
    (*runtime)->previous_cpu_counters = reading->cpu;
    (*runtime)->previous_network_counters = reading->net;
    auto summary_json = build_snapshot_summary_json(results);
    if (!summary_json) return fail(summary_json.error());
    return SnapshotInputs{reading->sample, std::move(*summary_json), overall_status_of_results(results)};
}

Result<uint64_t> run_monitor_cycle(ServiceRecord& context) {
    auto stored_settings = current_settings(context);
    if (!stored_settings) return fail(stored_settings.error());
    const AppSettings& settings = **stored_settings;
    auto rows = list_checks(context.db_path);
    if (!rows) return fail(rows.error());
    const std::vector<StoredCheck> runnable = select_runnable_checks(*rows);
    CheckLabelMap labels;
    for (const StoredCheck& row : runnable) labels[row.check_id] = row.label;
    auto definitions = parse_stored_check_definitions(runnable);
    if (!definitions) return fail(definitions.error());
    const uint64_t interval = cycle_interval_secs(*definitions);

    auto results = probe_and_save_state(context, *definitions);
    if (!results) return fail(results.error());
    const SnapshotSummary summary = summarize_results(*results, unix_now());
    auto snapshot = sample_and_summarize(context, *results);
    if (!snapshot) return fail(snapshot.error());
    if (auto stored = store_snapshot(context.db_path, snapshot->overall_status, snapshot->sample, *results,
                                     snapshot->summary_json);
        !stored)
        return fail(stored.error());
    if (auto telegram = run_telegram_cycle(context, settings, summary, *results, labels); !telegram)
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
