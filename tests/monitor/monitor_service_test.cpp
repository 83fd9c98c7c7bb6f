#include "model/check_result.hpp"
#include "model/persisted_state.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// One stored monitor, inserted the way the panel stores it.
std::string check_row(const std::string& id, const std::string& json, int created) {
    const std::string kind = json.substr(9, json.find('"', 9) - 9);
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url, "
           "group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES ('" + id + "', 'label " + id +
           "', '" + kind + "', 1, 1, '', '', 'rounded', '" + json + "', " + std::to_string(created) + ", 0);";
}

std::string tcp_check(const std::string& id, uint16_t port, int timeout_ms = 3000) {
    return R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"timeout_ms":)" + std::to_string(timeout_ms) + "}";
}

bool has_snapshot(const NodeInstance& node) { return !node.rows("SELECT id FROM snapshots;").empty(); }

TEST(MonitorService, ServeProbesStoresStateSnapshotAndSample) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    node.sql("DELETE FROM checks;" +
             check_row("loopback", R"({"kind":"icmp","id":"loopback","target":"127.0.0.1","interval_secs":10})", 1) +
             check_row("unrouted", R"({"kind":"icmp","id":"unrouted","target":"10.20.30.40","timeout_ms":500})", 2) +
             check_row("disabled", R"({"kind":"icmp","id":"disabled","target":"127.0.0.1"})", 3) +
             check_row("listening", tcp_check("listening", node.port()), 4) +
             check_row("closed", tcp_check("closed", testing::free_tcp_port()), 5) +
             "UPDATE checks SET enabled = 0 WHERE check_id = 'disabled';");
    node.start();

    ASSERT_TRUE(NodeInstance::wait_until([&] { return has_snapshot(node); }, std::chrono::seconds(60)))
        << node.service_output();

    const PersistedState state = load_persisted_state(node.state_path()).value();
    ASSERT_EQ(state.last_results.size(), 4u);
    EXPECT_EQ(state.last_results.at("listening").status, CheckStatus::up);
    EXPECT_EQ(state.last_results.at("closed").status, CheckStatus::down);
    EXPECT_EQ(state.last_results.at("loopback").status, CheckStatus::up);
    EXPECT_EQ(state.last_results.at("unrouted").status, CheckStatus::down);
    EXPECT_TRUE(state.last_results.at("unrouted").message.starts_with("ping failed: "))
        << state.last_results.at("unrouted").message;
    EXPECT_FALSE(state.last_results.contains("disabled"));

    const auto snapshot = node.rows("SELECT * FROM snapshots ORDER BY id LIMIT 1;").at(0);
    EXPECT_EQ(snapshot["overall_status"], "down");  // two of four down is half
    const auto results = parse_check_results_json(snapshot["results_json"].get<std::string>()).value();
    std::vector<std::string> order;
    for (const auto& result : results) order.push_back(result.id);
    EXPECT_EQ(order, (std::vector<std::string>{"loopback", "unrouted", "listening", "closed"}));
    EXPECT_TRUE(results[0].details.empty());
    const auto summary = nlohmann::json::parse(snapshot["summary_json"].get<std::string>());
    EXPECT_EQ(summary["total_checks"], 4);
    EXPECT_EQ(summary["up_checks"], 2);
    EXPECT_EQ(summary["down_checks"], 2);
    const auto samples = node.rows("SELECT payload_json FROM system_samples;");
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0]["payload_json"], snapshot["system_json"]);
}

TEST(MonitorService, ChecksProbeInParallel) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    const uint16_t dropped = testing::free_tcp_port();
    ASSERT_TRUE(ns.run("iptables", {"-A", "INPUT", "-p", "tcp", "--dport", std::to_string(dropped), "-j", "DROP"})
                    .succeeded());
    std::string rows = "DELETE FROM checks;";
    for (int i = 0; i < 50; ++i)
        rows += check_row("slow" + std::to_string(i), tcp_check("slow" + std::to_string(i), dropped, 2000), i);
    node.sql(rows);

    // Timed from the answering listener: start-up before it also puts the network controls in
    // place, some fifty firewall commands that have nothing to do with the probes.
    node.start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(NodeInstance::wait_until([&] { return has_snapshot(node); }, std::chrono::seconds(60)))
        << node.service_output();
    // Fifty 2-second time-outs one after another would take 100 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const auto summary = nlohmann::json::parse(node.rows("SELECT summary_json FROM snapshots;").at(0)["summary_json"]
                                                   .get<std::string>());
    EXPECT_EQ(summary["down_checks"], 50);
}

}  // namespace
}  // namespace castellavor
