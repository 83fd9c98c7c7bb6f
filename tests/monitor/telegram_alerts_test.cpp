#include "monitor/telegram_alerts.hpp"
#include "monitor/telegram_fake_bot_api.hpp"
#include "monitor/telegram_texts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::BotApiEnvironment;
using testing::FakeBotApi;
using testing::TempDir;

constexpr const char* kAlertsToken = "987654:cycle-SECRET-token";

CheckResult result_of(std::string id, CheckStatus status, std::uint64_t observed, std::string message = "refused",
                      std::optional<std::uint64_t> latency_ms = std::nullopt) {
    CheckResult result;
    result.id = std::move(id);
    result.kind = "tcp";
    result.status = status;
    result.message = std::move(message);
    result.observed_at_unix = observed;
    result.latency_ms = latency_ms;
    result.endpoint = "192.0.2.7:443";
    return result;
}

SnapshotSummary summary_of(const std::vector<CheckResult>& results) {
    SnapshotSummary summary{1700009999, results.size(), 0, 0, 0};
    for (const auto& r : results)
        ++(r.status == CheckStatus::up ? summary.up_checks
                                       : r.status == CheckStatus::down ? summary.down_checks : summary.degraded_checks);
    return summary;
}

// One step of a counter table: the result's status and observation time, the notice it gives.
struct Step {
    CheckStatus status;
    std::uint64_t observed;
    std::optional<std::pair<FailureNoticeKind, std::uint32_t>> notice;
};

constexpr auto D = CheckStatus::down;
constexpr auto G = CheckStatus::degraded;
constexpr auto U = CheckStatus::up;
constexpr auto Alert = FailureNoticeKind::alert;
constexpr auto Recovery = FailureNoticeKind::recovery;

TEST(TelegramCounters, StateMachine) {
    struct Case {
        std::string name;
        std::uint32_t threshold_setting;
        std::vector<Step> steps;
        FailureCounterState final_counter;
    };
    const std::vector<Case> cases = {
        {"three failures alert once, then recover",
         3,
         {{D, 1, {}}, {D, 2, {}}, {D, 3, {{Alert, 3}}}, {D, 4, {}}, {U, 5, {{Recovery, 4}}}},
         {0, false, U, 5}},
        {"threshold 0 behaves as 1", 0, {{D, 1, {{Alert, 1}}}, {D, 2, {}}, {U, 3, {{Recovery, 2}}}}, {0, false, U, 3}},
        {"down, up, down restarts the count", 3, {{D, 1, {}}, {U, 2, {}}, {D, 3, {}}}, {1, false, D, 3}},
        {"degraded counts as a failure", 2, {{G, 1, {}}, {D, 2, {{Alert, 2}}}, {G, 3, {}}}, {3, true, G, 3}},
        {"a reused result does not move the counter", 3, {{D, 7, {}}, {D, 7, {}}, {D, 7, {}}, {D, 8, {}}}, {2, false, D, 8}},
        {"up while clear stays clear", 1, {{U, 1, {}}, {U, 2, {}}}, {0, false, U, 2}},
    };
    for (const auto& c : cases) {
        std::map<std::string, FailureCounterState> counters;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const auto notices = update_failure_counters(counters, {result_of("web", step.status, step.observed)},
                                                         effective_failure_threshold(c.threshold_setting));
            ASSERT_EQ(notices.size(), step.notice ? 1u : 0u) << c.name << " step " << i;
            if (step.notice) {
                EXPECT_EQ(notices[0].kind, step.notice->first) << c.name << " step " << i;
                EXPECT_EQ(notices[0].failures, step.notice->second) << c.name << " step " << i;
                EXPECT_EQ(notices[0].result.observed_at_unix, step.observed) << c.name;
            }
        }
        EXPECT_EQ(counters.at("web"), c.final_counter) << c.name;
    }
}

TEST(TelegramCounters, EdgesOfTheCount) {
    std::map<std::string, FailureCounterState> counters;
    counters["max"] = {std::numeric_limits<std::uint32_t>::max(), true, D, 1};
    counters["after-up"] = {5, false, U, 1};
    counters["raised"] = {3, true, D, 1};
    counters["gone"] = {2, false, D, 1};
    const auto notices = update_failure_counters(
        counters, {result_of("max", D, 2), result_of("after-up", D, 2), result_of("raised", U, 2)}, 5);
    EXPECT_TRUE(notices.empty()) << "raising the threshold above an alerted count suppresses its recovery";
    EXPECT_EQ(counters.at("max").consecutive_failures, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(counters.at("after-up").consecutive_failures, 1u);
    EXPECT_EQ(counters.at("raised"), (FailureCounterState{0, false, U, 2}));
    EXPECT_FALSE(counters.contains("gone"));

    update_failure_counters(counters, {}, 3);
    EXPECT_TRUE(counters.empty());
}

TEST(TelegramCounters, NoticesFollowResultOrder) {
    std::map<std::string, FailureCounterState> counters;
    counters["b"] = {1, true, D, 1};
    const auto notices =
        update_failure_counters(counters, {result_of("c", D, 2), result_of("b", U, 2), result_of("a", G, 2)}, 1);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].result.id, "c");
    EXPECT_EQ(notices[1].result.id, "b");
    EXPECT_EQ(notices[1].kind, Recovery);
    EXPECT_EQ(notices[2].result.id, "a");
    EXPECT_EQ(build_failure_notice_text(notices[2], {{"a", "Alpha"}}), build_alert_text("Alpha", notices[2].result, 1));
}

struct TestRuntime {
    PersistedState persisted;
};

class TelegramCycle : public ::testing::Test {
protected:
    TelegramCycle() {
        settings_ = default_settings();
        settings_.public_title = "Node";
        settings_.telegram_bot_token = kAlertsToken;
        settings_.telegram_admin_chat_id = "+0012345, -1001234567890 junk";
        settings_.telegram_failure_threshold = 3;
    }

    Status cycle(const std::vector<CheckResult>& results, const CheckLabelMap& labels = {{"web", "Web site"}}) {
        const PersistedStateLocker locker = lock_persisted_in(runtime_);
        const PersistedStateLocker counting = [&](const PersistedStateWork& work) {
            ++lock_count_;
            return locker(work);
        };
        return run_telegram_cycle(counting, state_path(), settings_, summary_of(results), results, labels);
    }

    std::string state_path() const { return dir_.file("monitor_state.json"); }
    PersistedState saved_state() const { return load_persisted_state(state_path()).value(); }

    // The texts sent since the last call, each with its chat id.
    std::vector<std::pair<std::string, std::string>> take_messages() {
        std::vector<std::pair<std::string, std::string>> messages;
        const auto sent = fake_.requests_to("sendMessage");
        for (std::size_t i = messages_taken_; i < sent.size(); ++i)
            messages.emplace_back(sent[i].body.value("chat_id", ""), sent[i].body.value("text", ""));
        messages_taken_ = sent.size();
        return messages;
    }

    FakeBotApi fake_;
    BotApiEnvironment environment_{fake_};
    TempDir dir_;
    Guarded<TestRuntime> runtime_{"failed to lock runtime state"};
    AppSettings settings_;
    int lock_count_ = 0;
    std::size_t messages_taken_ = 0;
};

TEST_F(TelegramCycle, ThreeFailuresSendOneAlertToEveryAdministratorThenARecovery) {
    const std::string alert =
        "Castellavor alert\n\nMonitor: Web site\nStatus: DOWN\nConsecutive failures: 3\nMessage: refused\n"
        "Endpoint: 192.0.2.7:443\nObserved: 1700000003";
    const std::string recovery =
        "Castellavor recovery\n\nMonitor: Web site\nRecovered after 4 failed checks\nLatency: 12 ms\n"
        "Observed: 1700000005";
    using Messages = std::vector<std::pair<std::string, std::string>>;

    for (std::uint64_t at : {1700000001u, 1700000002u}) {
        ASSERT_TRUE(cycle({result_of("web", D, at)}).has_value());
        EXPECT_TRUE(take_messages().empty());
    }
    EXPECT_EQ(saved_state().failure_counters.at("web"), (FailureCounterState{2, false, D, 1700000002}));

    ASSERT_TRUE(cycle({result_of("web", D, 1700000003)}).has_value());
    EXPECT_EQ(take_messages(), (Messages{{"-1001234567890", alert}, {"12345", alert}}));
    EXPECT_EQ(saved_state().failure_counters.at("web"), (FailureCounterState{3, true, D, 1700000003}));

    ASSERT_TRUE(cycle({result_of("web", D, 1700000004)}).has_value());
    EXPECT_TRUE(take_messages().empty());

    ASSERT_TRUE(cycle({result_of("web", U, 1700000005, "ok", 12)}).has_value());
    EXPECT_EQ(take_messages(), (Messages{{"-1001234567890", recovery}, {"12345", recovery}}));
    EXPECT_EQ(saved_state().failure_counters.at("web"), (FailureCounterState{0, false, U, 1700000005}));

    // Every cycle polled once from the stored offset, with the token only in the path.
    const auto polls = fake_.requests_to("getUpdates");
    ASSERT_EQ(polls.size(), 5u);
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.raw_body, R"({"allowed_updates":["message"],"offset":0,"timeout":0})");
        EXPECT_EQ(poll.path, "/bot" + std::string(kAlertsToken) + "/getUpdates");
    }
}

TEST_F(TelegramCycle, NothingHappensWithoutTokenOrAdministrators) {
    for (const auto& [token, admins] : std::vector<std::pair<std::string, std::string>>{
             {" \t", "12345"}, {kAlertsToken, ""}, {kAlertsToken, "abc, +, 99999999999999999999"}}) {
        settings_.telegram_bot_token = token;
        settings_.telegram_admin_chat_id = admins;
        settings_.telegram_failure_threshold = 1;
        EXPECT_TRUE(cycle({result_of("web", D, 1)}).has_value());
    }
    EXPECT_EQ(lock_count_, 0);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(TelegramCycle, AdministratorCommandsAreAnsweredAndTheOffsetSaved) {
    const auto update = [](std::int64_t id, const json& chat, const json& text) {
        return json{{"update_id", id}, {"message", {{"chat", {{"id", chat}}}, {"text", text}}}};
    };
    fake_.push_updates({update(40, 12345, "/Status@castellavor_bot extra words"), update(40, 12345, "/start"),
                        update(41, -1001234567890, "hello"), update(41, 12345, "  \n "),
                        update(41, 555, "/status")});
    const std::vector<CheckResult> results = {result_of("web", D, 5), result_of("db", U, 5, "ok", 3)};
    const CheckLabelMap labels = {{"web", "Web site"}};
    ASSERT_TRUE(cycle(results, labels).has_value());

    const auto summary = summary_of(results);
    const std::string status_text = build_status_summary_text(settings_, summary, results, labels);
    EXPECT_EQ(status_text,
              "Node status\nOverall: Major outage\nAvailability: 50.0%\nTotal: 2 | Up: 1 | Degraded: 0 | Down: 1\n"
              "Updated: 1700009999\nAffected monitors:\n- Web site [DOWN]: refused");
    using Messages = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(take_messages(),
              (Messages{{"12345", status_text},
                        {"12345", build_monitor_overview_text(settings_, summary, results, labels)},
                        {"-1001234567890", "Unknown command.\n\nCastellavor bot commands:\n/start\n/status\n/summary\n/help"}}));
    EXPECT_EQ(lock_count_, 2);
    EXPECT_EQ(saved_state().telegram_update_offset, 42);

    // No updates: the offset stays and the state is not saved a second time.
    ASSERT_TRUE(cycle(results, labels).has_value());
    EXPECT_EQ(lock_count_, 3);
    const auto polls = fake_.requests_to("getUpdates");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].body["offset"], 42);

    // Updates only from outside chats still move the offset.
    fake_.push_updates(json::array({update(77, 555, "/status")}));
    ASSERT_TRUE(cycle(results, labels).has_value());
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(saved_state().telegram_update_offset, 78);
}

TEST_F(TelegramCycle, ApiFailuresArePrintedAndTheCycleSucceeds) {
    settings_.telegram_failure_threshold = 1;
    fake_.push_reply("sendMessage", 429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7"})");
    fake_.push_reply("sendMessage", 502, "<html>502 Bad Gateway</html>");
    fake_.push_close("getUpdates");
    runtime_.lock().value()->persisted.telegram_update_offset = 9;

    ::testing::internal::CaptureStderr();
    const auto outcome = cycle({result_of("web", D, 1)});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();

    EXPECT_NE(printed.find("telegram alert send error: Too Many Requests: retry after 7\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("telegram alert send error: failed to parse telegram api response: "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("telegram bot update error: curl: (52)"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kAlertsToken), std::string::npos);
    EXPECT_EQ(fake_.requests_to("sendMessage").size(), 2u);
    EXPECT_EQ(saved_state().telegram_update_offset, 9);
    EXPECT_TRUE(saved_state().failure_counters.at("web").notified) << "a notice is never sent again";

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(cycle({result_of("web", D, 2)}).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake_.requests_to("sendMessage").size(), 2u);
}

TEST_F(TelegramCycle, UnsavableCountersStillSendTheAlertAndReportTheError) {
    settings_.telegram_failure_threshold = 1;
    testing::write_text_file(dir_.file("not-a-directory"), "");
    const std::string unsavable = dir_.file("not-a-directory/monitor_state.json");
    const json help_update = {{"update_id", 5}, {"message", {{"chat", {{"id", 12345}}}, {"text", "/help"}}}};
    fake_.push_updates(json::array({help_update}));

    const auto outcome = run_telegram_cycle(lock_persisted_in(runtime_), unsavable, settings_,
                                            summary_of({result_of("web", D, 1)}), {result_of("web", D, 1)}, {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("failed to create parent directory ")) << outcome.error();
    const auto messages = take_messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0].second.starts_with("Castellavor alert\n"));
    EXPECT_TRUE(messages[1].second.starts_with("Castellavor alert\n"));
    EXPECT_EQ(messages[2], (std::pair<std::string, std::string>{"12345", telegram_help_text()}));

    // Memory keeps the counters and the offset, so the next cycle neither repeats nor re-answers.
    const auto again = run_telegram_cycle(lock_persisted_in(runtime_), unsavable, settings_,
                                          summary_of({result_of("web", D, 2)}), {result_of("web", D, 2)}, {});
    EXPECT_FALSE(again.has_value());
    EXPECT_TRUE(take_messages().empty());
    const auto polls = fake_.requests_to("getUpdates");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].body["offset"], 6);
    EXPECT_EQ(runtime_.lock().value()->persisted.telegram_update_offset, 6);
}

TEST_F(TelegramCycle, BrokenRuntimeLockIsReported) {
    try {
        auto access = runtime_.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cycle({result_of("web", D, 1)}).error(), "failed to lock runtime state");
    EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace castellavor
