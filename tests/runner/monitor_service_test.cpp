/*
 * Starts a real node in its own network namespace with three stored checks, one reachable, one
 * unreachable and one disabled, and verifies what monitoring leaves behind. The checks are written
 * to the database before the service starts, and the test then waits for the first snapshot row.
 * From there it compares the persisted state file, the snapshot's JSON columns and the stored
 * system sample.
 */
#include "model/check_result.hpp"
#include "model/persisted_state.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// One stored monitor, inserted the way the panel stores it.
std::string check_row(const std::string& id, const std::string& json, int created) {
    // The arguments are pasted into the SQL unescaped, so neither id nor json may contain a single
    // quote.
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url, "
           "group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES ('" + id + "', 'label " + id +
           "', 'icmp', 1, 1, '', '', 'rounded', '" + json + "', " + std::to_string(created) + ", 0);";
}

TEST(MonitorService, ServeProbesStoresStateSnapshotAndSample) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    // Clearing the table first keeps the exact counts below independent of whatever init() stored.
    node.sql("DELETE FROM checks;" +
             check_row("loopback", R"({"kind":"icmp","id":"loopback","target":"127.0.0.1","interval_secs":10})", 1) +
             check_row("unrouted", R"({"kind":"icmp","id":"unrouted","target":"10.20.30.40","timeout_ms":500})", 2) +
             check_row("disabled", R"({"kind":"icmp","id":"disabled","target":"127.0.0.1"})", 3) +
             "UPDATE checks SET enabled = 0 WHERE check_id = 'disabled';");
    node.start();

    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return !node.rows("SELECT id FROM snapshots;").empty(); }, std::chrono::seconds(30)))
        << node.service_output();

    const PersistedState state = load_persisted_state(node.state_path()).value();
    // Two results from three rows: the disabled check must leave no entry, not even one with an
    // unknown status.
    ASSERT_EQ(state.last_results.size(), 2u);
    EXPECT_EQ(state.last_results.at("loopback").status, CheckStatus::up);
    EXPECT_EQ(state.last_results.at("unrouted").status, CheckStatus::down);
    EXPECT_TRUE(state.last_results.at("unrouted").message.starts_with("ping failed: "))
        << state.last_results.at("unrouted").message;
    EXPECT_FALSE(state.last_results.contains("disabled"));

    // The service is still running and may add snapshots, so the oldest one is picked explicitly.
    const auto snapshot = node.rows("SELECT * FROM snapshots ORDER BY id LIMIT 1;").at(0);
    EXPECT_EQ(snapshot["overall_status"], "down");  // one of two down is half
    const auto results = parse_check_results_json(snapshot["results_json"].get<std::string>()).value();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, "loopback");
    EXPECT_EQ(results[1].id, "unrouted");
    EXPECT_TRUE(results[0].details.empty());
    const auto summary = nlohmann::json::parse(snapshot["summary_json"].get<std::string>());
    EXPECT_EQ(summary["total_checks"], 2);
    EXPECT_EQ(summary["up_checks"], 1);
    EXPECT_EQ(summary["down_checks"], 1);
    const auto samples = node.rows("SELECT payload_json FROM system_samples;");
    ASSERT_FALSE(samples.empty());
    // Both columns must hold identical text, not merely equal values.
    EXPECT_EQ(samples[0]["payload_json"], snapshot["system_json"]);
}

}  // namespace
}  // namespace castellavor
