#include "probes/curl_output.hpp"

#include "support/request_log_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

TEST(CurlConfigQuote, EscapesWhatCurlWouldReadOtherwise) {
    EXPECT_EQ(curl_config_quote("https://example.com/a b"), "\"https://example.com/a b\"");
    EXPECT_EQ(curl_config_quote("a\\b\"c\nd\re\tf"), "\"a\\\\b\\\"c\\nd\\re\\tf\"");
    EXPECT_EQ(curl_config_line("url", "http://h/\"x\""), "url = \"http://h/\\\"x\\\"\"\n");
}

// curl splits a proxy account at its first ":" and percent-decodes both parts: each part goes
// encoded, every byte but the unreserved ones.
TEST(CurlProxyUser, BothPartsArePercentEncoded) {
    EXPECT_EQ(curl_proxy_user_line("user", "pass"), "proxy-user = \"user:pass\"\n");
    EXPECT_EQ(curl_proxy_user_line("us:er", ""), "proxy-user = \"us%3Aer:\"\n");
    EXPECT_EQ(curl_proxy_user_line("", "p@%41 \"\\\n"), "proxy-user = \":p%40%2541%20%22%5C%0A\"\n");
    EXPECT_EQ(curl_proxy_user_line("a-b.c_d~", "\xD9\x81"), "proxy-user = \"a-b.c_d~:%D9%81\"\n");
}

// What the configuration carries reaches the server as written: a header with every byte curl
// would otherwise read differently, and a proxy account with "%41", "%25", ":" and "@".
TEST(CurlConfigRun, ValuesReachTheServerAsWritten) {
    const testing::RequestLogServer server;
    testing::TempDir proxy_dir;
    const uint16_t proxy_port = testing::free_tcp_port();
    testing::BackgroundProcess proxy(testing::kSystemPython, {testing::test_source_dir() + "/support/fake_proxy.py",
                                                              "socks5", std::to_string(proxy_port), proxy_dir.file("log")});
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", proxy_port, std::chrono::seconds(60))) << proxy.output();
    const std::string header_value = "a\\b \"c\" \t d %41 @ : {x} [1-2]";
    const std::string user = "us:er@%41%25";
    const std::string password = "pa%25ss:@%41\"\\";
    const std::string config = curl_config_line("header", "X-Typed: " + header_value) +
                               curl_config_line("socks5-hostname", "127.0.0.1:" + std::to_string(proxy_port)) +
                               curl_proxy_user_line(user, password) +
                               curl_config_line("url", "http://127.0.0.1:" + std::to_string(server.port()) + "/p[1]");
    auto run = run_process(curl_process_request({"--silent", "--show-error", "--output", "/dev/null"}, config));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->succeeded()) << run->stderr_bytes;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET /p[1] HTTP/1.1");
    EXPECT_EQ(requests[0].header("X-Typed"), header_value);
    const auto log = nlohmann::json::parse(testing::read_text_file(proxy_dir.file("log")), nullptr, false);
    EXPECT_EQ(log.value("username", ""), user) << log;
    EXPECT_EQ(log.value("password", ""), password) << log;
}

// curl reads its configuration as text, where a NUL byte would end a value early and send it
// elsewhere: such a run is refused before curl starts, as an argument holding one is.
TEST(CurlConfigRun, AConfigurationHoldingANulByteIsRefused) {
    const testing::RequestLogServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
    auto run = run_process(curl_process_request({"--silent"}, curl_config_line("url", url + std::string(1, '\0') + "b")));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "failed to execute curl: nul byte found in provided data");
    EXPECT_TRUE(server.requests().empty());
    // Standard input of a program that does not read it as text may hold any byte.
    auto binary = run_process(ProcessRequest{"cat", {}, std::string("a\0b", 3), {}});
    ASSERT_TRUE(binary.has_value()) << binary.error();
    EXPECT_EQ(binary->stdout_bytes, std::string("a\0b", 3));
}

BoundedOutput output_of(std::string_view text, std::size_t head_cap = 1 << 20, std::size_t tail_cap = 4096) {
    BoundedOutput output(head_cap, tail_cap);
    // In uneven pieces, as a pipe delivers them.
    for (std::size_t at = 0; at < text.size(); at += 7) output.append(text.substr(at, 7));
    return output;
}

TEST(CurlOutput, SplitsAtTheLastMarker) {
    auto reply = split_curl_output(output_of("body\n__CASTELLAVOR_STATUS__:999 inside\n__CASTELLAVOR_STATUS__:204"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "body\n__CASTELLAVOR_STATUS__:999 inside");
    EXPECT_EQ(reply->status_text, "204");
    EXPECT_FALSE(split_curl_output(output_of("no marker here __CASTELLAVOR_STATUS__:200")).has_value());
}

TEST(CurlOutput, KeepsOnlyHeadAndTailOfALongOutput) {
    std::string long_body(100000, 'x');
    long_body.replace(10, 6, "needle");
    auto output = output_of(long_body + "\n__CASTELLAVOR_STATUS__:200", 1000, 64);
    EXPECT_TRUE(output.overflowed());
    EXPECT_EQ(output.head().size(), 1000u);
    EXPECT_EQ(output.tail().size(), 64u);
    auto reply = split_curl_output(output);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, long_body.substr(0, 1000));
    EXPECT_EQ(reply->status_text, "200");

    // A marker that straddles the head's cap is still found when nothing was dropped.
    auto straddling = output_of(std::string(990, 'y') + "\n__CASTELLAVOR_STATUS__:301", 1000, 64);
    EXPECT_FALSE(straddling.overflowed());
    auto straddled = split_curl_output(straddling);
    ASSERT_TRUE(straddled.has_value());
    EXPECT_EQ(straddled->body, std::string(990, 'y'));
    EXPECT_EQ(straddled->status_text, "301");
}

TEST(CurlOutput, ParsesTheStatusLikeTheIntegerParser) {
    EXPECT_EQ(parse_curl_status_code(" 200\n").value(), 200);
    EXPECT_EQ(parse_curl_status_code("+301").value(), 301);
    EXPECT_EQ(parse_curl_status_code("000").value(), 0);
    EXPECT_EQ(parse_curl_status_code("65535").value(), 65535);
    EXPECT_EQ(parse_curl_status_code("  ").error(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_curl_status_code("+").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("-1").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("2x0").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("65536").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_curl_status_code("99999x").error(), "number too large to fit in target type");
}

}  // namespace
}  // namespace castellavor
