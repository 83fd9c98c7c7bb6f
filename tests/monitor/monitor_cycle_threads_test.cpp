// Only due checks get a thread of their own: a cycle whose checks are all not due starts none
// for them and stores their last results as they were; one whose old tunnel is still being taken
// down gets none until that is done.
#include "storage/service_record.hpp"
#include "monitor/monitor_cycle.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "network_controls/control_rows.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/port_forwarding.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::TempDir;

int live_threads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// The most threads seen while `work` runs, beside the sampler's own.
template <class Work>
int peak_threads_during(Work work) {
    std::atomic<bool> done = false;
    std::atomic<int> peak = 0;
    std::thread sampler([&] {
        while (!done) peak = std::max(peak.load(), live_threads());
    });
    work();
    done = true;
    sampler.join();
    return peak;
}

TEST(MonitorCycleThreads, ChecksThatAreNotDueGetNoThreadAndKeepTheirResults) {
    TempDir dir;
    const std::string db = dir.file("node.db");
    ASSERT_TRUE(init_schema(db).has_value());
    // Dropped in the namespace, so each probe holds its thread for its whole time-out: ten seconds,
    // far longer than a busy machine takes to start them all (at half a second, one started so
    // slowly that no more than half of them were ever alive at once).
    testing::NetworkNamespace ns;
    const uint16_t dropped = 9;
    ASSERT_TRUE(ns.run("iptables", {"-A", "INPUT", "-p", "tcp", "--dport", std::to_string(dropped), "-j", "DROP"})
                    .succeeded());
    constexpr int kChecks = 150;
    for (int i = 0; i < kChecks; ++i) {
        StoredCheck row;
        row.check_id = "tcp-" + std::to_string(i);
        row.label = row.check_id;
        row.kind = "tcp";
        row.enabled = true;
        row.check_json = R"({"kind":"tcp","id":")" + row.check_id + R"(","target":"127.0.0.1","port":)" +
                         std::to_string(dropped) + R"(,"timeout_ms":10000,"interval_secs":3600})";
        ASSERT_TRUE(upsert_check(db, row).has_value());
    }
    ServiceRecord context;
    context.db_path = db;
    context.state_path = dir.file("monitor_state.json");

    int before = 0;
    int all_due = 0;
    int none_due = 0;
    std::map<std::string, CheckResult> first_results;
    testing::run_in_namespace(ns, [&] {
        before = live_threads();
        all_due = peak_threads_during([&] { ASSERT_TRUE(run_monitor_cycle(context).has_value()); });
        first_results = context.runtime.lock().value()->persisted.last_results;
        none_due = peak_threads_during([&] { ASSERT_TRUE(run_monitor_cycle(context).has_value()); });
    });
    ASSERT_EQ(first_results.size(), static_cast<std::size_t>(kChecks));
    EXPECT_GT(all_due, before + kChecks / 2);  // the sampler does see the workers of due checks
    EXPECT_LE(none_due, before + 1);           // the sampler alone
    EXPECT_EQ(context.runtime.lock().value()->persisted.last_results, first_results);
}

// The cycle stores its snapshots on time while the network controls are rebuilt: the counter
// reading at its end never waits for a rebuild's lock. First a real rebuild of 1000 forwards (all
// in force, in one restore per family), then one held inside its refill, lock and all, until two
// cycles have stored their snapshots beside it.
TEST(MonitorCycleBesideRebuilds, SnapshotsComeOnTimeWhileAThousandForwardsAreRebuilt) {
    testing::NetworkNamespace ns;
    testing::ControlRows rows;
    rows.watcher("ipv4", "input", "tcp", 443);  // so every cycle reads the counters
    StoredCheck check;
    check.check_id = "closed";
    check.label = "Closed";
    check.kind = "tcp";
    check.enabled = true;
    check.check_json = R"({"kind":"tcp","id":"closed","target":"127.0.0.1","port":9,"timeout_ms":1000,"interval_secs":10})";
    ASSERT_TRUE(upsert_check(rows.db(), check).has_value());
    constexpr int kForwards = 1000;
    std::string insert = "BEGIN IMMEDIATE;\n";
    for (int i = 0; i < kForwards; ++i)
        insert += "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port, "
                  "target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('f" +
                  std::to_string(i) + "', 'ipv4', 'tcp', '', '', " + std::to_string(20000 + i) + ", '192.0.2." +
                  std::to_string(1 + i % 250) + "', 80, 1, 'pending', " + std::to_string(i) + ", 0);\n";
    rows.sql(insert + "COMMIT;");
    ServiceRecord context;
    context.db_path = rows.db();
    TempDir dir;
    context.state_path = dir.file("monitor_state.json");
    const auto snapshots = [&] { return rows.rows("SELECT count(*) AS n FROM snapshots;")[0]["n"].get<int>(); };

    testing::run_in_namespace(ns, [&] {
        const auto started = std::chrono::steady_clock::now();
        auto report = apply_port_forward_rules(rows.db());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->clean());
        std::cout << "rebuild of " << kForwards << " forwards: " << seconds << " s\n";
    });
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "iptables-save", "nat"), "vtfwd-"), 3u * kForwards);

    std::atomic<bool> holding = false, rebuilt = false;
    std::atomic<int> stored_while_held = 0;
    const ProcessRunner held_refill = [&](const ProcessRequest& request) {
        if (request.program == "iptables-restore" && !holding.exchange(true))
            testing::wait_until([&] { return stored_while_held >= 2; }, std::chrono::seconds(120));
        return run_process(request);
    };
    std::thread rebuild([&] {
        testing::run_in_namespace(ns, [&] { EXPECT_TRUE(apply_port_forward_rules(rows.db(), held_refill)); });
        rebuilt = true;
    });
    ASSERT_TRUE(testing::wait_until([&] { return holding.load(); }, std::chrono::seconds(120)));
    const int before = snapshots();
    testing::run_in_namespace(ns, [&] {
        for (int cycle = 0; cycle < 2; ++cycle) {
            ASSERT_TRUE(run_monitor_cycle(context).has_value());
            if (!rebuilt) ++stored_while_held;
        }
    });
    rebuild.join();
    EXPECT_EQ(stored_while_held, 2) << "a cycle waited for the rebuild";
    EXPECT_EQ(snapshots(), before + 2);
}

// A monitor whose old tunnel is still being taken down is left out of the cycle (its new tunnel
// must not be built meanwhile) and probed again once the teardown is done.
TEST(MonitorCycleThreads, AMonitorWhoseOldTunnelIsBeingTakenDownIsLeftAlone) {
    TempDir dir;
    const std::string db = dir.file("node.db");
    ASSERT_TRUE(init_schema(db).has_value());
    testing::NetworkNamespace ns;
    for (const char* id : {"kept", "replaced"}) {
        StoredCheck row;
        row.check_id = id;
        row.label = id;
        row.kind = "tcp";
        row.enabled = true;
        row.check_json = std::string(R"({"kind":"tcp","id":")") + id + R"(","target":"127.0.0.1","port":9})";
        ASSERT_TRUE(upsert_check(db, row).has_value());
    }
    ServiceRecord context;
    context.db_path = db;
    context.state_path = dir.file("monitor_state.json");
    context.tunnel_removals.begin("replaced", "replaced", "Replaced", 1);
    const auto probed = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, result] : context.runtime.lock().value()->persisted.last_results) ids.push_back(id);
        return ids;
    };
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(run_monitor_cycle(context).has_value()); });
    EXPECT_EQ(probed(), std::vector<std::string>{"kept"});
    context.tunnel_removals.finish("replaced", ok());
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(run_monitor_cycle(context).has_value()); });
    EXPECT_EQ(probed(), (std::vector<std::string>{"kept", "replaced"}));
}

}  // namespace
}  // namespace castellavor
