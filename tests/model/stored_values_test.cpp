#include "model/check_result.hpp"
#include "model/check_save_rules.hpp"
#include "model/check_secrets.hpp"
#include "model/check_value_readings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {
namespace {

CheckDefinition definition_of(const std::string& json) {
    auto definition = parse_check_definition(json);
    EXPECT_TRUE(definition) << json << ": " << (definition ? "" : definition.error());
    return definition.value_or(CheckDefinition{});
}

std::string proxy_json(const std::string& test_url) {
    return R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"127.0.0.1","proxy_port":1080,"test_url":)" +
           nlohmann::json(test_url).dump() + "}";
}

// Values an earlier version stored that their programs read one way only are written in that form,
// and each change is named as the edit form shows the values (a URL without its login). What a
// program would read otherwise, or not at all, is left as it is: the rules refuse it.
TEST(StoredValues, ValuesTheirProgramsReadOneWayOnlyAreWrittenSo) {
    const struct {
        std::string json;
        std::vector<CheckValueReading> changed;
        std::string member;  // the member's value afterwards, as JSON
    } cases[] = {
        // No server answers with a status outside 100 to 599: the list compares as the codes within it.
        {R"({"kind":"http","id":"w","host":"h","expected_status":[200,0]})",
         {{"expected_status", "[200,0]", "[200]"}}, "[200]"},
        {R"({"kind":"https","id":"w","host":"h","expected_status":[600,200,204,0]})",
         {{"expected_status", "[600,200,204,0]", "[200,204]"}}, "[200,204]"},
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1,"expected_status":[200,600]})",
         {{"expected_status", "[200,600]", "[200]"}}, "[200]"},
        // Codes of that kind alone could never pass; an empty list means every status from 200 to 399.
        {R"({"kind":"http","id":"w","host":"h","expected_status":[0]})", {}, "[0]"},
        {R"({"kind":"http","id":"w","host":"h","expected_status":[600,700]})", {}, "[600,700]"},
        {R"({"kind":"http","id":"w","host":"h","expected_status":[200,301]})", {}, "[200,301]"},
        {R"({"kind":"http","id":"w","host":"h"})", {}, "[]"},
        // A test URL as curl reads it: a port's leading zeros, no scheme (http), one or three slashes,
        // an empty port (the scheme's own); the login stays in the value, out of what is said.
        {proxy_json("http://op:s3cret@127.0.0.1:021100/x"),
         {{"test_url", "http://127.0.0.1:021100/x", "http://127.0.0.1:21100/x"}},
         R"("http://op:s3cret@127.0.0.1:21100/x")"},
        {proxy_json("127.0.0.1:21100/x"), {{"test_url", "127.0.0.1:21100/x", "http://127.0.0.1:21100/x"}},
         R"("http://127.0.0.1:21100/x")"},
        {proxy_json("op:s3cret@web.123:8080/p?q"), {{"test_url", "web.123:8080/p?q", "http://web.123:8080/p?q"}},
         R"("http://op:s3cret@web.123:8080/p?q")"},
        {proxy_json("http:/h/x"), {{"test_url", "http:/h/x", "http://h/x"}}, R"("http://h/x")"},
        {proxy_json("HTTPS:///h"), {{"test_url", "HTTPS:///h", "HTTPS://h"}}, R"("HTTPS://h")"},
        {proxy_json("http://h:/x"), {{"test_url", "http://h:/x", "http://h/x"}}, R"("http://h/x")"},
        {proxy_json("http://[fd88::1]:08080/"), {{"test_url", "http://[fd88::1]:08080/", "http://[fd88::1]:8080/"}},
         R"("http://[fd88::1]:8080/")"},
        {proxy_json("http://0x7f.0.0.1:8080/x"), {{"test_url", "http://0x7f.0.0.1:8080/x", "http://127.0.0.1:8080/x"}},
         R"("http://127.0.0.1:8080/x")"},
        // Fine already, or read otherwise than shown, or not at all: left as stored.
        {proxy_json("https://h/x"), {}, R"("https://h/x")"},
        {proxy_json("ftp.example.test/x"), {}, R"("ftp.example.test/x")"},  // curl guesses ftp
        {proxy_json("127.0.0.1:/x"), {}, R"("127.0.0.1:/x")"},            // curl's scheme "127.0.0.1"
        {proxy_json("http:////h/"), {}, R"("http:////h/")"},
        {proxy_json("http://h:0/"), {}, R"("http://h:0/")"},
        {proxy_json("http://h:070000/"), {}, R"("http://h:070000/")"},
        {proxy_json("http://0177.1:8080/"), {}, R"("http://0177.1:8080/")"},
        {proxy_json("http://fd88::1/"), {}, R"("http://fd88::1/")"},
        {proxy_json("gopher://h/"), {}, R"("gopher://h/")"},
    };
    for (const auto& c : cases) {
        const CheckValuesAsRead as_read = check_values_as_read(definition_of(c.json));
        EXPECT_EQ(as_read.changed, c.changed) << c.json;
        const auto members = nlohmann::json::parse(serialize_check_definition(as_read.definition));
        const std::string member = c.json.find("test_url") != std::string::npos ? "test_url" : "expected_status";
        EXPECT_EQ(members.at(member).dump(), c.member) << c.json;
        // Written so, it passes the rules; left alone, the rules still refuse what they refused.
        const bool passes = check_value_problems(as_read.definition).empty();
        EXPECT_EQ(passes, !c.changed.empty() || check_value_problems(definition_of(c.json)).empty()) << c.json;
    }
}

// Hosts written as numbers the programs of their field read alike are the dotted address they
// take; one holding a label shown as decimal but read as octal stays refused, and so does a short
// form ip reads otherwise than ping in a tunnel's fields, each with its reason.
TEST(StoredValues, HostsWrittenAsNumbersAreTheAddressesTheProgramsTake) {
    const struct {
        std::string json;
        std::vector<CheckValueReading> changed;
        std::string problem;  // of the definition as read, "" when it passes
    } cases[] = {
        {R"({"kind":"icmp","id":"a","target":"0x7f.0.2.8"})", {{"target", "0x7f.0.2.8", "127.0.2.8"}}, ""},
        {R"({"kind":"icmp","id":"a","target":"127.0.521"})", {{"target", "127.0.521", "127.0.2.9"}}, ""},
        {R"({"kind":"tcp","id":"a","target":"2130706954","port":7})", {{"target", "2130706954", "127.0.2.10"}}, ""},
        {R"({"kind":"https","id":"w","host":"h","connect_host":"0x7f.1"})", {{"connect_host", "0x7f.1", "127.0.0.1"}}, ""},
        {R"({"kind":"dns","id":"d","server":"0x7f.0.8.1","record_name":"a.example"})",
         {{"server", "0x7f.0.8.1", "127.0.8.1"}}, ""},
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"0x7f.1","proxy_port":1})",
         {{"proxy_host", "0x7f.1", "127.0.0.1"}}, ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"0xc6.51.100.2","inner_probe":"10.9.0.2"})",
         {{"outer_remote", "0xc6.51.100.2", "198.51.100.2"}}, ""},
        // Read otherwise than shown: octal, or a short form in a field ip reads too.
        {R"({"kind":"icmp","id":"a","target":"0177.0.2.7"})", {}, "monitor_host_reads_as_number:target"},
        {R"({"kind":"icmp","id":"a","target":"127.0.3.010"})", {}, "monitor_host_reads_as_number:target"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"10.1"})", {}, "monitor_host_short_number:outer_remote"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_probe":"10.0.9.2","outer_remote":"010.1"})", {},
         "monitor_host_reads_as_number:outer_remote"},
        // Names are names.
        {R"({"kind":"icmp","id":"a","target":"web.123"})", {}, ""},
        {R"({"kind":"icmp","id":"a","target":"srv.0x1f"})", {}, ""},
    };
    for (const auto& c : cases) {
        const CheckValuesAsRead as_read = check_values_as_read(definition_of(c.json));
        EXPECT_EQ(as_read.changed, c.changed) << c.json;
        const std::vector<CheckSaveProblem> problems = check_value_problems(as_read.definition);
        EXPECT_EQ(problems.empty() ? "" : std::string(problems[0].problem) + ":" + problems[0].field, c.problem) << c.json;
    }
    const auto refusal = stored_value_refusal(definition_of(R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"10.1"})"));
    EXPECT_EQ(refusal, "the stored outer_remote 10.1 is refused: it is a short form of an IPv4 address, which ip reads "
                       "otherwise than ping (10.1 is 10.1.0.0 to ip and 10.0.0.1 to ping); edit the monitor and save it "
                       "to use it again");
}

// The sentences the node writes, and wrote before, that quote a stored secret: the value is left
// out (a key, a password) or shown without its login (a URL), as the edit form shows it; masking
// twice changes nothing more, and other texts pass unchanged.
TEST(StoredValues, SentencesQuotingSecretsAreMasked) {
    const std::string mend = ": it is no GRE key as ip reads it; edit the monitor and save it to use it again";
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"the stored tunnel_key 0012 is refused" + mend, "the stored tunnel_key is refused" + mend},
        {"the stored password hunter2 is refused: x", "the stored password is refused: x"},
        {"the stored test_url http://op:s3cret@h:021100/x is refused: r", "the stored test_url http://h:021100/x is refused: r"},
        {"the stored test_url op:s3cret@ftp.h/x is refused: r", "the stored test_url ftp.h/x is refused: r"},
        {"tunnel creation failed: managed GRE key 0012 is no key as ip reads it: a decimal number",
         "tunnel creation failed: managed GRE key is no key as ip reads it: a decimal number"},
        {"failed to configure WireGuard interface wg7: Key is not the correct length or format: `cGFzcw+/='",
         "failed to configure WireGuard interface wg7: Key is not the correct length or format"},
        {"proxy simulation failed: curl: (7) Failed to reach https://u:p@h:1/x and HTTP://a@b", "proxy simulation failed: "
                                                                                                "curl: (7) Failed to "
                                                                                                "reach https://h:1/x and "
                                                                                                "HTTP://b"},
        // Nothing secret, or masked already.
        {"the stored target 0177.1 is refused: r", "the stored target 0177.1 is refused: r"},
        {"the stored tunnel_key is refused: r; the stored port 0 is refused: s",
         "the stored tunnel_key is refused: r; the stored port 0 is refused: s"},
        {"mail user@example.test about https://h/a@b", "mail user@example.test about https://h/a@b"},
        {"the stored tunnel_key 0012", "the stored tunnel_key 0012"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_quoted_secrets(c.text), c.masked) << c.text;
        EXPECT_EQ(mask_quoted_secrets(c.masked), c.masked) << c.masked;
    }
}

// A result is made and read with the secrets its message quotes masked: a fresh one, and one a
// build before this rule kept in a snapshot or the state file.
TEST(StoredValues, ResultsAreMadeAndReadWithTheirQuotedSecretsMasked) {
    const std::string kept = "the stored test_url http://op:s3cret@h:021100/x is refused: r";
    const CheckResult made = build_check_result("v", "v2ray", CheckStatus::down, kept, 1, std::chrono::steady_clock::now(),
                                                std::nullopt, IpVersion::any, std::nullopt, {});
    EXPECT_EQ(made.message, "the stored test_url http://h:021100/x is refused: r");
    const auto read = parse_check_results_json(
        R"([{"id":"t","kind":"tunnel","status":"down","message":"the stored tunnel_key 0012 is refused: r",)"
        R"("observed_at_unix":1,"duration_ms":0,"latency_ms":null,"ip_version":"any","endpoint":null,"details":{}}])");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at(0).message, "the stored tunnel_key is refused: r");
}

// A test URL an earlier version stored without a scheme is shown without its login, as one with
// a scheme is; posted back as shown, the stored one (login included) stays.
TEST(StoredValues, ATestUrlWithoutSchemeIsShownWithoutItsLogin) {
    const CheckDefinition stored = definition_of(proxy_json("op:s3cret@h:8080/x"));
    EXPECT_EQ(masked_check_json(stored).at("test_url"), "h:8080/x");
    const auto kept = keep_stored_secrets(stored, definition_of(proxy_json("h:8080/x")));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(std::get<V2raySimulationCheck>(kept->payload).test_url, "op:s3cret@h:8080/x");
    // Another member's text with an "@" is no URL.
    const CheckDefinition body = definition_of(
        R"({"kind":"http","id":"w","host":"h","body_contains":"user@example.test"})");
    EXPECT_EQ(masked_check_json(body).at("body_contains"), "user@example.test");
}

}  // namespace
}  // namespace castellavor
