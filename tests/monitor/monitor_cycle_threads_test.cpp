// Only due checks get a thread of their own: a cycle whose checks are all not due starts none
// for them and stores their last results as they were.
#include "storage/service_record.hpp"
#include "monitor/monitor_cycle.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
}  // namespace castellavor
