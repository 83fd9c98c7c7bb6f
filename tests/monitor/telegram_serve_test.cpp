// The real `serve` process alerting through the fake Bot API, stopped and started again in the
// middle of a failure run: the counters live in the state file, so the alert is sent exactly once.
// The service, the fake and the pinged address are in a network namespace of the test's own.

#include "model/persisted_state.hpp"
#include "monitor/telegram_fake_bot_api.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::FakeBotApi;
using testing::TempDir;

constexpr const char* kServeToken = "424242:serve-SECRET-token";
using Messages = std::vector<std::pair<std::string, std::string>>;

class TelegramServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_schema(db_path()).has_value());
        AppSettings settings = load_settings(db_path()).value();
        settings.public_title = "Node";
        settings.telegram_bot_token = kServeToken;
        settings.telegram_admin_chat_id = "12345, -1001234567890";
        settings.telegram_failure_threshold = 3;
        ASSERT_TRUE(save_settings(db_path(), settings).has_value());
        // An IPv6 target pinged over IPv4 fails at once, without touching any network.
        set_gateway_target("::1");
    }

    std::string db_path() const { return dir_.file("node.db"); }
    std::string state_path() const { return dir_.file("data/monitor_state.json"); }

    void set_gateway_target(const std::string& target) {
        StoredCheck row;
        row.check_id = "gw";
        row.label = "Gateway";
        row.kind = "icmp";
        row.enabled = true;
        row.created_at_unix = 1;
        row.check_json = R"({"kind":"icmp","id":"gw","target":")" + target +
                         R"(","ip_version":"ipv4","timeout_ms":1000,"interval_secs":10})";
        ASSERT_TRUE(upsert_check(db_path(), row).has_value());
    }

    // In a namespace of its own: start-up puts the network controls in place.
    void start_serve() {
        serve_ = std::make_unique<BackgroundProcess>(
            "ip",
            ns_.wrap(testing::node_binary(),
                     {"serve", "--db", db_path(), "--data-dir", dir_.file("data"), "--listen",
                      "127.0.0.1:" + std::to_string(testing::free_tcp_port())}),
            fake_.environment());
    }

    // Stops the service and, as if its next cycle were due, forgets when the check last ran; the
    // next start then probes at once (in a later second, so the result counts as new).
    void restart_with_check_due() {
        serve_->stop();
        PersistedState state = load_persisted_state(state_path()).value();
        state.last_check_run_unix.clear();
        ASSERT_TRUE(save_persisted_state(state_path(), state).has_value());
        const uint64_t last_observed = state.last_results.at("gw").observed_at_unix;
        while (unix_now() <= last_observed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        start_serve();
    }

    std::optional<FailureCounterState> counter() const {
        auto state = load_persisted_state(state_path());
        if (!state || !state->failure_counters.contains("gw")) return std::nullopt;
        return state->failure_counters.at("gw");
    }

    // Waits for the condition while checking that neither the token, an alert's text nor a chat id
    // is in any process's arguments. A held alert answer is let go once the processes were read
    // while the alert's curl waited for it.
    bool wait_watching_arguments(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The held alert reached the fake: its curl still waits for the answer.
            const bool alert_held = !saw_alert_in_flight_ && !fake_.requests_to("sendMessage").empty();
            for (const auto& [pid, line] : testing::running_processes()) {
                for (const char* secret : {kServeToken, "Castellavor alert", "-1001234567890"})
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
                if (alert_held && line.starts_with("curl ") && line.find("--config -") != std::string::npos &&
                    testing::inside_namespace(pid, ns_))
                    saw_alert_in_flight_ = true;
            }
            if (saw_alert_in_flight_) fake_.release();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    bool counter_reaches(std::uint32_t failures, bool notified) {
        return wait_watching_arguments(
            [&] {
                const auto now = counter();
                return now && now->consecutive_failures == failures && now->notified == notified;
            },
            std::chrono::seconds(60));
    }

    Messages messages() const {
        Messages sent;
        for (const auto& request : fake_.requests_to("sendMessage"))
            sent.emplace_back(request.body.value("chat_id", ""), request.body.value("text", ""));
        return sent;
    }

    testing::NetworkNamespace ns_;
    FakeBotApi fake_{&ns_};
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> serve_;
    bool saw_alert_in_flight_ = false;
};

TEST_F(TelegramServe, AlertSurvivesRestartsWithoutRepeatAndRecoveryFollows) {
    start_serve();
    ASSERT_TRUE(counter_reaches(1, false)) << serve_->output();
    restart_with_check_due();
    ASSERT_TRUE(counter_reaches(2, false)) << serve_->output();
    EXPECT_TRUE(messages().empty());

    // The third failure comes from the service's own next cycle, ten seconds on.
    fake_.push_held_reply("sendMessage", 200, R"({"ok":true,"result":{}})");
    ASSERT_TRUE(wait_watching_arguments([&] { return messages().size() >= 2; }, std::chrono::seconds(60)))
        << serve_->output();
    EXPECT_TRUE(saw_alert_in_flight_) << "the alert's curl process was never seen in flight";
    const CheckResult failed = load_persisted_state(state_path()).value().last_results.at("gw");
    const std::string alert = "Castellavor alert\n\nMonitor: Gateway\nStatus: DOWN\nConsecutive failures: 3\nMessage: " +
                              failed.message + "\nEndpoint: ::1\nObserved: " + std::to_string(failed.observed_at_unix);
    EXPECT_EQ(messages(), (Messages{{"-1001234567890", alert}, {"12345", alert}}));
    ASSERT_TRUE(counter_reaches(3, true));

    const std::size_t polls_before = fake_.requests_to("getUpdates").size();
    restart_with_check_due();
    ASSERT_TRUE(counter_reaches(4, true)) << serve_->output();
    // The poll comes after the notices of the same cycle, so by then any notice would be there.
    ASSERT_TRUE(wait_watching_arguments([&] { return fake_.requests_to("getUpdates").size() > polls_before; },
                                        std::chrono::seconds(60)));
    EXPECT_EQ(messages().size(), 2u) << "a failure after the alert, in a new process, sends nothing";

    serve_->stop();
    // On a busy machine the service's own next cycle may have failed once more before the stop.
    const std::uint32_t failures = counter().value().consecutive_failures;
    EXPECT_GE(failures, 4u);
    set_gateway_target("127.0.0.1");
    restart_with_check_due();
    ASSERT_TRUE(wait_watching_arguments([&] { return messages().size() >= 4; }, std::chrono::seconds(60)))
        << serve_->output();
    const CheckResult recovered = load_persisted_state(state_path()).value().last_results.at("gw");
    ASSERT_TRUE(recovered.latency_ms.has_value()) << recovered.message;
    const std::string recovery = "Castellavor recovery\n\nMonitor: Gateway\nRecovered after " +
                                 std::to_string(failures) + " failed checks\nLatency: " +
                                 std::to_string(*recovered.latency_ms) + " ms\nObserved: " +
                                 std::to_string(recovered.observed_at_unix);
    const Messages all = messages();
    EXPECT_EQ((Messages{all.begin() + 2, all.end()}), (Messages{{"-1001234567890", recovery}, {"12345", recovery}}));
    EXPECT_EQ(serve_->output().find(kServeToken), std::string::npos);
}

}  // namespace
}  // namespace castellavor
