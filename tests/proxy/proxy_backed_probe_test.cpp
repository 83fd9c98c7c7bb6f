/*
 * Checks that one curl request sent through a SOCKS5 or HTTP proxy ends in the right CheckResult.
 * The fixture tests build a check, run it on a thread that has joined the lab's network namespace,
 * and compare the result with what the lab's proxies logged. The lab and its logs are shared by
 * the suite and grow from test to test, so a test reading them must know which entries are its
 * own. The plain tests at the end need no lab: they compare the curl arguments, the text for
 * curl's standard input, the timeout rounding, the loopback test and the message texts directly.
 */
#include "proxy/proxy_backed_probe.hpp"
#include "proxy/simulation_check.hpp"
#include "proxy/simulation_endpoint.hpp"

#include "proxy_lab.hpp"
#include "support/request_log_server.hpp"
#include "support/secret_watch.hpp"
#include "util/text_split.hpp"
#include "util/url_coding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace castellavor {
namespace {

using testing::ProxyLab;

// Aims the URL at the lab's web server; a caller passing an empty path replaces test_url
// afterwards. Fields not set here keep the struct's defaults, which several tests rely on, such as
// the "direct" local entry type and the default status rule.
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
    // The lab's members are destroyed in reverse order of declaration, so the server processes go
    // before the directory and the namespace they use.
    static void TearDownTestSuite() { lab_.reset(); }
    // Blocks until the check is done, because run_inside joins its thread; that is why the lambda
    // may capture by reference. If the namespace cannot be joined, a failure is recorded and
    // reading the empty result then throws.
    CheckResult run(const V2raySimulationCheck& check) {
        return testing::run_inside(lab_->ns(), [&] { return run_proxy_simulation_check(check, no_client_places()); });
    }
    // Static because gtest builds a new fixture object for each test, while the servers have to
    // outlive them all.
    static std::unique_ptr<ProxyLab> lab_;
};

std::unique_ptr<ProxyLab> ProxyBackedProbe::lab_;

// Has to be the first test of the suite to use the plain SOCKS5 port, since it reads the first
// line of that proxy's log.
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
        // This detail appears only when the check's own URL is blank;
        // UnreachableEntriesAndTheDefaultUrl covers that side.
        EXPECT_FALSE(result.details.contains("default_test_url"));
        EXPECT_FALSE(result.details.contains("embedded_local_entry"));
    }
    // The request went through each proxy, the host name left to the SOCKS5 proxy.
    const auto socks = nlohmann::json::parse(lab_->log(ProxyLab::kSocksPort).substr(0, lab_->log(ProxyLab::kSocksPort).find('\n')));
    // These values come from the first log line alone. Address type 3 is SOCKS5's domain name
    // form, so "localhost" was not resolved before it reached the proxy.
    EXPECT_EQ(socks["host"], "localhost");
    EXPECT_EQ(socks["port"], ProxyLab::kWebPort);
    EXPECT_EQ(socks["address_type"], 3);
    // For a plain http URL the HTTP proxy gets the whole URL as its request target, not just the
    // path, so the log has to show the absolute form.
    EXPECT_NE(lab_->log(ProxyLab::kHttpPort).find(R"("target": "http://127.0.0.1:8080/generate_204")"), std::string::npos)
        << lab_->log(ProxyLab::kHttpPort);
}

// The test URL is one literal URL: "[", "]", "{" and "}" in it never make curl send several
// requests through the proxy, nor refuse the URL as a pattern that does not read.
TEST_F(ProxyBackedProbe, TheTestUrlIsOneRequestForExactlyThatUrl) {
    constexpr uint16_t kLoggedPort = 8090;
    const testing::RequestLogServer server("127.0.0.1", kLoggedPort, &lab_->ns());
    for (const auto& [type, port] : {std::pair{ProxyType::socks5, ProxyLab::kSocksPort}, std::pair{ProxyType::http, ProxyLab::kHttpPort}}) {
        // With curl's URL patterns on, "/item[1-3]" would become three requests and "/{g1,g2}"
        // two, while the lone "]" and "}" would be refused as unmatched.
        for (const std::string path : {"/q?filter[status]=up", "/item[1-3]", "/a]b", "/{g1,g2}", "/c}d"}) {
            auto check = proxy_check(type, port, "");
            check.test_url = "http://127.0.0.1:" + std::to_string(kLoggedPort) + path;
            // The server keeps its lines over all ten runs, so only those after this count belong
            // to the current one.
            const std::size_t before = server.lines().size();
            const CheckResult result = run(check);
            EXPECT_EQ(result.status, CheckStatus::up) << enum_json_text(type) << " " << path << ": " << result.message;
            const std::vector<std::string> lines = server.lines();
            // Comparing with a one-element list checks the number of requests and the exact path
            // together.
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
        // The log holds JSON, so the quotes inside the password show up escaped. The password's
        // own ":" also has to survive the user:password form.
        EXPECT_NE(lab_->log(port).find(R"("password": "lab \"pass\":word")"), std::string::npos) << lab_->log(port);

        check.password = "wrong";
        const CheckResult wrong = run(check);
        EXPECT_EQ(wrong.status, CheckStatus::down) << port;
        // The two proxies refuse in different ways. A failed SOCKS5 handshake leaves no HTTP
        // status, so curl's own error 97 is reported; the HTTP proxy answers 407, which fails the
        // status rule like any other unexpected status.
        if (port == ProxyLab::kSocksAuthPort)
            EXPECT_TRUE(wrong.message.starts_with("proxy simulation failed: curl: (97)")) << wrong.message;
        else
            EXPECT_EQ(wrong.message, "unexpected proxy test status: 407");
    }
}

// The monitor's account reaches the proxy as typed, "%41", "%25", ":" and "@" included (HTTP's
// Basic scheme cannot carry a ":" in a user name, so that user has none), and its test URL's
// password reaches the server. While the request waits at the server, neither the account nor
// the URL's password is in any argument list or readable environment.
TEST_F(ProxyBackedProbe, TheAccountArrivesAsTypedAndNoSecretIsOnACommandLine) {
    // One account per proxy type, sent to the ports started without a required user, so the
    // assertions rest on what the proxy logged and not on whether it accepted the account.
    struct Case {
        ProxyType type;
        uint16_t port;
        std::string user, password;
    };
    // One decoding too many would show: "%41" would turn into "A" and "%25" into "%".
    const Case cases[] = {
        {ProxyType::socks5, ProxyLab::kSocksPort, "us:er@%41-socks", "pa%25ss:@%41-socks"},
        {ProxyType::http, ProxyLab::kHttpPort, "us@%41er-http", "pa%25:@%41ss-http"},
    };
    for (const Case& c : cases) {
        const std::string name(enum_json_text(c.type));
        const std::string url_password = "Url:Secret@%41-" + name;
        // Inside a URL the password must be encoded, as its "@" and ":" would otherwise be taken
        // for separators. The server has to see it decoded again, which the /whoami body shows.
        const std::string url_userinfo = "tu:" + percent_encode(url_password) + "@";
        auto check = proxy_check(c.type, c.port, "");
        check.username = c.user;
        check.password = c.password;
        check.test_url = "http://" + url_userinfo + "127.0.0.1:" + std::to_string(ProxyLab::kWebPort) + "/whoami";
        check.body_contains = "tu:" + url_password;
        const CheckResult whoami = run(check);
        EXPECT_EQ(whoami.status, CheckStatus::up) << name << ": " << whoami.message;

        // Watches for both spellings of the URL's password, since the encoded one would give it
        // away just as well. It is set up before the held request starts, so that curl's whole
        // life is covered.
        testing::SecretPoller poller({}, {c.user, c.password, url_password, percent_encode(url_password)});
        testing::ArgumentRecorders recorders({"curl"});
        // The gate is a file named after the proxy type, so opening it for the first case does not
        // let the second case's request through.
        check.test_url = "http://" + url_userinfo + "127.0.0.1:" + std::to_string(ProxyLab::kWebPort) + "/gate/" + name;
        // The gate answers 204 without the /whoami text, so the old body rule would fail the
        // check.
        check.body_contains.reset();
        // The log already holds the /whoami request and those of earlier tests; only growth beyond
        // this size shows that the held request has arrived.
        const std::size_t logged = lab_->log(c.port).size();
        // Runs on another thread because run() does not return until the gate is open, and this
        // thread is the one that opens it.
        auto held = std::async(std::launch::async, [&] { return run(check); });
        // The request went through the proxy and waits at the server until the poller read every
        // process once more.
        EXPECT_TRUE(testing::wait_until([&] { return lab_->log(c.port).size() > logged; }, std::chrono::seconds(60)));
        // A full round counts only while curl is alive and waiting. The check's limit of 4000 ms
        // keeps running meanwhile, so a slow round would end the request before the gate opens.
        EXPECT_TRUE(poller.wait_for_a_whole_round());
        // Must come before held.get(), which would otherwise wait for a request that can only time
        // out.
        lab_->open_gate(name);
        const CheckResult result = held.get();
        EXPECT_EQ(result.status, CheckStatus::up) << name << ": " << result.message;
        poller.stop();
        EXPECT_EQ(poller.hits(), std::vector<std::string>{}) << name;
        const std::vector<std::string> lists = recorders.lists();
        // Exactly one list means that one curl was started and that the recorder saw it. Without
        // this, the loop below would pass over an empty list and prove nothing.
        EXPECT_EQ(lists.size(), 1u) << name << ": " << ::testing::PrintToString(lists);
        for (const std::string& list : lists)
            for (const std::string& secret : {c.user, c.password, url_password, percent_encode(url_password)})
                EXPECT_EQ(list.find(secret), std::string::npos) << list;

        const std::string log = lab_->log(c.port);
        std::vector<nlohmann::json> entries;
        // With exceptions turned off, a line that is not JSON becomes a discarded value here
        // instead of throwing.
        for (std::string_view line : split_lines(log))
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line, nullptr, false));
        // Has to be an ASSERT: with fewer than two entries the index size() - 2 below would wrap
        // around.
        ASSERT_GE(entries.size(), 2u) << log;
        // The last two entries are this case's /whoami and gate requests; anything before them
        // comes from earlier tests.
        for (const nlohmann::json& entry : {entries[entries.size() - 2], entries.back()}) {
            EXPECT_EQ(entry.value("username", ""), c.user) << log;
            EXPECT_EQ(entry.value("password", ""), c.password) << log;
        }
    }
}

// Walks one check object through the status rule and then the body rule, so each step inherits the
// fields set before it.
TEST_F(ProxyBackedProbe, StatusAndBodyRules) {
    auto check = proxy_check(ProxyType::socks5, ProxyLab::kSocksPort, "/status/500");
    EXPECT_EQ(run(check).message, "unexpected proxy test status: 500");
    check.test_url = ProxyLab::url("/status/200");
    // An explicit list replaces the default rule: 200 is refused once only 204 is listed.
    check.expected_status = {204};
    EXPECT_EQ(run(check).message, "unexpected proxy test status: 200");
    // Goes back to the default rule, under which the 500 above was refused and the 200 from /echo
    // passes.
    check.expected_status = {};
    check.test_url = ProxyLab::url("/echo/all%20is%20well");
    check.body_contains = "is well";
    EXPECT_EQ(run(check).status, CheckStatus::up);
    // The match is case-sensitive: "all is well" contains "is well" but not "Is Well".
    check.body_contains = "Is Well";
    const CheckResult missing = run(check);
    EXPECT_EQ(missing.message, "proxy test body did not contain expected text: Is Well");
    EXPECT_EQ(missing.details.at("body_preview"), "all is well");
    // An empty expected text is found in any body, so it acts as no rule at all.
    check.body_contains = "";
    EXPECT_EQ(run(check).status, CheckStatus::up);
}

TEST_F(ProxyBackedProbe, ABodyHoldingTheMarkerCannotFakeTheStatus) {
    // The body decodes to "x", a newline and a copy of the line curl writes after the body. The
    // full output thus holds the marker twice, first with 500 and last with the real 200, so only
    // the last one may count as the status and the first stays in the preview.
    auto check = proxy_check(ProxyType::http, ProxyLab::kHttpPort, "/echo/x%0A__CASTELLAVOR_PROXY_STATUS__:500");
    check.expected_status = {200};
    const CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("status_code"), 200);
    EXPECT_EQ(result.details.at("body_preview"), "x\n__CASTELLAVOR_PROXY_STATUS__:500");
}

TEST_F(ProxyBackedProbe, UnsafeOrUnusableTestUrlsAreRefused) {
    // The shared log already has entries, so the proof that nothing was sent is that the whole
    // text stays the same.
    const std::string before = lab_->log(ProxyLab::kSocksPort);
    auto check = proxy_check(ProxyType::socks5, ProxyLab::kSocksPort, "");
    check.test_url = "file:///etc/passwd";
    const CheckResult file = run(check);
    EXPECT_EQ(file.status, CheckStatus::down);
    // Error 1 is curl's unsupported protocol: the request allows only http and https through
    // --proto, so the file is not read.
    EXPECT_TRUE(file.message.starts_with("proxy simulation failed: curl: (1)")) << file.message;
    EXPECT_NE(file.message.find("file"), std::string::npos) << file.message;
    EXPECT_FALSE(file.details.contains("body_preview"));

    // The second URL has a space before its dash and gets the same message, so leading blanks do
    // not hide the dash.
    for (const char* url : {"-o/tmp/x", " --config=/etc/passwd"}) {
        check.test_url = url;
        const CheckResult dash = run(check);
        EXPECT_EQ(dash.status, CheckStatus::down);
        EXPECT_EQ(dash.message, "proxy test URL must not begin with \"-\"");
    }
    EXPECT_EQ(lab_->log(ProxyLab::kSocksPort), before);  // nothing reached the proxy
}

TEST_F(ProxyBackedProbe, UnreachableEntriesAndTheDefaultUrl) {
    // Nothing in the lab's namespace listens on port 1, so the connection is refused.
    auto check = proxy_check(ProxyType::socks5, 1, "/generate_204");
    // A blank URL counts as none: the default is filled in and reported in the details, although
    // the entry's failed connection is what decides the result.
    check.test_url = "   ";
    CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("socks5 proxy is not reachable at 127.0.0.1:1: connect failed: ")) << result.message;
    EXPECT_EQ(result.details.at("default_test_url"), std::string(default_proxy_test_url));
    EXPECT_TRUE(result.details.contains("proxy_connect_error"));
    EXPECT_EQ(result.endpoint, "127.0.0.1:1");
    // On this failure the family comes from the address that was tried, unlike the "any" of a
    // successful run.
    EXPECT_EQ(result.ip_version, "ipv4");

    // A V2Ray-family monitor whose local entry is down, without a saved link: no client start.
    check.proxy_type = ProxyType::vless;
    // The check still has port 1 and the blank URL from above. The remote server set next must not
    // show up as the failing endpoint, as the local entry is what gets tried.
    check.local_entry_type = LocalEntryType::http;
    check.server_host = "remote.example";
    check.server_port = 443;
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("local http entry is not reachable at 127.0.0.1:1: connect failed: "))
        << result.message;
    EXPECT_TRUE(result.message.ends_with("or switch Local Entry Type to Direct listener only if you only want a "
                                         "listener reachability check."));

    // The .invalid domain is reserved and never resolves, so this reaches the resolve error and
    // not the connect error.
    check.proxy_host = "no-such-host.invalid";
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("local http entry host could not be resolved at no-such-host.invalid:1: "))
        << result.message;
    // With no resolved address to show, the endpoint is the configured host and port.
    EXPECT_EQ(result.endpoint, "no-such-host.invalid:1");
}

// Nothing of the check but its time limit and address family is on curl's command line: the
// entry, the account (the check's, or the embedded client's of the run in its place) and the test
// URL reach curl on its standard input. curl splits the account at its first ":" and
// percent-decodes both parts, so both go percent-encoded.
TEST(ProxyCurl, ArgumentsKeepTheEntryAccountAndUrlOnStandardInput) {
    V2raySimulationCheck check;
    // One millisecond over a second, so that both curl limits have to be rounded up to 2.
    check.timeout_ms = 1001;
    check.ip_version = IpVersion::ipv6;
    check.username = "u:%41";
    check.password = "p\"w@%25:";
    // The IPv6 host is passed bare and must come back in brackets, or its colons would run into
    // the port. The blanks around the URL are kept as given.
    const auto socks = build_proxy_curl_request(check, LocalEntryType::socks5, "::1", 1082, " http://t:pw@x/ ",
                                                check_proxy_account(check));
    const ArgList expected{"--silent", "--show-error", "--connect-timeout", "2", "--max-time", "2", "--output", "-",
                           "--write-out", "\n__CASTELLAVOR_PROXY_STATUS__:%{http_code}", "--proto", "=http,https",
                           "--proto-redir", "=http,https", "--ipv6"};
    // Compares the whole list, so any extra argument fails the test, including one that would
    // carry the account or the URL.
    EXPECT_EQ(socks.args, expected);
    // "u:%41" becomes "u%3A%2541": the ":" and the "%" are both encoded, which leaves the
    // separator as the only bare ":". The password's quote becomes %22 and so cannot end the
    // quoted value.
    EXPECT_EQ(socks.stdin_config,
              "socks5-hostname = \"[::1]:1082\"\n"
              "proxy-user = \"u%3A%2541:p%22w%40%2525%3A\"\n"
              "url = \" http://t:pw@x/ \"\n");
    // The check still has its own username, yet the account passed in is the one written.
    const auto run_account = build_proxy_curl_request(check, LocalEntryType::http, "127.0.0.1", 1082, "http://x/",
                                                      ProxyAccount{"castellavor-1f", "0a9b"});
    EXPECT_EQ(run_account.stdin_config,
              "proxy = \"http://127.0.0.1:1082\"\nproxy-user = \"castellavor-1f:0a9b\"\nurl = \"http://x/\"\n");

    check.username.reset();
    // Without a username there is no account, even though the password is still set.
    EXPECT_FALSE(check_proxy_account(check).has_value());
    check.ip_version = IpVersion::ipv4;
    const auto https =
        build_proxy_curl_request(check, LocalEntryType::https, "proxy.example", 443, "https://t/", std::nullopt);
    EXPECT_EQ(https.stdin_config, "proxy = \"https://proxy.example:443\"\nurl = \"https://t/\"\n");
    EXPECT_EQ(https.args.back(), "--ipv4");
}

TEST(ProxyCurl, SecondsAndLoopbackHosts) {
    // Milliseconds round up to whole seconds with a minimum of 1, because curl takes a limit of 0
    // as no limit: 1000 gives 1 and 1001 gives 2.
    EXPECT_EQ(proxy_curl_seconds(0), 1u);
    EXPECT_EQ(proxy_curl_seconds(1), 1u);
    EXPECT_EQ(proxy_curl_seconds(1000), 1u);
    EXPECT_EQ(proxy_curl_seconds(1001), 2u);
    for (const char* host : {"localhost", " LocalHost ", "127.0.0.1", "127.8.9.10", "::1", "[::1]", " [::1] ", "[127.0.0.1]"})
        EXPECT_TRUE(is_loopback_entry_host(host)) << host;
    // Near misses: "127.0.0" is no complete IPv4 address, the long form ending in 2 is just "::2",
    // and "localhost.example" only starts like the loopback name.
    for (const char* host : {"", "128.0.0.1", "127.0.0", "::2", "0:0:0:0:0:0:0:2", "localhost.example", "10.0.0.1"})
        EXPECT_FALSE(is_loopback_entry_host(host)) << host;
}

TEST(ProxyMessages, EntryFailuresByProxyType) {
    // For an https or socks5 proxy the text names the proxy type and ignores the local entry type,
    // here socks5. The V2Ray-family types below are named after their local entry instead, and get
    // advice appended.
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
