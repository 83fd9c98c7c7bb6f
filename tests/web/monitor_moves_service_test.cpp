// Monitors renamed, swapped and deleted while the cycle's probes run, against the real binary:
// one monitor's probe is held by a dropped port, and while it waits two monitors swap their IDs
// through a temporary one, a third is deleted and a fourth is renamed onto the deleted one's ID.
// The snapshot the cycle then stores, and the state it keeps, have every point under its own
// monitor: each swapped monitor's under its new ID, the deleted one's dropped, one point for the
// ID the rename took.
#include "panel_forms_service.hpp"

#include "model/check_result.hpp"
#include "model/persisted_state.hpp"
#include "support/text_checks.hpp"

#include <chrono>
#include <map>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string tcp_monitor(const std::string& id, uint16_t port, int timeout_ms) {
    const std::string json = R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":)" +
                             std::to_string(port) + R"(,"interval_secs":10,"timeout_ms":)" +
                             std::to_string(timeout_ms) + "}";
    return "('" + id + "', 'Label " + id + "', 'tcp', 1, 1, '" + json + "', 1, 1)";
}

class MonitorMovesService : public testing::PanelFormsService {
protected:
    std::string save(const Fields& fields) {
        const testing::PostAnswer answer = post("/admin/checks/save", fields, session);
        EXPECT_EQ(answer.status, 302) << answer.body;
        return flash_of(answer.location);
    }

    // A script's rename of a TCP monitor on 127.0.0.1: it names only its ID, label, kind and target.
    std::string rename(const std::string& from, const std::string& to) {
        return save({{"label", "Label " + to}, {"kind", "tcp"}, {"target", "127.0.0.1"}, {"check_id", to},
                     {"original_check_id", from}});
    }

    std::size_t snapshots() { return node.rows("SELECT id FROM snapshots;").size(); }

    // Whether the held monitor's connection attempt is under way.
    bool held_probe_waiting() {
        const ProcessOutcome listed =
            ns.run("ss", {"-Htn", "state", "syn-sent", "( dport = :" + std::to_string(dropped) + " )"});
        return listed.succeeded() && testing::contains(listed.stdout_bytes, ":" + std::to_string(dropped));
    }

    uint16_t dropped = testing::free_tcp_port();
    uint16_t closed = testing::free_tcp_port();
    std::string session;
};

TEST_F(MonitorMovesService, ASwapAndARenameOntoADeletedIdDuringTheProbesKeepEachPointWithItsMonitor) {
    const nlohmann::json summary = node.init();
    // alpha answers at once, beta is held for 25 s by its dropped port, gamma pings, delta is
    // refused at once: each point tells whose it is.
    node.sql("DELETE FROM checks;\nINSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, "
             "created_at_unix, updated_at_unix) VALUES " +
             tcp_monitor("alpha", node.port(), 2000) + ", " + tcp_monitor("beta", dropped, 25000) + ", " +
             R"(('gamma', 'Label gamma', 'icmp', 1, 1, '{"kind":"icmp","id":"gamma","target":"127.0.0.1","interval_secs":10}', 1, 1), )" +
             tcp_monitor("delta", closed, 2000) + ";");
    ASSERT_TRUE(ns.run("iptables", {"-A", "INPUT", "-p", "tcp", "--dport", std::to_string(dropped), "-j", "DROP"})
                    .succeeded());
    auto env = service_environment();
    env.emplace_back("CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS", "300");
    node.start(std::move(env));
    session = sign_in(summary["username"], summary["password"]);
    ASSERT_FALSE(session.empty());

    // The first cycle's probes run: beta's connection waits on the dropped port.
    ASSERT_TRUE(testing::wait_until([&] { return held_probe_waiting(); }, 2min, 100ms))
        << "beta's probe never started\n" << node.service_output();
    ASSERT_EQ(snapshots(), 0u);
    EXPECT_EQ(rename("alpha", "swap-tmp"), "check_saved");
    EXPECT_EQ(rename("beta", "alpha"), "check_saved");
    EXPECT_EQ(rename("swap-tmp", "beta"), "check_saved");
    EXPECT_EQ(flash_of(post("/admin/checks/delete", {{"check_id", "gamma"}}, session).location), "check_deleted");
    EXPECT_EQ(rename("delta", "gamma"), "check_saved");
    ASSERT_EQ(snapshots(), 0u) << "the moves must land while the probes run";

    ASSERT_TRUE(testing::wait_until([&] { return snapshots() > 0; }, 3min, 200ms))
        << "no snapshot was stored\n" << node.service_output();
    const nlohmann::json snapshot = node.rows("SELECT results_json, summary_json FROM snapshots ORDER BY id LIMIT 1;")[0];
    const auto results = parse_check_results_json(snapshot["results_json"].get<std::string>()).value();
    std::map<std::string, std::vector<const CheckResult*>> by_id;
    for (const CheckResult& result : results) by_id[result.id].push_back(&result);
    ASSERT_EQ(by_id.size(), 3u) << snapshot["results_json"];
    for (const std::string id : {"alpha", "beta", "gamma"}) ASSERT_EQ(by_id[id].size(), 1u) << id;
    // alpha is the held monitor now, beta the one that answered, gamma the refused one.
    const std::string port = std::to_string(node.port());
    EXPECT_EQ(by_id["alpha"][0]->status, CheckStatus::down);
    EXPECT_EQ(by_id["alpha"][0]->endpoint, "127.0.0.1:" + std::to_string(dropped));
    EXPECT_EQ(by_id["beta"][0]->status, CheckStatus::up);
    EXPECT_EQ(by_id["beta"][0]->endpoint, "127.0.0.1:" + port);
    EXPECT_EQ(by_id["gamma"][0]->kind, "tcp");
    EXPECT_EQ(by_id["gamma"][0]->endpoint, "127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(nlohmann::json::parse(snapshot["summary_json"].get<std::string>())["total_checks"], 3);

    // The state the next cycles go on from: each monitor's last result under its own ID.
    const PersistedState state = load_persisted_state(node.state_path()).value();
    ASSERT_EQ(state.last_results.size(), 3u);
    EXPECT_EQ(state.last_results.at("alpha").endpoint, "127.0.0.1:" + std::to_string(dropped));
    EXPECT_EQ(state.last_results.at("beta").endpoint, "127.0.0.1:" + port);
    EXPECT_EQ(state.last_results.at("gamma").endpoint, "127.0.0.1:" + std::to_string(closed));

    // And the history the pages read: alpha's point is the held monitor's.
    nlohmann::json history;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto [status, body] = get("/admin/monitors/history.json?check_id=alpha", session);
            history = nlohmann::json::parse(body, nullptr, false);
            return status == 200;
        },
        2min, 250ms))
        << history.dump();
    ASSERT_FALSE(history["points"].empty()) << history.dump();
    for (const nlohmann::json& point : history["points"])
        EXPECT_EQ(point["endpoint"], "127.0.0.1:" + std::to_string(dropped)) << history.dump();
}

}  // namespace
}  // namespace castellavor
