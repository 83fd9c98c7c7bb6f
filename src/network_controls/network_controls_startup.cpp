/*
 * Puts the stored network controls back in force at start: it clears leftover chains for both
 * tools, then reapplies the controls one after another from the database. Each step writes its
 * failures to the one error stream and the next step runs regardless, so a control that fails does
 * not hold back those after it.
 */
#include "network_controls/network_controls_startup.hpp"

#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_control_lock.hpp"
#include "network_controls/port_forwarding.hpp"
#include "network_controls/speed_limits.hpp"
#include "network_controls/tcp_conn_limit.hpp"
#include "network_controls/traffic_watchers.hpp"

namespace castellavor {
namespace {

Status reapply_tcp_conn_limit(const std::string& database_path, const ProcessRunner& runner) {
    // The rebuild runs beside the panel: a save of the limit meanwhile is applied and stored
    // whole before or after this one, never between its load and its store.
    const auto table = lock_control_table(ControlTable::tcp_conn_limit);
    auto limit = load_tcp_conn_limit(database_path);
    if (!limit) return fail(limit.error());
    auto applied = apply_tcp_conn_limit(*limit, runner);
    // A failed apply is stored too, with its error as the status, so the saved limit shows the
    // outcome either way.
    limit->last_status = applied ? *applied : applied.error();
    // A failed save returns at once and hides an apply error; otherwise the apply error is
    // returned after the status is stored.
    if (auto saved = save_tcp_conn_limit(database_path, *limit); !saved) return saved;
    if (!applied) return fail(applied.error());
    return ok();
}

}  // namespace

void reapply_network_controls(const std::string& database_path, const SourceIpEngineSetup& engine,
                              std::ostream& errors, const ProcessRunner& runner) {
    const auto print = [&](const std::string& line) { errors << (line + "\n") << std::flush; };
    const auto report_status = [&](const char* control, const Status& status) {
        if (!status) print(std::string(control) + " error: " + status.error());
    };
    // Tells three outcomes apart: an error of the whole control gives one line and ends there,
    // while a report gives a line per failure and one per row left out, such as "speed limit 7
    // skipped: " and the reason.
    const auto report_table = [&](const char* control, const char* row, const Result<ControlApplyReport>& applied) {
        if (!applied) return print(std::string(control) + " error: " + applied.error());
        for (const std::string& failure : applied->failures) print(std::string(control) + " error: " + failure);
        for (const auto& [id, why] : applied->skipped)
            print(std::string(row) + " " + std::to_string(id) + " skipped: " + why);
    };
    for (const char* tool : {"iptables", "ip6tables"}) {
        const LeftoverChains leftovers = remove_leftover_chains(tool, runner);
        // Removals are printed as well, though they are no failure; with nothing removed there is
        // no line.
        if (!leftovers.removed.empty()) {
            std::string names;
            for (const std::string& chain : leftovers.removed) names += (names.empty() ? "" : ", ") + chain;
            print("leftover chains removed: " + names);
        }
        for (const std::string& failure : leftovers.failures) print("leftover chains error: " + failure);
    }
    report_table("traffic watcher rules", "traffic watcher", rebuild_traffic_watchers(database_path, runner));
    // The root disciplines an earlier version added carry ours' signature but were never recorded.
    report_table("speed limits", "speed limit", apply_stored_speed_limits(database_path, runner, FoundRoots::recorded));
    report_status("tcp conn limit", reapply_tcp_conn_limit(database_path, runner));
    report_table("source ip rules", "source ip rule", apply_source_ip_rules_at_start_up(database_path, engine, runner));
    report_table("port forward rules", "port forward rule", apply_port_forward_rules(database_path, runner));
}

}  // namespace castellavor
