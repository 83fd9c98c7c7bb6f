#include "proxy/proxy_backed_probe.hpp"
#include "proxy/simulation_check.hpp"
#include "proxy/simulation_endpoint.hpp"

#include "proxy_lab.hpp"
#include "support/request_log_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ProxyLab;

V2raySimulationCheck proxy_check(ProxyType type, uint16_t port, const std::string& path) {
    V2raySimulationCheck check;
    check.id = "proxy-" + std::to_string(port);
    check.proxy_type = type;
    check.proxy_host = "127.0.0.1";
    check.proxy_port = port;
    check.test_url = ProxyLab::url(path);
    check.timeout_ms = 4000;
    return check;
}

// Places where no client program can be found: these checks must never start one.
ProxySimulationPlaces no_client_places() { return {"/sys/class/net", {{"/nonexistent/xray"}, "/nonexistent"}}; }

// One lab for the suite: the servers start once.
class ProxyBackedProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lab_ = std::make_unique<ProxyLab>(); }
    static void TearDownTestSuite() { lab_.reset(); }
    CheckResult run(const V2raySimulationCheck& check) {
        return testing::run_inside(lab_->ns(), [&] { return run_proxy_simulation_check(check, no_client_places()); });
    }
    static std::unique_ptr<ProxyLab> lab_;
};

std::unique_ptr<ProxyLab> ProxyBackedProbe::lab_;

TEST_F(ProxyBackedProbe, ThroughTheSocks5AndHttpProxiesToA204) {
    for (const auto& [type, port] : {std::pair{ProxyType::socks5, ProxyLab::kSocksPort}, std::pair{ProxyType::http, ProxyLab::kHttpPort}}) {
        auto check = proxy_check(type, port, "/generate_204");
        check.expected_status = {204};
        if (type == ProxyType::socks5) check.test_url = "http://localhost:8080/generate_204";
        const CheckResult result = run(check);
        const std::string name(enum_json_text(type));
        EXPECT_EQ(result.status, CheckStatus::up) << name << ": " << result.message;
        EXPECT_EQ(result.message, "proxy simulation request succeeded");
        EXPECT_EQ(result.kind, "v2ray");
        EXPECT_TRUE(result.latency_ms.has_value());
        EXPECT_EQ(result.endpoint, "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(result.ip_version, "any");
        EXPECT_EQ(result.details.at("status_code"), 204);
        EXPECT_EQ(result.details.at("status_line"), "HTTP status 204");
        EXPECT_EQ(result.details.at("body_preview"), "");
        EXPECT_EQ(result.details.at("proxy_type"), name);
        EXPECT_EQ(result.details.at("local_entry_type"), "direct");
        EXPECT_EQ(result.details.at("configured_proxy_endpoint"), "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(result.details.at("proxy_resolved_address"), "127.0.0.1:" + std::to_string(port));
        EXPECT_FALSE(result.details.contains("default_test_url"));
        EXPECT_FALSE(result.details.contains("embedded_local_entry"));
    }
    // The request went through each proxy, the host name left to the SOCKS5 proxy.
    const auto socks = nlohmann::json::parse(lab_->log(ProxyLab::kSocksPort).substr(0, lab_->log(ProxyLab::kSocksPort).find('\n')));
    EXPECT_EQ(socks["host"], "localhost");
    EXPECT_EQ(socks["port"], ProxyLab::kWebPort);
    EXPECT_EQ(socks["address_type"], 3);
    EXPECT_NE(lab_->log(ProxyLab::kHttpPort).find(R"("target": "http://127.0.0.1:8080/generate_204")"), std::string::npos)
        << lab_->log(ProxyLab::kHttpPort);
}

// The test URL is one literal URL: "[", "]", "{" and "}" in it never make curl send several
// requests through the proxy, nor refuse the URL as a pattern that does not read.
TEST_F(ProxyBackedProbe, TheTestUrlIsOneRequestForExactlyThatUrl) {
    constexpr uint16_t kLoggedPort = 8090;
    const testing::RequestLogServer server("127.0.0.1", kLoggedPort, &lab_->ns());
    for (const auto& [type, port] : {std::pair{ProxyType::socks5, ProxyLab::kSocksPort}, std::pair{ProxyType::http, ProxyLab::kHttpPort}}) {
        for (const std::string path : {"/q?filter[status]=up", "/item[1-3]", "/a]b", "/{g1,g2}", "/c}d"}) {
            auto check = proxy_check(type, port, "");
            check.test_url = "http://127.0.0.1:" + std::to_string(kLoggedPort) + path;
            const std::size_t before = server.lines().size();
            const CheckResult result = run(check);
            EXPECT_EQ(result.status, CheckStatus::up) << enum_json_text(type) << " " << path << ": " << result.message;
            const std::vector<std::string> lines = server.lines();
            EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                      std::vector<std::string>{"GET " + path + " HTTP/1.1"})
                << enum_json_text(type);
        }
    }
}

TEST_F(ProxyBackedProbe, CredentialsReachTheProxyAndWrongOnesAreDown) {
    for (const uint16_t port : {ProxyLab::kSocksAuthPort, ProxyLab::kHttpAuthPort}) {
        auto check = proxy_check(port == ProxyLab::kSocksAuthPort ? ProxyType::socks5 : ProxyType::http, port, "/generate_204");
        check.username = ProxyLab::kUser;
        check.password = ProxyLab::kPassword;
        const CheckResult good = run(check);
        EXPECT_EQ(good.status, CheckStatus::up) << port << ": " << good.message;
        EXPECT_NE(lab_->log(port).find(R"("password": "lab \"pass\":word")"), std::string::npos) << lab_->log(port);

        check.password = "wrong";
        const CheckResult wrong = run(check);
        EXPECT_EQ(wrong.status, CheckStatus::down) << port;
        if (port == ProxyLab::kSocksAuthPort)
            EXPECT_TRUE(wrong.message.starts_with("proxy simulation failed: curl: (97)")) << wrong.message;
        else
            EXPECT_EQ(wrong.message, "unexpected proxy test status: 407");
    }
}

TEST_F(ProxyBackedProbe, StatusAndBodyRules) {
    auto check = proxy_check(ProxyType::socks5, ProxyLab::kSocksPort, "/status/500");
    EXPECT_EQ(run(check).message, "unexpected proxy test status: 500");
    check.test_url = ProxyLab::url("/status/200");
    check.expected_status = {204};
    EXPECT_EQ(run(check).message, "unexpected proxy test status: 200");
    check.expected_status = {};
    check.test_url = ProxyLab::url("/echo/all%20is%20well");
    check.body_contains = "is well";
    EXPECT_EQ(run(check).status, CheckStatus::up);
    check.body_contains = "Is Well";
    const CheckResult missing = run(check);
    EXPECT_EQ(missing.message, "proxy test body did not contain expected text: Is Well");
    EXPECT_EQ(missing.details.at("body_preview"), "all is well");
    check.body_contains = "";
    EXPECT_EQ(run(check).status, CheckStatus::up);
}

TEST_F(ProxyBackedProbe, ABodyHoldingTheMarkerCannotFakeTheStatus) {
    auto check = proxy_check(ProxyType::http, ProxyLab::kHttpPort, "/echo/x%0A__CASTELLAVOR_PROXY_STATUS__:500");
    check.expected_status = {200};
    const CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("status_code"), 200);
    EXPECT_EQ(result.details.at("body_preview"), "x\n__CASTELLAVOR_PROXY_STATUS__:500");
}

TEST_F(ProxyBackedProbe, UnsafeOrUnusableTestUrlsAreRefused) {
    const std::string before = lab_->log(ProxyLab::kSocksPort);
    auto check = proxy_check(ProxyType::socks5, ProxyLab::kSocksPort, "");
    check.test_url = "file:///etc/passwd";
    const CheckResult file = run(check);
    EXPECT_EQ(file.status, CheckStatus::down);
    EXPECT_TRUE(file.message.starts_with("proxy simulation failed: curl: (1)")) << file.message;
    EXPECT_NE(file.message.find("file"), std::string::npos) << file.message;
    EXPECT_FALSE(file.details.contains("body_preview"));

    for (const char* url : {"-o/tmp/x", " --config=/etc/passwd"}) {
        check.test_url = url;
        const CheckResult dash = run(check);
        EXPECT_EQ(dash.status, CheckStatus::down);
        EXPECT_EQ(dash.message, "proxy test URL must not begin with \"-\"");
    }
    EXPECT_EQ(lab_->log(ProxyLab::kSocksPort), before);  // nothing reached the proxy
}

TEST_F(ProxyBackedProbe, UnreachableEntriesAndTheDefaultUrl) {
    auto check = proxy_check(ProxyType::socks5, 1, "/generate_204");
    check.test_url = "   ";
    CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("socks5 proxy is not reachable at 127.0.0.1:1: connect failed: ")) << result.message;
    EXPECT_EQ(result.details.at("default_test_url"), std::string(default_proxy_test_url));
    EXPECT_TRUE(result.details.contains("proxy_connect_error"));
    EXPECT_EQ(result.endpoint, "127.0.0.1:1");
    EXPECT_EQ(result.ip_version, "ipv4");

    // A V2Ray-family monitor whose local entry is down, without a saved link: no client start.
    check.proxy_type = ProxyType::vless;
    check.local_entry_type = LocalEntryType::http;
    check.server_host = "remote.example";
    check.server_port = 443;
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("local http entry is not reachable at 127.0.0.1:1: connect failed: "))
        << result.message;
    EXPECT_TRUE(result.message.ends_with("or switch Local Entry Type to Direct listener only if you only want a "
                                         "listener reachability check."));

    check.proxy_host = "no-such-host.invalid";
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("local http entry host could not be resolved at no-such-host.invalid:1: "))
        << result.message;
    EXPECT_EQ(result.endpoint, "no-such-host.invalid:1");
}

// The check's account, or the embedded client's account of the run in its place, reaches curl
// on its standard input only.
TEST(ProxyCurl, ArgumentsKeepCredentialsOnStandardInput) {
    V2raySimulationCheck check;
    check.timeout_ms = 1001;
    check.ip_version = IpVersion::ipv6;
    check.username = "u";
    check.password = "p\"w";
    const auto socks =
        build_proxy_curl_request(check, LocalEntryType::socks5, "::1", 1082, " http://x/ ", check_proxy_account(check));
    const ArgList expected{"--silent", "--show-error", "--connect-timeout", "2", "--max-time", "2", "--output", "-",
                           "--write-out", "\n__CASTELLAVOR_PROXY_STATUS__:%{http_code}", "--proto", "=http,https",
                           "--proto-redir", "=http,https", "--ipv6", "--socks5-hostname", "[::1]:1082",
                           "--config", "-", "--url", " http://x/ "};
    EXPECT_EQ(socks.args, expected);
    EXPECT_EQ(socks.stdin_config, "proxy-user = \"u:p\\\"w\"\n");
    const auto run_account = build_proxy_curl_request(check, LocalEntryType::http, "127.0.0.1", 1082, "http://x/",
                                                      ProxyAccount{"castellavor-1f", "0a9b"});
    EXPECT_EQ(run_account.stdin_config, "proxy-user = \"castellavor-1f:0a9b\"\n");
    for (const std::string& arg : run_account.args) EXPECT_EQ(arg.find("0a9b"), std::string::npos) << arg;

    check.username.reset();
    EXPECT_FALSE(check_proxy_account(check).has_value());
    check.ip_version = IpVersion::ipv4;
    const auto https =
        build_proxy_curl_request(check, LocalEntryType::https, "proxy.example", 443, "https://t/", std::nullopt);
    EXPECT_EQ(https.stdin_config, std::nullopt);
    EXPECT_EQ(std::vector<std::string>(https.args.end() - 5, https.args.end()),
              (std::vector<std::string>{"--ipv4", "--proxy", "https://proxy.example:443", "--url", "https://t/"}));
}

TEST(ProxyCurl, SecondsAndLoopbackHosts) {
    EXPECT_EQ(proxy_curl_seconds(0), 1u);
    EXPECT_EQ(proxy_curl_seconds(1), 1u);
    EXPECT_EQ(proxy_curl_seconds(1000), 1u);
    EXPECT_EQ(proxy_curl_seconds(1001), 2u);
    for (const char* host : {"localhost", " LocalHost ", "127.0.0.1", "127.8.9.10", "::1", "[::1]", " [::1] ", "[127.0.0.1]"})
        EXPECT_TRUE(is_loopback_entry_host(host)) << host;
    for (const char* host : {"", "128.0.0.1", "127.0.0", "::2", "0:0:0:0:0:0:0:2", "localhost.example", "10.0.0.1"})
        EXPECT_FALSE(is_loopback_entry_host(host)) << host;
}

TEST(ProxyMessages, EntryFailuresByProxyType) {
    EXPECT_EQ(describe_entry_resolve_failure(ProxyType::https, LocalEntryType::socks5, "h:1", "boom"),
              "https proxy host could not be resolved at h:1: boom");
    EXPECT_EQ(describe_entry_connect_failure(ProxyType::socks5, LocalEntryType::direct, "h:1", "boom"),
              "socks5 proxy is not reachable at h:1: boom");
    EXPECT_EQ(describe_entry_resolve_failure(ProxyType::trojan, LocalEntryType::socks5, "h:1", "boom"),
              "local socks5 entry host could not be resolved at h:1: boom. Keep Direct listener only if you only want "
              "a listener reachability check, or point this monitor at the real local Xray/V2Ray/Sing-box entry.");
    EXPECT_EQ(describe_entry_connect_failure(ProxyType::other_v2ray, LocalEntryType::https, "h:1", "boom"),
              "local https entry is not reachable at h:1: boom. Start the local Xray/V2Ray/Sing-box client on this "
              "server, update the local entry host and port, or switch Local Entry Type to Direct listener only if you "
              "only want a listener reachability check.");
}

}  // namespace
}  // namespace castellavor
