/*
 * Tests the Telegram client from the outside in: first the pure steps (splitting admin chat ids,
 * building curl's arguments and configuration text, judging a reply), then whole calls that run a
 * real curl against a fake API on loopback. For the whole calls, a test queues an answer by API
 * method, sends through the client, and compares both the returned value or error text and what
 * the fake recorded. An answer must therefore be queued before the call it is meant for. The last
 * test puts a SOCKS5 proxy in between and watches running processes while a message is held in
 * flight.
 */
#include "monitor/telegram_client.hpp"
#include "monitor/telegram_fake_bot_api.hpp"
#include "support/secret_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::BotApiEnvironment;
using testing::FakeBotApi;
using testing::TempDir;

constexpr const char* kClientToken = "123456:AAE-secret_TOKEN-value";

// The token is wrapped in blanks and a newline on purpose: each expected URL holds the bare token,
// so a client that stopped trimming it would fail here. The port 1080 is what the proxy lines
// below end in; it has no effect while the host is blank.
AppSettings bot_settings() {
    AppSettings settings = default_settings();
    settings.telegram_bot_token = std::string("  ") + kClientToken + "\n";
    settings.telegram_socks5_port = 1080;
    return settings;
}

TEST(TelegramAdminIds, ParsesCanonicalSortedUniqueIds) {
    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    // Ids are compared as numbers but sorted as text, so "+0042" becomes "42" and lands between
    // "123" and "456", with "-789" first because "-" sorts before digits. The range is that of a
    // signed 64-bit integer, and one step past either end drops the id rather than clamping it. In
    // the last case the comma gives two pieces: the first trims to 55, while the second keeps its
    // inner no-break space, is no number and is dropped.
    const std::vector<Case> cases = {
        {"123, 456;123\n-789 abc +0042", {"-789", "123", "42", "456"}},
        {"", {}},
        {" ,;\t\r\n ", {}},
        {"9223372036854775807 9223372036854775808", {"9223372036854775807"}},
        {"-9223372036854775808 -9223372036854775809", {"-9223372036854775808"}},
        {"+ - 12a 1.5 ++1 -+1 0x10", {}},
        {"+0012345", {"12345"}},
        {"-0 +0 000", {"0"}},
        {"00000000000000000000000000000007", {"7"}},
        {"-1001234567890,-1001234567890", {"-1001234567890"}},
        // A no-break space is trimmed off a piece but does not separate pieces.
        {"\xC2\xA0" "55\xC2\xA0,66\xC2\xA0" "77", {"55"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_telegram_admin_ids(c.text), c.ids) << c.text;
}

TEST(TelegramAdminIds, IteratorStepsOverSkippedPieces) {
    // The view is advanced in place. The first call skips "x", returns 5 and takes just one
    // separator after it, so the second comma is still there. The next call passes over the empty
    // piece and "junk" to reach 6, and the one after finds nothing left.
    std::string_view remaining = "x;+5,,junk 6";
    EXPECT_EQ(next_admin_chat_id(remaining), "5");
    EXPECT_EQ(remaining, ",junk 6");
    EXPECT_EQ(next_admin_chat_id(remaining), "6");
    EXPECT_EQ(next_admin_chat_id(remaining), std::nullopt);
    EXPECT_TRUE(remaining.empty());
}

// Nothing of the settings or the request is on curl's command line: the URL (with the token),
// the proxy, its account and the body are in the configuration text it reads on standard input.
// curl splits the proxy account at its first ":" and percent-decodes both parts, so both go
// percent-encoded.
TEST(TelegramCurlRequest, ArgumentsAndConfigurationText) {
    struct Case {
        std::string name;
        std::string host, username, password;
        std::string proxy_lines;
    };
    // A blank host drops the account as well, so no proxy line is written at all. With a host, the
    // account line appears once either part is non-blank, and its ":" stays even when the other
    // part is empty. Encoding "%" itself is what keeps a typed "%41" intact: it is written
    // "%2541", which curl decodes once, back to "%41" and not to "A".
    const std::vector<Case> cases = {
        {"no proxy", "", "user", "pass", ""},
        {"blank proxy host", "  \t", "user", "pass", ""},
        {"proxy without credentials", " proxy.example ", " ", "", "socks5-hostname = \"proxy.example:1080\"\n"},
        {"username only", "10.0.0.1", " alice ", "", "socks5-hostname = \"10.0.0.1:1080\"\nproxy-user = \"alice:\"\n"},
        {"password only", "fd88::1", "", "pw", "socks5-hostname = \"[fd88::1]:1080\"\nproxy-user = \":pw\"\n"},
        // curl reads its proxy as a URL: a zone's "%" is written "%25" there.
        {"zoned address", "fe80::1%25x0", "", "", "socks5-hostname = \"[fe80::1%2525x0]:1080\"\n"},
        {"quoted and encoded credentials", "h", "a\"b:%41@", "c\\d\te\vf%25",
         "socks5-hostname = \"h:1080\"\nproxy-user = \"a%22b%3A%2541%40:c%5Cd%09e%0Bf%2525\"\n"},
    };
    ::unsetenv("CASTELLAVOR_TELEGRAM_BASE_URL");
    // With --silent alone curl would also hide its error messages; --show-error brings them back,
    // and the failure tests below rely on that text.
    const std::vector<std::string> fixed{"--silent", "--show-error", "--max-time", "20", "--request", "POST",
                                         "--header", "Content-Type: application/json"};
    EXPECT_EQ(telegram_curl_arguments(), fixed);
    for (const auto& c : cases) {
        AppSettings settings = bot_settings();
        settings.telegram_socks5_host = c.host;
        settings.telegram_socks5_username = c.username;
        settings.telegram_socks5_password = c.password;
        // The method name is passed with blanks around it and must come out trimmed in the URL.
        // Quotes in the body are backslash-escaped because the value stands in a quoted
        // configuration string, and data-raw is used since curl's plain data option would take a
        // leading "@" as a file name.
        EXPECT_EQ(telegram_curl_config(settings, " sendMessage ", "{\"a\":\"@x\"}"),
                  "url = \"https://api.telegram.org/bot" + std::string(kClientToken) + "/sendMessage\"\n" +
                      c.proxy_lines + "data-raw = \"{\\\"a\\\":\\\"@x\\\"}\"\n")
            << c.name;
    }
}

TEST(TelegramReply, Judging) {
    struct Case {
        std::string output;
        std::string error;  // empty: success
    };
    // A description that is a string is passed on as it stands, even when empty. If it is missing
    // or of another type, or the reply is no object, the fixed text is used. The string "true"
    // does not count as ok; only the boolean does.
    const std::vector<Case> cases = {
        {"{\"ok\":false,\"description\":\"Unauthorized\"}", "Unauthorized"},
        {"{\"ok\":false,\"description\":\"\",\"error_code\":400}", ""},
        {"{\"ok\":false}", "telegram api request failed"},
        {"{\"ok\":\"true\",\"description\":7}", "telegram api request failed"},
        {"[{\"ok\":true}]", "telegram api request failed"},
        {"\"ok\"", "telegram api request failed"},
    };
    for (const auto& c : cases) {
        auto reply = judge_telegram_reply(c.output);
        ASSERT_FALSE(reply.has_value()) << c.output;
        EXPECT_EQ(reply.error(), c.error) << c.output;
    }

    const auto whole = judge_telegram_reply(" {\"ok\":true,\"result\":[]} \n");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, nlohmann::json::parse(R"({"ok":true,"result":[]})"));

    // The brackets nest 30000 deep inside the outer object, far past the limit of 64, and the
    // answer must be an ordinary error, not a stack exhausted by recursion.
    const std::string nested = "{\"ok\":true,\"result\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
    EXPECT_EQ(judge_telegram_reply(nested).error(),
              "failed to parse telegram api response: JSON nesting is deeper than 64 levels");
    // Just the prefix is compared, as the rest of the text depends on what the parser found.
    // Trailing text after a complete object and an empty answer both count as parse failures.
    for (const std::string bad : {"<html><body>502 Bad Gateway</body></html>", "{\"ok\":true} x", ""}) {
        auto reply = judge_telegram_reply(bad);
        ASSERT_FALSE(reply.has_value()) << bad;
        EXPECT_TRUE(reply.error().starts_with("failed to parse telegram api response: ")) << reply.error();
    }
}

TEST(TelegramApi, BlankTokenFailsBeforeCurlStarts) {
    FakeBotApi fake;
    BotApiEnvironment environment(fake);
    AppSettings settings = bot_settings();
    // Blank but not empty: the token is missing only once it has been trimmed, so a plain check
    // for an empty string would miss this case.
    settings.telegram_bot_token = " \t\n";
    EXPECT_EQ(call_telegram_api(settings, "getMe", nlohmann::json::object()).error(),
              "telegram bot token is not configured");
    EXPECT_EQ(send_telegram_message(settings, "1", "hi").error(), "telegram bot token is not configured");
    EXPECT_TRUE(fake.requests().empty());
}

// A SOCKS5 host an earlier version stored, which curl would read as another address or not as a
// host at all: no request goes out, through it or around it, and the failure names it. The panel's
// proxy test is refused alike.
TEST(TelegramApi, AStoredProxyHostTheSaveRefusesIsNeverUsed) {
    FakeBotApi fake;
    BotApiEnvironment environment(fake);
    for (const char* host : {"010.1.1.1", "0x7f.1", "two words", "-x"}) {
        AppSettings settings = bot_settings();
        settings.telegram_socks5_host = host;
        const std::string refusal = "SOCKS5 host " + std::string(host) +
                                    " is refused: it is no host name or IP address as curl reads it (a leading 0 is "
                                    "octal); correct it in the notification settings";
        EXPECT_EQ(send_telegram_message(settings, "1", "hi").error(), refusal);
        // The timeout is spelled out merely to reach the parameter after it, which selects the
        // proxy test.
        EXPECT_EQ(call_telegram_api(settings, "getMe", nlohmann::json::object(), kTelegramRequestTimeout,
                                    TelegramProxyUse::ProxyTest)
                      .error(),
                  refusal);
    }
    for (const char* host : {"socks.example", "[fd88::1]", "fd88::1"}) EXPECT_TRUE(is_telegram_proxy_host(host)) << host;
    // The environment points the client at the fake, so a request that bypassed the refused proxy
    // would show up in this list.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(TelegramApi, CurlThatCannotStartIsNamed) {
    TempDir empty_path;
    // PATH is replaced only inside the lambda, so curl is looked up in an empty directory for this
    // one call and the assertions run after the override has ended.
    auto reply = [&] {
        testing::ScopedEnvironment path("PATH", empty_path.path());
        return call_telegram_api(bot_settings(), "getMe", nlohmann::json::object());
    }();
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("failed to execute curl for telegram api: No such file or directory"))
        << reply.error();
}

class TelegramApiFake : public ::testing::Test {
protected:
    // The fake must be declared before the environment: members are built in declaration order,
    // and the environment reads its URL and CA file from a fake that is already listening.
    FakeBotApi fake_;
    BotApiEnvironment environment_{fake_};
};

TEST_F(TelegramApiFake, MessageTextReachesTheApiUnchanged) {
    const std::string text = "say \"hi\" \\ back\nline two\tسرویس‌ها 🚀";
    ASSERT_TRUE(send_telegram_message(bot_settings(), "-1001234567890", text).has_value());

    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/bot" + std::string(kClientToken) + "/sendMessage");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].raw_body,
              "{\"chat_id\":\"-1001234567890\",\"disable_web_page_preview\":true,\"text\":\"say \\\"hi\\\" \\\\ "
              "back\\nline two\\tسرویس‌ها 🚀\"}");
    EXPECT_EQ(requests[0].body["text"], text);
}

TEST_F(TelegramApiFake, WholeReplyIsReturned) {
    fake_.push_reply("getMe", nlohmann::json{{"ok", true}, {"result", {{"username", "castellavor_bot"}}}});
    const auto reply = call_telegram_api(bot_settings(), "getMe", nlohmann::json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["result"]["username"], "castellavor_bot");
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw_body, "{}");
}

TEST_F(TelegramApiFake, FailedAnswersBecomeErrorTexts) {
    const AppSettings settings = bot_settings();
    fake_.push_reply("sendMessage", 429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5"})");
    EXPECT_EQ(send_telegram_message(settings, "1", "a").error(), "Too Many Requests: retry after 5");

    fake_.push_reply("sendMessage", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
    const auto gateway = send_telegram_message(settings, "1", "b");
    ASSERT_FALSE(gateway.has_value());
    EXPECT_TRUE(gateway.error().starts_with("failed to parse telegram api response: ")) << gateway.error();

    // The connection is closed without an answer, which curl reports as error 52, so curl's own
    // message becomes the error text.
    fake_.push_close("sendMessage");
    const auto dropped = send_telegram_message(settings, "1", "c");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_TRUE(dropped.error().starts_with("curl: (52)")) << dropped.error();

    // Read no further than the ceiling, whatever the answer's length.
    fake_.push_flood("sendMessage", 64 * 1024 * 1024);
    EXPECT_EQ(send_telegram_message(settings, "1", "d").error(), "telegram api response is larger than 8 MiB");

    // The answer is delayed by 60 seconds while the call allows 1, so curl gives up with its
    // timeout error 28. The 30-second bound leaves room for a slow machine yet still proves that
    // the answer was not waited for.
    fake_.push_reply("getUpdates", 200, R"({"ok":true,"result":[]})", 60);
    const auto started = std::chrono::steady_clock::now();
    const auto slow = call_telegram_api(settings, "getUpdates", nlohmann::json::object(), std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // long before the answer
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().starts_with("curl: (28)")) << slow.error();

    // Five calls, five records: a dropped, oversized or timed-out answer still counts as a
    // received request, and none of them was retried.
    EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(TelegramApiFake, UntrustedCertificateFails) {
    ::setenv("CURL_CA_BUNDLE", "/dev/null", 1);
    // The CA bundle set just above replaces the one from the fixture, so curl has no CA to check
    // the fake's certificate against. Reading the fake's list afterwards still works because its
    // control calls name the CA file themselves.
    const auto reply = send_telegram_message(bot_settings(), "1", "a");
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("curl: (")) << reply.error();
    EXPECT_TRUE(fake_.requests().empty());
}

// While a message is in flight, neither the token, the proxy's account, the message nor the chat
// stands in any argument list or readable environment (read from /proc again and again, and as
// each curl was started); the proxy gets the account as typed, "%41", "%25", ":" and "@" included.
TEST_F(TelegramApiFake, SecretsStayOutOfArgumentListsAndReachTheProxyAsTyped) {
    TempDir proxy_dir;
    const uint16_t proxy_port = testing::free_tcp_port();
    BackgroundProcess proxy(testing::kSystemPython, {testing::test_source_dir() + "/support/fake_proxy.py", "socks5",
                                                     std::to_string(proxy_port), proxy_dir.file("log")});
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", proxy_port, std::chrono::seconds(60))) << proxy.output();
    // A host name, so that the proxy is seen resolving it.
    const std::string base = "https://localhost:" + fake_.base_url().substr(fake_.base_url().rfind(':') + 1);
    ::setenv("CASTELLAVOR_TELEGRAM_BASE_URL", base.c_str(), 1);

    const std::string user = "us:er@%41-Proxy-User";
    const std::string password = "pa%25ss:@%41-Proxy-Pass";
    const std::string chat = "-100987654321012";
    const std::string text = "in flight: QX7 message text";
    testing::SecretPoller poller({}, {kClientToken, user, password, chat, text});
    testing::ArgumentRecorders recorders({"curl"});
    AppSettings settings = bot_settings();
    settings.telegram_socks5_host = " 127.0.0.1 ";
    settings.telegram_socks5_port = proxy_port;
    settings.telegram_socks5_username = user;
    settings.telegram_socks5_password = password;
    // This answer must hold none of the watched strings: the fake queues it through a curl of its
    // own, with the body on that command line, where the poller and recorders would find them.
    fake_.push_held_reply("sendMessage", 200, R"({"ok":true,"result":{}})");

    // The send runs on another thread because it blocks until the answer is released further down.
    auto send = std::async(std::launch::async, [&] { return send_telegram_message(settings, chat, text); });
    // The request waits at the fake until the poller has read every process once more.
    EXPECT_TRUE(testing::wait_until([&] { return !fake_.requests_to("sendMessage").empty(); }, std::chrono::seconds(60)));
    // This check and the one before it do not end the test on failure, so release() is still
    // reached; leaving early would make the future's destructor wait for a send whose answer is
    // still held.
    EXPECT_TRUE(poller.wait_for_a_whole_round());
    fake_.release();
    const auto sent = send.get();
    EXPECT_TRUE(sent.has_value()) << sent.error();
    poller.stop();
    EXPECT_EQ(poller.hits(), std::vector<std::string>{}) << "a secret stood where another account could read it";

    // The fake's control calls may be among the recorded lists too, so the client's curl is
    // recognised by its own options: --globoff, and a configuration read from standard input as
    // the last argument. Without this check the loop below could pass with nothing relevant
    // recorded.
    const std::vector<std::string> lists = recorders.lists();
    EXPECT_TRUE(std::any_of(lists.begin(), lists.end(), [](const std::string& list) {
        return list.find(" --globoff ") != std::string::npos && list.ends_with(" --config -");
    })) << "the request's curl was never started";
    for (const std::string& list : lists)
        for (const std::string& secret : {std::string(kClientToken), user, password, chat, text})
            EXPECT_EQ(list.find(secret), std::string::npos) << list;

    // Parsing without exceptions turns a missing or half-written log into a value that is no
    // object, so the next line fails with the raw text shown.
    const auto log = nlohmann::json::parse(testing::read_text_file(proxy_dir.file("log")), nullptr, false);
    ASSERT_TRUE(log.is_object()) << testing::read_text_file(proxy_dir.file("log"));
    EXPECT_EQ(log["username"], user);
    EXPECT_EQ(log["password"], password);
    // Type 3 is the SOCKS5 address type for a domain name, so the client handed over "localhost"
    // unresolved and left the lookup to the proxy.
    EXPECT_EQ(log["address_type"], 3);
    EXPECT_EQ(log["host"], "localhost");
    const auto requests = fake_.requests_to("sendMessage");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body["chat_id"], chat);
    EXPECT_EQ(requests[0].body["text"], text);
}

}  // namespace
}  // namespace castellavor
