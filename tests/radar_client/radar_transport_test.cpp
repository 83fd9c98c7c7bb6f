// The radar transport's checks: the endpoint, the public-address rule, the address it pins curl
// to, curl's configuration, and the judging of what curl reports after the exchange.

#include "fake_radar.hpp"
#include "radar_client/radar_transport.hpp"
#include "util/owned_scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ScopedEnvironment;

// The built-in radar base URL, whatever the test's environment says.
class RadarTransport : public ::testing::Test {
protected:
    // Runs before each TEST_F body, so an override set in the calling shell cannot change which
    // host the tests expect. A test that wants an override sets it itself afterwards.
    void SetUp() override { environment_.unset("CASTELLAVOR_RADAR_BASE_URL"); }
    ScopedEnvironment environment_;
};

// Flattens a status to one string, so accepted and refused rows fit the same table. error() is
// read only on the failure branch, where there is an error to read.
std::string code_of(const RadarStatus& status) { return status ? "ok" : status.error().code; }

TEST_F(RadarTransport, EndpointMustBeTheRadarHostOverHttpsAtTheApiPath) {
    struct Case {
        std::string url;
        // The suffix wanted after /api/radar. An endpoint passes with that suffix or with the bare
        // base path, so /api/radar is accepted for "/report" but /api/radar/report is refused for
        // "/status".
        std::string path;
        std::string code;
    };
    // The host rows put the real name where a prefix or substring match would find it: as the
    // front of a longer name, and as the user part before "@". The path rows show that a query or
    // fragment is not stripped before comparing, and that a missing path is not filled in.
    const std::vector<Case> cases = {
        {"https://radar.castellavor.net/api/radar/status", "/status", "ok"},
        {"https://radar.castellavor.net/api/radar", "/report", "ok"},
        {"https://RADAR.Castellavor.NET/api/radar/status", "/status", "ok"},
        {"https://radar.castellavor.net:443/api/radar/status/", "/status", "ok"},
        {"https://https://radar.castellavor.net/api/radar/report", "/report", "ok"},
        {"https://[radar.castellavor.net]:8443/api/radar", "/status", "ok"},
        {"HTTPS://radar.castellavor.net/api/radar/status", "/status", "insecure_endpoint"},
        {"http://radar.castellavor.net/api/radar/status", "/status", "insecure_endpoint"},
        {" https://radar.castellavor.net/api/radar/status", "/status", "insecure_endpoint"},
        {"https://evil.example/api/radar/status", "/status", "unexpected_host"},
        {"https://radar.castellavor.net.evil.example/api/radar", "/status", "unexpected_host"},
        {"https://radar.castellavor.net@evil.example/api/radar", "/status", "unexpected_host"},
        {"https:///api/radar", "/status", "unexpected_host"},
        {"https://radar.castellavor.net/api/radar/status?x=1", "/status", "unexpected_path"},
        {"https://radar.castellavor.net/api/radar/report", "/status", "unexpected_path"},
        {"https://radar.castellavor.net/api/radar#status", "/status", "unexpected_path"},
        {"https://radar.castellavor.net", "/status", "unexpected_path"},
        {"https://radar.castellavor.net/", "/status", "unexpected_path"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of(validate_radar_endpoint(c.url, c.path)), c.code) << c.url;

    // The table compares codes only, so the full wording is pinned here for one host, one path and
    // one scheme failure. The path message names the whole expected path, base plus suffix.
    const auto host = validate_radar_endpoint("https://evil.example/api/radar", "/status");
    EXPECT_EQ(host.error().message, "Castellavor radar endpoint host must be radar.castellavor.net");
    EXPECT_EQ(host.error().kind, RadarErrorKind::endpoint);
    EXPECT_EQ(validate_radar_endpoint("https://radar.castellavor.net/x", "/status").error().message,
              "Castellavor radar endpoint path must be /api/radar/status");
    EXPECT_EQ(validate_radar_endpoint("ftp://radar.castellavor.net/api/radar", "/status").error().message,
              "Castellavor radar endpoint must use HTTPS only");
}

// The endpoint is read before and after the variable changes within one process, so the base URL
// must not be cached at first use. The override replaces the built-in host instead of adding to
// it, which is why the usual endpoint is refused at the end.
TEST_F(RadarTransport, BaseUrlOverrideNamesTheAcceptedHost) {
    EXPECT_EQ(radar_endpoint(), "https://radar.castellavor.net/api/radar");
    environment_.set("CASTELLAVOR_RADAR_BASE_URL", "https://198.18.0.1:8443/");
    // The override's trailing slash is dropped before /api/radar is appended, so no double slash
    // appears. The port stays in the endpoint but is left out of the host names below.
    EXPECT_EQ(radar_endpoint(), "https://198.18.0.1:8443/api/radar");
    EXPECT_EQ(radar_host_names(), std::vector<std::string>{"198.18.0.1"});
    EXPECT_EQ(code_of(validate_radar_endpoint("https://198.18.0.1:8443/api/radar/status", "/status")), "ok");
    EXPECT_EQ(code_of(validate_radar_endpoint("https://radar.castellavor.net/api/radar/status", "/status")),
              "unexpected_host");
}

TEST(RadarPublicAddress, RuleOfTheTransport) {
    const std::vector<std::string> rejected = {
        "0.1.2.3",      "10.0.0.1",        "127.0.0.1",      "224.0.0.1",       "255.255.255.255", "100.64.0.0",
        "100.127.255.255", "169.254.1.1",  "172.16.0.1",     "172.31.255.255",  "192.0.2.44",      "192.168.1.1",
        "198.51.100.7", "203.0.113.9",     "::",             "::1",             "fc00::1",         "fd12::1",
        "fe80::1",      "febf::1",         "ff02::1",        "::ffff:10.0.0.1", "::ffff:127.0.0.1",
        "",             "8.8.8.8/32",      " 8.8.8.8",       "[2001:db8::1]",   "radar.castellavor.net",
    };
    const std::vector<std::string> accepted = {
        "8.8.8.8",   "198.18.0.1", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0", "192.0.3.1",
        "223.255.255.255", "2001:db8::1", "2a00:1450::1", "fec0::1", "::ffff:8.8.8.8",
    };
    for (const auto& address : rejected) EXPECT_FALSE(is_radar_public_address(address)) << address;
    for (const auto& address : accepted) EXPECT_TRUE(is_radar_public_address(address)) << address;
}

TEST(RadarTarget, ResolvedAndJudgedBeforeAnythingIsSent) {
    // An address in the URL becomes the only entry in the target, and a URL without a port gets
    // 443. host_is_literal later tells radar_curl_config to leave out the resolve line.
    const auto literal = resolve_radar_target("https://198.18.0.1/api/radar/status");
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->addresses, std::vector<std::string>{"198.18.0.1"});
    EXPECT_EQ(literal->port, "443");
    EXPECT_TRUE(literal->host_is_literal);
    const auto v6 = resolve_radar_target("https://[2001:db8::5]:8443/api/radar");
    ASSERT_TRUE(v6.has_value());
    // Addresses are held without URL brackets. radar_curl_config adds them again where curl's
    // syntax needs them.
    EXPECT_EQ(v6->addresses, std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(v6->port, "8443");

    // The refusal comes from resolving alone; no curl process is involved yet. The message ends
    // with the offending address, so a log shows what was blocked.
    const auto loopback = resolve_radar_target("https://127.0.0.1:9/api/radar/status");
    ASSERT_FALSE(loopback.has_value());
    EXPECT_EQ(loopback.error().code, "dns_rebinding_blocked");
    EXPECT_EQ(loopback.error().kind, RadarErrorKind::remote_address);
    EXPECT_TRUE(loopback.error().message.ends_with(" target address: 127.0.0.1")) << loopback.error().message;

    // A name is looked up here: localhost is loopback whichever family comes first.
    const auto named = resolve_radar_target("https://localhost:8443/api/radar");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().code, "dns_rebinding_blocked");
    const bool loopback_named = named.error().message.ends_with(": 127.0.0.1") || named.error().message.ends_with(": ::1");
    EXPECT_TRUE(loopback_named) << named.error().message;

    // A name nobody can resolve (no resolver is reachable from an empty namespace).
    testing::NetworkNamespace isolated;
    testing::run_in_namespace(isolated, [] {
        const auto unknown = resolve_radar_target("https://radar.castellavor.invalid/api/radar");
        ASSERT_FALSE(unknown.has_value());
        // A failed lookup has its own code, distinct from a lookup that succeeds but yields a
        // refused address.
        EXPECT_EQ(unknown.error().code, "host_resolution_failed");
    });
}

TEST_F(RadarTransport, CurlConfigurationIsPinnedAndFollowsNoRedirect) {
    // The node's scratch tag goes first, so the leftover pass can find what a killed run left.
    const RadarTempPaths paths = radar_temp_paths("/tmp/rt", "00ff");
    // The tag comes from own_scratch_tag() because it is not a fixed text. Both paths share this
    // stem and differ only in their endings.
    const std::string stem = "/tmp/rt/vantorel-radar-" + own_scratch_tag() + "-00ff";
    EXPECT_EQ(paths.request, stem + "-request.json");
    EXPECT_EQ(paths.config, stem + ".curl");

    // One address of each family, to show the pin's form: IPv6 is bracketed because colons
    // separate the fields of a resolve entry, and commas separate the addresses. With the pin,
    // curl connects to the addresses already judged instead of looking the name up again.
    const RadarTarget named{"radar.castellavor.net", "443", {"2a00:1450::7", "198.18.0.1"}, false};
    const std::string config =
        radar_curl_config("https://radar.castellavor.net/api/radar/status", named, {1700000000, "ab12", "cd34"}, paths);
    // The whole text is compared, so an added, dropped or moved option fails the test. There is no
    // "location" line, and curl follows redirects only when told to. In write-out, the four
    // backslashes here become two in the file, curl's config parser reduces them to one, and
    // write-out then prints a newline.
    const std::string expected =
        "silent\n"
        "show-error\n"
        "request = \"POST\"\n"
        "url = \"https://radar.castellavor.net/api/radar/status\"\n"
        "resolve = \"radar.castellavor.net:443:[2a00:1450::7],198.18.0.1\"\n"
        "user-agent = \"" + std::string(kRadarClientTag) + "\"\n"
        "header = \"Content-Type: application/vnd.vantorel.radar+json\"\n"
        "header = \"X-Vantorel-Radar-Nonce: ab12\"\n"
        "header = \"X-Vantorel-Radar-Timestamp: 1700000000\"\n"
        "header = \"X-Vantorel-Radar-Signature: cd34\"\n"
        "data-binary = \"@" + stem + "-request.json\"\n"
        "write-out = \"\\\\n%{http_code}\\\\n%{remote_ip}\\\\n%{url_effective}\"\n"
        "proto = \"=https\"\n"
        "proto-redir = \"=https\"\n"
        "tlsv1.2\n"
        "tls-max = \"1.3\"\n"
        "connect-timeout = 10\n"
        "max-time = 30\n"
        "retry = 0\n";
    EXPECT_EQ(config, expected);

    // A literal host needs no pin; v4 addresses go without brackets.
    const RadarTarget literal{"198.18.0.1", "8443", {"198.18.0.1"}, true};
    EXPECT_EQ(radar_curl_config("u", literal, {}, paths).find("resolve"), std::string::npos);
    const RadarTarget v4{"radar.castellavor.net", "443", {"198.18.0.1"}, false};
    EXPECT_NE(radar_curl_config("u", v4, {}, paths).find("resolve = \"radar.castellavor.net:443:198.18.0.1\"\n"),
              std::string::npos);

    // Less time left in the radar turn shortens both limits.
    const std::vector<std::pair<int, std::string>> limits = {
        {12, "connect-timeout = 10\nmax-time = 12\n"}, {4, "connect-timeout = 4\nmax-time = 4\n"},
        {0, "connect-timeout = 1\nmax-time = 1\n"}};
    // The connect limit is capped at 10 and neither limit falls below 1: 12 seconds left gives 10
    // and 12, 4 gives 4 and 4, 0 gives 1 and 1. The floor matters because curl reads a max-time of
    // 0 as no limit.
    for (const auto& [seconds, lines] : limits)
        EXPECT_NE(radar_curl_config("u", v4, {}, paths, std::chrono::seconds(seconds)).find(lines), std::string::npos)
            << seconds;
}

TEST(RadarCurlOutput, BodyThenTheThreeWriteOutLines) {
    const std::string write_out = "\n200\n198.18.0.1\nhttps://radar.castellavor.net/api/radar/status";
    struct Case {
        std::string output;
        std::string body;
        std::string write_out;
    };
    // The expected cut is at the third newline from the end, so newlines within the body survive,
    // and that third newline belongs to write_out. With fewer than three, as in "\n\nx", the body
    // is empty and everything goes to write_out.
    const std::vector<Case> cases = {
        {"{\"alg\":1}" + write_out, "{\"alg\":1}", write_out},
        {"line one\nline two\n" + write_out, "line one\nline two\n", write_out},
        {write_out, "", write_out},
        {"\n000\n\n", "", "\n000\n\n"},
        {"\n\nx", "", "\n\nx"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const RadarCurlOutput parts = split_radar_curl_output(c.output);
        EXPECT_EQ(parts.body, c.body) << c.output;
        EXPECT_EQ(parts.write_out, c.write_out) << c.output;
    }
}

TEST_F(RadarTransport, JudgingWhatCurlReported) {
    const std::string good_url = "https://radar.castellavor.net/api/radar/status";
    // Builds the outcome of a process that has already ended, so judging is tested without running
    // curl.
    const auto curl = [](int exit_code, std::string out, std::string err = "") {
        return testing::finished_process(exit_code, std::move(out), std::move(err));
    };
    struct Case {
        ProcessOutcome outcome;
        std::string body;
        std::string code;
        // On success this is the body handed back; on failure it is the error message. "..." means
        // only the code is compared.
        std::string message;
    };
    // A bad address is reported ahead of a bad URL, as the row with both shows. The HTTP status
    // alone refuses nothing: 500 with a body passes. The lines are read from the end, so when the
    // status line is absent, address and URL are still found and the status counts as 0. For a
    // non-zero exit, curl's trimmed stderr is the message, with a fixed text when stderr is empty.
    const std::vector<Case> cases = {
        {curl(0, "\n500\n198.18.0.1\n" + good_url), "answer", "ok", "answer"},
        {curl(0, "\n200\n198.18.0.1\n" + good_url + "\n"), "answer", "ok", "answer"},
        {curl(0, "\n200\n10.1.2.3\n" + good_url), "answer", "dns_rebinding_blocked",
         "dns protection blocked a non-public radar.castellavor.net target address: 10.1.2.3"},
        {curl(0, "\n200\n10.1.2.3\nhttps://evil.example/"), "answer", "dns_rebinding_blocked", "..."},
        {curl(0, "\n200\n\n" + good_url), "answer", "remote_ip_missing",
         "could not validate the resolved radar.castellavor.net address"},
        {curl(0, "\n200\n198.18.0.1\nhttps://evil.example/api/radar/status"), "answer", "unexpected_host", "..."},
        {curl(0, "\n200\n198.18.0.1\n" + good_url + "?x=1"), "answer", "unexpected_path", "..."},
        {curl(0, "\n204\n198.18.0.1\n" + good_url), "", "empty_radar_response",
         "radar server returned an empty response (HTTP 204)"},
        {curl(0, "198.18.0.1\n" + good_url), "", "empty_radar_response",
         "radar server returned an empty response (HTTP 0)"},
        {curl(7, "", ""), "", "curl_transport_failed", "curl could not reach the castellavor radar endpoint"},
        {curl(7, "", "curl: (7) Failed to connect\n"), "", "curl_transport_failed", "curl: (7) Failed to connect"},
    };
    for (const Case& c : cases) {
        const auto judged = judge_radar_exchange("/status", c.outcome, c.body);
        const std::string code = judged ? "ok" : judged.error().code;
        EXPECT_EQ(code, c.code) << c.outcome.stdout_bytes;
        if (c.message == "...") continue;
        EXPECT_EQ(judged ? *judged : judged.error().message, c.message) << c.outcome.stdout_bytes;
    }
}

}  // namespace
}  // namespace castellavor
