// The notification section's three test buttons through the real service, against the fake Bot
// API and a SOCKS5 proxy in the node's namespace.
#include "monitor/telegram_fake_bot_api.hpp"
#include "web/panel_forms_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::PanelFormsService;

// Serves both as the configured token and as the text searched for in process argument lists, so
// it must be distinctive enough not to turn up there by chance.
constexpr std::string_view kButtonToken = "424242:BUTTON-SECRET-TOKEN";

class TelegramButtonsService : public PanelFormsService {
protected:
    // The fake is a member and so exists before this runs; its environment has to be handed over
    // at node start. A failed assertion here keeps the test body from running without a session.
    void SetUp() override {
        start_node(fake.environment());
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    // Returns the flash text from the redirect, which is how a button reports its result. The
    // rfind from position 0 is a prefix test: it also proves that return_to survived with its lang
    // parameter and that flash was joined with an ampersand.
    std::string press(const std::string& route) {
        const auto answer = post(route, {{"return_to", "/admin/notifications?lang=en"}}, session);
        EXPECT_EQ(answer.location.rfind(node.base_url() + "/admin/notifications?lang=en&flash=", 0), 0u)
            << answer.location;
        return flash_of(answer.location);
    }

    // Posts just the given fields. Settings saved by earlier calls stay in place, which the SOCKS5
    // test relies on when it adds a password later.
    void configure(std::vector<std::pair<std::string, std::string>> fields) {
        EXPECT_EQ(flash_of(post("/admin/settings", fields, session).location), "settings_saved");
    }

    testing::FakeBotApi fake{&ns};
    std::string session;
};

// The token is checked first, then the setting specific to the button. Every refusal happens
// before a request goes out, so the fake must have seen none.
TEST_F(TelegramButtonsService, EachButtonNeedsAToken) {
    for (const std::string route : {"/admin/notifications/test", "/admin/notifications/test-bot",
                                    "/admin/notifications/test-socks"})
        EXPECT_EQ(press(route), "telegram bot token is not configured") << route;
    configure({{"telegram_bot_token", std::string(kButtonToken)}});
    EXPECT_EQ(press("/admin/notifications/test"), "telegram admin numeric ids are not configured");
    EXPECT_EQ(press("/admin/notifications/test-socks"), "telegram socks5 host is not configured");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TelegramButtonsService, TestMessageReachesTheChatsThatExist) {
    // The ids are saved as 222 then 111, but sending goes in ascending order. The single queued
    // 400 is therefore used up by 111, while 222 gets the fake's default success, giving a partly
    // sent result that names 111.
    configure({{"telegram_bot_token", std::string(kButtonToken)}, {"telegram_admin_chat_id", "222\n111"}});
    const std::string not_found = R"({"ok":false,"description":"Bad Request: chat not found"})";
    fake.push_reply("sendMessage", 400, not_found);
    EXPECT_EQ(press("/admin/notifications/test"), "telegram_test_partly_sent:111: Bad Request: chat not found");
    const auto sent = fake.requests_to("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body["chat_id"], "111");
    EXPECT_EQ(sent[1].body["chat_id"], "222");
    EXPECT_EQ(sent[0].path, "/bot" + std::string(kButtonToken) + "/sendMessage");
    const std::string text = sent[1].body["text"];
    EXPECT_TRUE(text.starts_with("Castellavor test message\n\n")) << text;
    EXPECT_GT(text.size(), std::string("Castellavor test message\n\n").size()) << text;

    const auto [status, page] = get("/admin/notifications?lang=en&flash=telegram_test_sent", session);
    EXPECT_NE(page.find("Telegram test message sent."), std::string::npos) << status;

    // The queue is empty again, so both sends succeed. With two refusals queued next, nothing is
    // delivered and the flash names 222, the last chat tried.
    EXPECT_EQ(press("/admin/notifications/test"), "telegram_test_sent");
    fake.push_reply("sendMessage", 400, not_found);
    fake.push_reply("sendMessage", 400, not_found);
    EXPECT_EQ(press("/admin/notifications/test"), "telegram_test_not_delivered:222: Bad Request: chat not found");
}

TEST_F(TelegramButtonsService, BotTestKeepsTheTokenOutOfEveryArgumentList) {
    configure({{"telegram_bot_token", std::string(kButtonToken)}});
    // The held reply keeps the request in flight until release(), leaving time to find the curl
    // process in the process list.
    fake.push_held_reply("getMe", 200, R"({"ok":true,"result":{"id":1}})");
    // The press blocks until the reply arrives, so it needs its own thread. Without
    // std::launch::async the call could be deferred until get(), and no request would be running
    // during the wait.
    auto pressed = std::async(std::launch::async, [&] { return press("/admin/notifications/test-bot"); });
    bool saw_curl = false;
    testing::wait_until(
        [&] {
            for (const auto& [pid, line] : testing::running_processes()) {
                // Checked for every process, not just curl, so a wrapper that carried the token in
                // its arguments would fail too.
                EXPECT_EQ(line.find(kButtonToken), std::string::npos) << line;
                // With "--config -" curl reads its options from standard input, which keeps them
                // out of its arguments. The namespace check rules out a curl started elsewhere on
                // the machine.
                if (line.starts_with("curl ") && line.find("--config -") != std::string::npos &&
                    testing::inside_namespace(pid, ns))
                    saw_curl = true;
            }
            return saw_curl;
        },
        std::chrono::seconds(60));
    // Must come before pressed.get(), which would otherwise wait on a reply that is still held.
    fake.release();
    EXPECT_TRUE(saw_curl) << "the Bot API request was never seen in flight";
    EXPECT_EQ(pressed.get(), "telegram bot test succeeded");

    fake.push_reply("getMe", 401, R"({"ok":false,"description":"Unauthorized"})");
    EXPECT_EQ(press("/admin/notifications/test-bot"), "telegram_bot_test_failed:Unauthorized");
}

TEST_F(TelegramButtonsService, Socks5TestGoesThroughTheProxyWithCredentialsOnlyWhenBothAreSet) {
    testing::TempDir logs;
    const uint16_t proxy_port = testing::free_tcp_port();
    testing::BackgroundProcess proxy(
        "ip", ns.wrap(testing::kSystemPython, {testing::test_source_dir() + "/support/fake_proxy.py", "socks5",
                                               std::to_string(proxy_port), logs.file("proxy")}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", proxy_port, std::chrono::seconds(60), &ns)) << proxy.output();

    configure({{"telegram_bot_token", std::string(kButtonToken)}, {"telegram_socks5_host", "127.0.0.1"},
               {"telegram_socks5_port", std::to_string(proxy_port)}, {"telegram_socks5_username", "proxy-user"}});
    EXPECT_EQ(press("/admin/notifications/test-socks"), "telegram socks5 proxy test succeeded");
    // Parsing without exceptions turns bad input into a discarded value, so the assertion can
    // print the raw log. Parsing the whole file also requires that it holds one entry so far.
    const auto first = nlohmann::json::parse(testing::read_text_file(logs.file("proxy")), nullptr, false);
    ASSERT_TRUE(first.is_object()) << testing::read_text_file(logs.file("proxy"));
    EXPECT_FALSE(first.contains("username")) << first;

    configure({{"telegram_socks5_password", "Proxy-Pass-Secret"}});
    EXPECT_EQ(press("/admin/notifications/test-socks"), "telegram socks5 proxy test succeeded");
    const std::string log = testing::read_text_file(logs.file("proxy"));
    // The second press adds its own line, so the text after the first newline is the entry to
    // check.
    const auto second = nlohmann::json::parse(log.substr(log.find('\n') + 1), nullptr, false);
    EXPECT_EQ(second.value("username", ""), "proxy-user") << log;
    EXPECT_EQ(second.value("password", ""), "Proxy-Pass-Secret") << log;
    // Both presses arrived at the fake, so the proxy passed them on and did not merely accept
    // them.
    EXPECT_EQ(fake.requests_to("getMe").size(), 2u);

    proxy.stop();
    // Only the start is compared, since the exit code and wording after it come from curl.
    const std::string failed = press("/admin/notifications/test-socks");
    EXPECT_TRUE(failed.starts_with("telegram_socks_test_failed:curl: (")) << failed;
}

}  // namespace
}  // namespace castellavor
