// Every proxy account reaches its proxy as typed ("%41", "%25", ":" and "@" in the user name and
// the password), through the real service: the Telegram SOCKS5 account on the panel's test button
// and on the monitor cycle's alert and update poll, a proxy monitor's account on the cycle. All
// the while no account, test URL password, token, chat or message stands in any argument list or
// readable environment: each request is held at its server until the processes were read again.
#include "model/persisted_state.hpp"
#include "monitor/telegram_fake_bot_api.hpp"
#include "support/secret_watch.hpp"
#include "util/text_split.hpp"
#include "util/url_coding.hpp"
#include "web/panel_forms_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::BackgroundProcess;

// Fixed ports of the test's own namespace.
constexpr uint16_t kTelegramProxyPort = 1085;
// The two proxies listen on different ports and write to separate logs, so an account sent to the
// wrong proxy shows up as a mismatch in that proxy's own log.
constexpr uint16_t kMonitorProxyPort = 1086;
constexpr uint16_t kWebPort = 8088;

constexpr const char* kToken = "515151:ACCOUNT-SERVICE-TOKEN";
// The values show a wrong round of decoding: decoded once too often, this one would arrive as
// "tg:user@A-Q3", and the password below as "tg%pass:@A-Q4". The ":" and "@" catch code that
// splits an account at these characters. The differing endings, Q3 to Q8, tell which value a
// failure concerns.
constexpr const char* kTelegramUser = "tg:user@%41-Q3";
constexpr const char* kTelegramPassword = "tg%25pass:@%41-Q4";
constexpr const char* kMonitorUser = "mon:user@%41-Q5";
constexpr const char* kMonitorPassword = "mon%25pass:@%41-Q6";
constexpr const char* kUrlPassword = "url:pass@%41-Q7";
constexpr const char* kChat = "-100555666777888";
constexpr const char* kAlertLabel = "Alert Label Q8";

class ProxyAccountsService : public testing::PanelFormsService {
protected:
    // The proxies and the web server must listen before the service starts, or its first requests
    // could fail for want of a server. node.init() comes before the SQL because it yields the
    // login and the database whose checks are deleted, and the sign-in needs the running service.
    void SetUp() override {
        start_in_namespace({testing::test_source_dir() + "/support/fake_proxy.py", "socks5",
                            std::to_string(kTelegramProxyPort), logs.file("telegram-proxy")},
                           kTelegramProxyPort);
        start_in_namespace({testing::test_source_dir() + "/support/fake_proxy.py", "socks5",
                            std::to_string(kMonitorProxyPort), logs.file("monitor-proxy")},
                           kMonitorProxyPort);
        start_in_namespace({testing::test_source_dir() + "/proxy/lab_web_server.py", "127.0.0.1",
                            std::to_string(kWebPort), gates.path()},
                           kWebPort);
        const nlohmann::json summary = node.init();
        username = summary["username"];
        password = summary["password"];
        node.sql("DELETE FROM checks;");  // the monitors this test saves alone
        auto environment = service_environment();
        // Without these variables the service would not be pointed at the fake Bot API, whose
        // recorded requests the test waits for.
        for (const auto& variable : fake.environment()) environment.push_back(variable);
        node.start(std::move(environment));
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    // Runs one Python server inside the namespace and returns once its port accepts connections.
    // After 60 seconds without one it fails and prints what the server wrote.
    void start_in_namespace(const std::vector<std::string>& args, uint16_t port) {
        servers.push_back(std::make_unique<BackgroundProcess>("ip", ns.wrap(testing::kSystemPython, args)));
        ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns))
            << servers.back()->output();
    }

    // The accounts a proxy was offered, in order.
    std::vector<nlohmann::json> proxy_log(const std::string& name) const {
        // A proxy that was never contacted may have no log yet, which counts as an empty list, so
        // callers can poll this while waiting for the first entry.
        std::vector<nlohmann::json> entries;
        const std::string path = logs.file(name);
        if (!std::filesystem::exists(path)) return entries;
        // The text needs a name of its own because the lines are views into it and are read
        // throughout the loop.
        const std::string text = testing::read_text_file(path);
        for (std::string_view line : split_lines(text)) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_discarded()) entries.push_back(std::move(entry));  // not a line still being written
        }
        return entries;
    }

    // Posts a form in the signed-in session and returns the flash code from the redirect, such as
    // "check_saved", so one comparison shows whether the panel accepted the form.
    std::string saved(const std::string& route, const std::vector<std::pair<std::string, std::string>>& fields) {
        return flash_of(post(route, fields, session).location);
    }

    testing::FakeBotApi fake{&ns};
    testing::TempDir logs;
    testing::TempDir gates;
    // Declared after the directories, so the server objects are destroyed before the directories
    // that hold their logs and gate files.
    std::vector<std::unique_ptr<BackgroundProcess>> servers;
    std::string session;
};

TEST_F(ProxyAccountsService, EveryAccountArrivesAsTypedAndNoSecretIsOnACommandLine) {
    // The password has to be encoded here, since a raw ":" or "@" would blur where the account
    // ends and the host begins.
    const std::string url_userinfo = "tu:" + percent_encode(kUrlPassword) + "@";
    // Created before the first save so that the watch covers the settings form too. The URL
    // password is sought both raw and encoded, because the test URL carries the encoded form.
    testing::SecretPoller poller({}, {kToken, kTelegramUser, kTelegramPassword, kMonitorUser, kMonitorPassword,
                                      kUrlPassword, percent_encode(kUrlPassword), kChat, kAlertLabel});

    EXPECT_EQ(saved("/admin/settings", {{"telegram_bot_token", kToken},
                                        {"telegram_admin_chat_id", kChat},
                                        {"telegram_failure_threshold", "1"},
                                        {"telegram_socks5_host", "127.0.0.1"},
                                        {"telegram_socks5_port", std::to_string(kTelegramProxyPort)},
                                        {"telegram_socks5_username", kTelegramUser},
                                        {"telegram_socks5_password", kTelegramPassword}}),
              "settings_saved");

    // The panel's button: its request waits at the Bot API while the processes are read.
    fake.push_held_reply("getMe", 200, R"({"ok":true,"result":{"id":1}})");
    // The post returns only after the held reply is released, so it runs on another thread. Called
    // directly, it would block this thread before it reached release().
    auto pressed = std::async(std::launch::async, [&] {
        return flash_of(post("/admin/notifications/test-socks", {{"return_to", "/admin/notifications?lang=en"}}, session)
                            .location);
    });
    EXPECT_TRUE(testing::wait_until([&] { return !fake.requests_to("getMe").empty(); }, std::chrono::seconds(60)));
    // A round that began before the request arrived could have missed the processes serving it,
    // hence a whole round while the reply is still held.
    EXPECT_TRUE(poller.wait_for_a_whole_round());
    fake.release();
    EXPECT_EQ(pressed.get(), "telegram socks5 proxy test succeeded");

    // The cycle: the proxy monitor's request waits at the test URL's server, then the alert of the
    // monitor that fails waits at the Bot API.
    fake.push_held_reply("sendMessage", 200, R"({"ok":true,"result":{}})");
    // The last path part, "cycle", matches the gate file written further down, which lets this
    // request finish.
    const std::string test_url = "http://" + url_userinfo + "127.0.0.1:" + std::to_string(kWebPort) + "/gate/cycle";
    EXPECT_EQ(saved("/admin/checks/save", {{"label", "Proxy Watch"},
                                           {"kind", "v2ray"},
                                           {"check_id", "proxy-watch"},
                                           {"proxy_type", "socks5"},
                                           {"local_entry_type", "direct"},
                                           {"proxy_host", "127.0.0.1"},
                                           {"proxy_port", std::to_string(kMonitorProxyPort)},
                                           {"username", kMonitorUser},
                                           {"password", kMonitorPassword},
                                           {"test_url", test_url},
                                           {"interval_secs", "10"},
                                           {"timeout_ms", "120000"}}),  // held at the server meanwhile
              "check_saved");
    // The test starts no server on port 9, so this probe fails, and with the failure threshold of
    // 1 saved above the first failure is enough for an alert.
    EXPECT_EQ(saved("/admin/checks/save", {{"label", kAlertLabel},
                                           {"kind", "tcp"},
                                           {"check_id", "closed-port"},
                                           {"target", "127.0.0.1"},
                                           {"port", "9"},
                                           {"interval_secs", "10"}}),
              "check_saved");
    // An entry in the proxy's log shows that the monitor's request is under way while its gate is
    // still closed.
    EXPECT_TRUE(testing::wait_until([&] { return !proxy_log("monitor-proxy").empty(); }, std::chrono::seconds(120)))
        << node.service_output();
    EXPECT_TRUE(poller.wait_for_a_whole_round());
    testing::write_text_file(gates.file("cycle"), "open\n");
    EXPECT_TRUE(testing::wait_until([&] { return !fake.requests_to("sendMessage").empty(); }, std::chrono::seconds(120)))
        << node.service_output();
    EXPECT_TRUE(poller.wait_for_a_whole_round());
    fake.release();
    // After the release the service still has to store the result and poll for updates, so both
    // are awaited. The state may not be loadable yet, which counts as not ready.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            const auto state = load_persisted_state(node.state_path());
            return state && state->last_results.contains("proxy-watch") && !fake.requests_to("getUpdates").empty();
        },
        std::chrono::seconds(120)))
        << node.service_output();
    // Stopped before its hits are read, so the list covers the whole run and no longer changes.
    poller.stop();
    EXPECT_EQ(poller.hits(), std::vector<std::string>{}) << "a secret stood where another account could read it";

    const CheckResult watched = load_persisted_state(node.state_path()).value().last_results.at("proxy-watch");
    EXPECT_EQ(watched.status, CheckStatus::up) << watched.message;
    const auto alerts = fake.requests_to("sendMessage");
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts[0].body.value("chat_id", ""), kChat);
    EXPECT_NE(alerts[0].body.value("text", "").find(kAlertLabel), std::string::npos) << alerts[0].raw_body;

    // The button's request, the alert and the update poll: each through the proxy, with the account.
    const auto telegram = proxy_log("telegram-proxy");
    // The three are getMe, sendMessage and getUpdates. The bound is a minimum because the cycle
    // repeats every few seconds and may add more.
    EXPECT_GE(telegram.size(), 3u);
    for (const nlohmann::json& entry : telegram) {
        EXPECT_EQ(entry.value("username", ""), kTelegramUser) << entry;
        EXPECT_EQ(entry.value("password", ""), kTelegramPassword) << entry;
    }
    const auto monitor = proxy_log("monitor-proxy");
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(monitor.empty());
    for (const nlohmann::json& entry : monitor) {
        EXPECT_EQ(entry.value("username", ""), kMonitorUser) << entry;
        EXPECT_EQ(entry.value("password", ""), kMonitorPassword) << entry;
        // This is the destination the proxy was asked to reach, so 8088 from the test URL and not
        // the proxy's own 1086.
        EXPECT_EQ(entry.value("port", 0), kWebPort) << entry;
    }
}

}  // namespace
}  // namespace castellavor
