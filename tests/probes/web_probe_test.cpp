#include "probes/web_probe.hpp"

#include "probes/loopback_peers.hpp"
#include "probes/real_peers.hpp"
#include "support/namespace_thread.hpp"
#include "support/request_log_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace castellavor {
namespace {

WebCheck web_check(const std::string& host) {
    WebCheck check;
    check.id = "web-1";
    check.host = host;
    check.timeout_ms = 5000;
    return check;
}

std::optional<ProbeAddress> resolved_for(const WebRequestPlan& plan, IpVersion ip_version) {
    auto resolved = resolve_probe_address(plan.connect_host, plan.port, ip_version);
    return resolved ? std::optional(*resolved) : std::nullopt;
}

std::string config_for(const WebCheck& check, bool https) {
    const WebRequestPlan plan = plan_web_request(check, https);
    return build_curl_config(plan, check, resolved_for(plan, check.ip_version));
}

std::vector<std::string> fixed_arguments(const std::string& seconds, const std::string& method) {
    return {"--silent",   "--show-error", "--connect-timeout", seconds, "--max-time", seconds, "--request", method,
            "--output",   "-",            "--write-out",       "\n__CASTELLAVOR_STATUS__:%{http_code}"};
}

// Nothing of the check but its method and time limit is on curl's command line: the names, the
// headers and the URL are in the configuration text it reads on standard input.
TEST(WebProbePlan, CurlArgumentsAndConfigurationText) {
    WebCheck plain = web_check("example.com");
    const WebRequestPlan plain_plan = plan_web_request(plain, true);
    EXPECT_EQ(build_curl_arguments(plain_plan, plain.ip_version), fixed_arguments("5", "GET"));
    EXPECT_EQ(plain_plan.url, "https://example.com/");
    EXPECT_EQ(config_for(plain, true), "url = \"https://example.com/\"\n");

    // The URL carries the TLS name; the Host header and the connection go to the host.
    WebCheck named = web_check("192.0.2.10");
    named.tls_server_name = "site.test";
    named.port = 8443;
    named.method = "post";
    named.path = "health";
    named.ip_version = IpVersion::ipv4;
    named.timeout_ms = 1500;
    named.headers = {{"X-B", "two"}, {"Accept", "text/\"html\"\\"}};
    std::vector<std::string> expected = fixed_arguments("2", "POST");
    expected.push_back("--ipv4");
    EXPECT_EQ(build_curl_arguments(plan_web_request(named, true), named.ip_version), expected);
    EXPECT_EQ(config_for(named, true),
              "connect-to = \"::192.0.2.10:8443\"\n"
              "header = \"Host: 192.0.2.10\"\n"
              "header = \"Accept: text/\\\"html\\\"\\\\\"\n"
              "header = \"X-B: two\"\n"
              "url = \"https://site.test:8443/health\"\n");

    // Over http the URL takes the Host header's name, so no Host line is needed.
    WebCheck virtual_host = web_check("192.0.2.10");
    virtual_host.host_header = "virtual.test";
    virtual_host.tls_server_name = "ignored.test";
    virtual_host.ip_version = IpVersion::ipv6;
    virtual_host.timeout_ms = 0;
    const WebRequestPlan virtual_plan = plan_web_request(virtual_host, false);
    EXPECT_EQ(virtual_plan.url, "http://virtual.test/");
    // 192.0.2.10 is no IPv6 address: nothing resolved, so curl is sent to the name itself.
    EXPECT_EQ(config_for(virtual_host, false),
              "connect-to = \"::192.0.2.10:80\"\n"
              "url = \"http://virtual.test/\"\n");
    expected = fixed_arguments("1", "GET");
    expected.push_back("--ipv6");
    EXPECT_EQ(build_curl_arguments(virtual_plan, virtual_host.ip_version), expected);
}

TEST(WebProbePlan, ConnectHostByNameIsPinnedToItsAddress) {
    WebCheck check = web_check("site.test");
    check.connect_host = "localhost";
    check.port = 8443;
    EXPECT_EQ(config_for(check, true), "connect-to = \"::127.0.0.1:8443\"\nurl = \"https://site.test:8443/\"\n");

    check.connect_host = "::1";
    EXPECT_EQ(config_for(check, true), "connect-to = \"::[::1]:8443\"\nurl = \"https://site.test:8443/\"\n");
    // A zone goes to "connect-to" as written (curl resolves it there), into a URL as "%25".
    check.connect_host = "fe80::1%25x0";
    EXPECT_EQ(config_for(check, true), "connect-to = \"::[fe80::1%25x0]:8443\"\nurl = \"https://site.test:8443/\"\n");
    WebCheck zoned = web_check("fe80::1%25x0");
    EXPECT_EQ(plan_web_request(zoned, false).url, "http://[fe80::1%2525x0]/");
}

TEST(WebProbePlan, DerivedValues) {
    struct Case {
        uint64_t timeout_ms;
        uint64_t seconds;
    };
    for (const Case c : {Case{1, 1}, Case{1500, 2}, Case{0, 1}, Case{3000, 3}, Case{UINT64_MAX, UINT64_MAX / 1000 + 1}}) {
        WebCheck check = web_check("h");
        check.timeout_ms = c.timeout_ms;
        EXPECT_EQ(plan_web_request(check, false).timeout_secs, c.seconds) << c.timeout_ms;
    }
    WebCheck check = web_check("2001:db8::1");
    check.path = "";
    EXPECT_EQ(plan_web_request(check, true).url, "https://[2001:db8::1]/");
    check.host = "[2001:db8::1]";
    check.port = 80;
    EXPECT_EQ(plan_web_request(check, true).url, "https://[2001:db8::1]:80/");
    check.method = "straße";
    EXPECT_EQ(plan_web_request(check, true).method, "STRASSE");
    // The server is asked for the path the page shows: curl would refuse a blank, and take a "#" for
    // the end of the path.
    check.path = "/status page#2/\u0641?full=1&x=%41";
    EXPECT_EQ(plan_web_request(check, true).url, "https://[2001:db8::1]:80/status%20page%232/%D9%81?full=1&x=%41");

    // An international name is requested by its ASCII form; an IPv6 host typed as in a URL is
    // connected to without its brackets, with no pinning of its own.
    WebCheck international = web_check("bücher.example");
    EXPECT_EQ(plan_web_request(international, true).url, "https://xn--bcher-kva.example/");
    EXPECT_EQ(plan_web_request(international, true).header_host, "xn--bcher-kva.example");
    WebCheck bracketed = web_check("[::1]");
    EXPECT_EQ(plan_web_request(bracketed, false).connect_host, "::1");
    EXPECT_EQ(plan_web_request(bracketed, false).url, "http://[::1]/");
    EXPECT_EQ(config_for(bracketed, false), "url = \"http://[::1]/\"\n");
}

class WebProbeOverHttp : public ::testing::Test {
protected:
    testing::WebServer server;

    WebCheck local_check() {
        WebCheck check = web_check("127.0.0.1");
        check.port = server.port();
        return check;
    }
};

TEST_F(WebProbeOverHttp, StatusListsAndBodyTests) {
    WebCheck check = local_check();
    check.path = "/ok";
    const CheckResult up = run_web_probe(check, false);
    EXPECT_EQ(up.status, CheckStatus::up) << up.message;
    EXPECT_EQ(up.kind, "http");
    EXPECT_EQ(up.message, "http request succeeded");
    EXPECT_TRUE(up.latency_ms.has_value());
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(up.endpoint, endpoint);
    EXPECT_EQ(up.ip_version, "ipv4");
    EXPECT_EQ(up.details.at("host"), "127.0.0.1");
    EXPECT_EQ(up.details.at("path"), "/ok");
    EXPECT_EQ(up.details.at("resolved_endpoint"), endpoint);
    EXPECT_EQ(up.details.at("status_line"), "HTTP status 200");
    EXPECT_EQ(up.details.at("status_code"), 200);
    EXPECT_EQ(up.details.at("body_preview"), "method=GET host=" + endpoint + " path=/ok x-probe=None\n");

    check.path = "/status/404";
    const CheckResult not_found = run_web_probe(check, false);
    EXPECT_EQ(not_found.status, CheckStatus::down);
    EXPECT_EQ(not_found.message, "unexpected http status: 404");
    EXPECT_FALSE(not_found.latency_ms.has_value());
    EXPECT_EQ(not_found.details.at("status_code"), 404);

    check.expected_status = {404};
    EXPECT_EQ(run_web_probe(check, false).status, CheckStatus::up);
    check.path = "/ok";
    check.expected_status = {204};
    EXPECT_EQ(run_web_probe(check, false).message, "unexpected http status: 200");

    check.expected_status = {};
    check.body_contains = "path=/ok";
    EXPECT_EQ(run_web_probe(check, false).status, CheckStatus::up);
    check.body_contains = "PATH=/ok";
    const CheckResult missing = run_web_probe(check, false);
    EXPECT_EQ(missing.message, "response body did not contain expected text: PATH=/ok");
    EXPECT_TRUE(missing.details.contains("body_preview"));
}

// A path is one literal URL: "[", "]", "{" and "}" never make curl send several requests, nor
// refuse the path as a pattern that does not read ("bad range in URL").
TEST(WebProbe, EachPathIsOneRequestForExactlyThatPath) {
    testing::RequestLogServer server;
    for (const std::string path : {"/q?filter[status]=up", "/item[1-3]", "/a]b", "/a{b,c}", "/c}d"}) {
        WebCheck check = web_check("127.0.0.1");
        check.port = server.port();
        check.path = path;
        const std::size_t before = server.lines().size();
        const CheckResult result = run_web_probe(check, false);
        EXPECT_EQ(result.status, CheckStatus::up) << path << ": " << result.message;
        const std::vector<std::string> lines = server.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  std::vector<std::string>{"GET " + path + " HTTP/1.1"});
    }
}

TEST_F(WebProbeOverHttp, MethodHeadersAndHostHeader) {
    WebCheck check = local_check();
    check.method = "patch";
    check.headers = {{"X-Probe", "line one\ttab"}};
    check.host_header = "virtual.test";
    const CheckResult result = run_web_probe(check, false);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("host"), "virtual.test");
    EXPECT_EQ(result.details.at("body_preview"), "method=PATCH host=virtual.test:" + std::to_string(server.port()) +
                                                     " path=/ x-probe=line one\ttab\n");
}

// curl matches a host named in --connect-to against an IPv6 URL host only as it writes it, and
// refused the unbracketed "::1:PORT" (or any IPv6 host in --resolve) outright: such a monitor with
// a connect host of its own was down whatever its server did.
TEST_F(WebProbeOverHttp, AnIpv6HostIsReachedThroughAnotherConnectHost) {
    WebCheck check = local_check();
    check.host = "::1";
    check.connect_host = "127.0.0.1";
    const CheckResult result = run_web_probe(check, false);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.endpoint, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(result.details.at("body_preview"),
              "method=GET host=[::1]:" + std::to_string(server.port()) + " path=/ x-probe=None\n");
}

TEST_F(WebProbeOverHttp, AnInternationalHostIsSentInItsAsciiForm) {
    WebCheck check = local_check();
    check.host = "مثال.ایران";
    check.connect_host = "127.0.0.1";
    const CheckResult result = run_web_probe(check, false);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_NE(result.details.at("body_preview").get<std::string>().find(
                  "host=xn--mgbh0fb.xn--mgba3a4f16a:" + std::to_string(server.port())),
              std::string::npos)
        << result.details.at("body_preview");
}

TEST_F(WebProbeOverHttp, FailuresOfCurlAndOfResolution) {
    WebCheck closed = web_check("127.0.0.1");
    closed.port = testing::closed_tcp_port();
    const CheckResult refused = run_web_probe(closed, false);
    EXPECT_EQ(refused.status, CheckStatus::down);
    EXPECT_TRUE(refused.message.starts_with("curl request failed: curl: (7) ")) << refused.message;
    EXPECT_FALSE(refused.details.contains("status_code"));
    EXPECT_TRUE(refused.details.contains("resolved_endpoint"));

    WebCheck unknown = web_check("no-such-host.invalid");
    unknown.port = server.port();
    const CheckResult unresolved = run_web_probe(unknown, false);
    EXPECT_TRUE(unresolved.message.starts_with("curl request failed: curl: (6) ")) << unresolved.message;
    EXPECT_EQ(unresolved.endpoint, "no-such-host.invalid");
    EXPECT_EQ(unresolved.ip_version, "any");
    EXPECT_FALSE(unresolved.details.contains("resolved_endpoint"));
    EXPECT_EQ(unresolved.details.size(), 2u);
}

class WebProbeOverHttps : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("CURL_CA_BUNDLE", certificates.ca_file().c_str(), 1); }
    void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

    testing::SiteCertificates certificates;
    testing::WebServer server{&certificates};
};

TEST_F(WebProbeOverHttps, TlsNameHostHeaderAndConnectHostByName) {
    // The URL and TLS name are site.test, the Host header the address, the connection local.
    WebCheck check = web_check("127.0.0.1");
    check.tls_server_name = "site.test";
    check.port = server.port();
    const CheckResult named = run_web_probe(check, true);
    EXPECT_EQ(named.status, CheckStatus::up) << named.message;
    EXPECT_EQ(named.kind, "https");
    EXPECT_EQ(named.details.at("body_preview"), "method=GET host=127.0.0.1 path=/ x-probe=None\n");

    // A connect host given by name reaches the server under the certificate's name.
    WebCheck by_name = web_check("other.test");
    by_name.connect_host = "localhost";
    by_name.port = server.port();
    by_name.path = "/status/301";
    const CheckResult redirected = run_web_probe(by_name, true);
    EXPECT_EQ(redirected.status, CheckStatus::up) << redirected.message;
    EXPECT_EQ(redirected.endpoint, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(redirected.details.at("status_code"), 301);

    // A name the certificate does not carry fails the TLS check.
    check.tls_server_name = "wrong.test";
    const CheckResult mismatch = run_web_probe(check, true);
    EXPECT_EQ(mismatch.status, CheckStatus::down);
    EXPECT_TRUE(mismatch.message.starts_with("curl request failed: curl: (60) ")) << mismatch.message;
}

TEST(WebProbe, HeadAgainstAKeepAliveServerEndsWithTheHeaders) {
    // An HTTP/1.1 server that announces a length, sends no body to HEAD and keeps the
    // connection open, as keep-alive servers do.
    std::atomic<bool> saw_head{false};
    testing::ScriptedTcpPeer server([&saw_head](int connection) {
        const std::string request_line = testing::receive_line(connection);
        saw_head = request_line.starts_with("HEAD / HTTP/1.1");
        while (testing::receive_line(connection).size() > 2) {
        }
        testing::send_text(connection, "HTTP/1.1 200 OK\r\nContent-Length: 512\r\n"
                                       "Connection: keep-alive\r\n\r\n");
        char byte;
        for (int waited = 0; waited < 800 && ::recv(connection, &byte, 1, MSG_DONTWAIT) != 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    WebCheck check = web_check("127.0.0.1");
    check.port = server.port();
    check.method = "head";
    // A probe that waited for a body would sit out the whole time-out; the margin is for a busy machine.
    check.timeout_ms = 30000;
    const auto start = std::chrono::steady_clock::now();
    const CheckResult result = run_web_probe(check, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(saw_head);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("status_code"), 200);
    EXPECT_EQ(result.details.at("body_preview"), "");

    // curl reads no body after --head; "--request HEAD" would wait for the announced one.
    const std::vector<std::string> expected{"--silent",   "--show-error", "--connect-timeout", "30",
                                            "--max-time", "30",           "--head",            "--no-include",
                                            "--output",   "-",            "--write-out",
                                            "\n__CASTELLAVOR_STATUS__:%{http_code}"};
    EXPECT_EQ(build_curl_arguments(plan_web_request(check, false), check.ip_version), expected);
}

// The node's namespace and a server's, joined by a veth whose node end holds fe80::2 and whose
// server end holds fe80::1, where Python's HTTP server listens; the node has a second link of its
// own, up, with nothing behind it.
class WebProbeOnALink : public ::testing::Test {
protected:
    static void ip(const testing::NetworkNamespace& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns.name()});
        const ProcessOutcome outcome = testing::run_checked("ip", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    }

    void join(const std::string& link, const std::string& other_link) {
        ip(node_ns, {"link", "add", link, "type", "veth", "peer", "name", "cvsrv0", "netns", server_ns.name()});
        ip(node_ns, {"link", "add", other_link, "type", "veth", "peer", "name", other_link + "p"});
        ip(node_ns, {"addr", "add", "fe80::2/64", "dev", link, "nodad"});
        ip(server_ns, {"addr", "add", "fe80::1/64", "dev", "cvsrv0", "nodad"});
        for (const std::string& name : {link, other_link, other_link + "p"}) ip(node_ns, {"link", "set", name, "up"});
        ip(server_ns, {"link", "set", "cvsrv0", "up"});
        ASSERT_TRUE(testing::wait_for_operstate(node_ns, link, "up"));
        server = std::make_unique<testing::BackgroundProcess>(
            "ip", server_ns.wrap(testing::kSystemPython, {"-m", "http.server", std::to_string(port), "--bind", "::"}));
        ASSERT_TRUE(testing::wait_until(
            [&] {
                return server_ns.run("ss", {"-H", "-ltn"}).stdout_text().find(":" + std::to_string(port) + " ") !=
                       std::string::npos;
            },
            std::chrono::seconds(60)))
            << server->output();
    }

    CheckResult probe_from_node(const WebCheck& check) {
        CheckResult result;
        testing::run_in_namespace(node_ns, [&] { result = run_web_probe(check, false); });
        return result;
    }

    testing::NetworkNamespace node_ns;
    testing::NetworkNamespace server_ns;
    const uint16_t port = testing::free_tcp_port();
    std::unique_ptr<testing::BackgroundProcess> server;
};

// The server holds fe80::1 on the link the connect host names, the node holds fe80::1 on another
// link: the request goes through the named link (curl's own resolving keeps the zone, which a
// pinned address would lose) and the server there answers.
TEST_F(WebProbeOnALink, ALinkLocalConnectHostIsReachedThroughItsOwnLink) {
    join("cvwl0", "cvwl2");
    ip(node_ns, {"addr", "add", "fe80::1/64", "dev", "cvwl2", "nodad"});

    WebCheck check = web_check("api.test");
    check.connect_host = "fe80::1%cvwl0";
    check.port = port;
    const CheckResult result = probe_from_node(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("resolved_endpoint"), "[fe80::1%cvwl0]:" + std::to_string(port));
    EXPECT_NE(server->output().find("\"GET / HTTP/1.1\" 200"), std::string::npos) << server->output();
}

// A zone is an interface's name as written: one that begins with two hexadecimal digits ("25x0")
// reaches curl's URL with its "%" written "%25" (curl read "fe80::1%25x0" in brackets as the
// interface "x0", and the monitor was down while its server was up), and --connect-to as it is.
TEST_F(WebProbeOnALink, AZoneBeginningWithHexDigitsIsReachedAsWritten) {
    join("25x0", "x0");  // "x0": where the misread zone led
    const struct {
        std::string host;
        std::optional<std::string> connect_host;
    } cases[] = {{"fe80::1%25x0", std::nullopt}, {"api.test", "fe80::1%25x0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        WebCheck check = web_check(c.host);
        check.connect_host = c.connect_host;
        check.port = port;
        const CheckResult result = probe_from_node(check);
        EXPECT_EQ(result.status, CheckStatus::up) << result.message;
        EXPECT_EQ(result.details.at("resolved_endpoint"), "[fe80::1%25x0]:" + std::to_string(port));
    }
}

TEST(WebProbe, HugeBodiesAreJudgedOnTheirHeadOnly) {
    // A server that sends a body far larger than the cap, without a length.
    testing::ScriptedTcpPeer flood([](int connection) {
        while (testing::receive_line(connection).size() > 2) {
        }  // the request line and headers, up to the blank line
        testing::send_text(connection, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstart of body ");
        const std::string chunk(65536, 'z');
        for (std::size_t sent = 0; sent < 8 * kWebBodyCap; sent += chunk.size()) testing::send_text(connection, chunk);
    });
    WebCheck check = web_check("127.0.0.1");
    check.port = flood.port();
    check.timeout_ms = 20000;
    check.body_contains = "start of body";
    const CheckResult result = run_web_probe(check, false);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("status_code"), 200);
    EXPECT_EQ(result.details.at("body_preview"), "start of body " + std::string(226, 'z') + "...");
}

}  // namespace
}  // namespace castellavor
