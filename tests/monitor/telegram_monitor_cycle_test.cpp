// The Telegram turn inside real monitor cycles: a real database, a real ping check and the
// fake Bot API answering badly.

#include "storage/service_record.hpp"
#include "monitor/monitor_cycle.hpp"
#include "monitor/telegram_fake_bot_api.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::BotApiEnvironment;
using testing::FakeBotApi;
using testing::TempDir;

using Messages = std::vector<std::pair<std::string, std::string>>;

// Drives run_monitor_cycle() directly, so a test decides when a cycle happens and what the fake
// answers in it. Members are destroyed in reverse order: the context goes before the directory
// that holds its files, and fake_ outlives environment_, which is built from it.
class TelegramMonitorCycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_schema(db_path()).has_value());
        AppSettings settings = load_settings(db_path()).value();
        settings.public_title = "Node";
        settings.telegram_bot_token = "555111:monitor-cycle-token";
        // Two chats, so one alert makes two sendMessage requests and uses up two queued replies.
        settings.telegram_admin_chat_id = "12345\n-1001234567890";
        // With this threshold two failing cycles stay silent and the third one alerts.
        settings.telegram_failure_threshold = 3;
        ASSERT_TRUE(save_settings(db_path(), settings).has_value());
        // An IPv6 target pinged over IPv4 fails at once, without touching any network.
        StoredCheck row;
        row.check_id = "gw";
        row.label = "Gateway";
        row.kind = "icmp";
        row.enabled = true;
        row.check_json = R"({"kind":"icmp","id":"gw","target":"::1","ip_version":"ipv4","interval_secs":10})";
        ASSERT_TRUE(upsert_check(db_path(), row).has_value());
        context_ = std::make_unique<ServiceRecord>();
        context_->db_path = db_path();
        context_->state_path = state_path();
    }

    std::string db_path() const { return dir_.file("node.db"); }
    std::string state_path() const { return dir_.file("monitor_state.json"); }

    // A cycle in a later second than the last one, with the check due again.
    Result<uint64_t> next_cycle() {
        const uint64_t last = unix_now();
        while (unix_now() == last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Without this the check would first have to wait out its 10 second interval. The lock is
        // a temporary that ends with the statement, so it is not held when run_monitor_cycle()
        // starts.
        context_->runtime.lock().value()->persisted.last_check_run_unix.clear();
        return run_monitor_cycle(*context_);
    }

    // Returns just the messages recorded since the previous call, with taken_ as the cursor into
    // the fake's growing list. A missing field comes back as an empty string.
    Messages take_messages() {
        Messages messages;
        const auto sent = fake_.requests_to("sendMessage");
        for (std::size_t i = taken_; i < sent.size(); ++i)
            messages.emplace_back(sent[i].body.value("chat_id", ""), sent[i].body.value("text", ""));
        taken_ = sent.size();
        return messages;
    }

    FakeBotApi fake_;
    BotApiEnvironment environment_{fake_};
    TempDir dir_;
    std::unique_ptr<ServiceRecord> context_;
    std::size_t taken_ = 0;
};

TEST_F(TelegramMonitorCycle, FailingBotApiIsPrintedAndTheMonitorKeepsCycling) {
    ASSERT_TRUE(next_cycle().has_value());
    ASSERT_TRUE(next_cycle().has_value());
    // Queued only now, so the alerts of the third cycle get these replies. The first is valid JSON
    // whose description is printed; the second is HTML, which fails at the parsing step instead.
    fake_.push_reply("sendMessage", 429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3"})");
    fake_.push_reply("sendMessage", 502, "<html><h1>502 Bad Gateway</h1></html>");
    fake_.push_close("getUpdates");

    ::testing::internal::CaptureStderr();
    const auto third = next_cycle();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third.has_value()) << third.error();
    // Both sends and the poll failed, yet the cycle succeeds and returns 10, equal to the check's
    // interval_secs.
    EXPECT_EQ(*third, 10u);
    EXPECT_NE(printed.find("telegram alert send error: Too Many Requests: retry after 3\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("telegram alert send error: failed to parse telegram api response: "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("telegram bot update error: curl: (52) Empty reply from server\n"), std::string::npos)
        << printed;

    // The next cycle goes on as usual: it polls again and does not resend the lost alert.
    const json status_request = {{"update_id", 3}, {"message", {{"chat", {{"id", 12345}}}, {"text", "/status"}}}};
    fake_.push_updates(json::array({status_request}));
    ASSERT_TRUE(next_cycle().has_value());
    const auto messages = take_messages();
    // Nothing was taken earlier, so this counts all four cycles: two alert attempts, recorded
    // although they were answered with errors, and one reply to /status. Resending the alert would
    // raise the count.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].first, "12345");
    EXPECT_TRUE(messages[2].second.starts_with("Node status\nOverall: Major outage\nAvailability: 0.0%\n"))
        << messages[2].second;
    // The handled update had id 3, so the offset saved in the state file is 3 + 1.
    EXPECT_EQ(load_persisted_state(state_path()).value().telegram_update_offset, 4);
}

}  // namespace
}  // namespace castellavor
