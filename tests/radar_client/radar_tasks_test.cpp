// Radar task probes: their time-out and its clamp, the exact probe arguments, the reading of
// ping's output, the record's JSON, the targets refused, and real runs of ping and of an
// unsupported type.

#include "radar_client/radar_tasks.hpp"
#include "support/namespace_thread.hpp"
#include "support/program_stand_ins.hpp"
#include "support/request_log_server.hpp"
#include "support/scoped_environment.hpp"
#include "support/secret_watch.hpp"
#include "util/base64.hpp"
#include "util/url_coding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;

TEST(RadarTaskTimeout, WholeNumbersOnlyHeldBetweenOneAndTheCap) {
    struct Case {
        json details;
        uint64_t seconds;
    };
    const std::vector<Case> cases = {
        {nullptr, 15},
        {json::object(), 15},
        {json::array({5}), 15},
        {{{"timeout_seconds", 7}}, 7},
        {{{"timeout_seconds", 0}}, 1},
        {{{"timeout_seconds", 2.5}}, 15},
        {{{"timeout_seconds", 10.0}}, 15},
        {{{"timeout_seconds", -3}}, 15},
        {{{"timeout_seconds", "9"}}, 15},
        {{{"timeout_seconds", nullptr}}, 15},
        {{{"timeout_seconds", 60}}, 60},
        // The service could otherwise hold the monitor thread for days.
        {{{"timeout_seconds", 61}}, 60},
        {{{"timeout_seconds", uint64_t{18446744073709551615u}}}, 60},
    };
    for (const Case& c : cases) EXPECT_EQ(radar_task_timeout_secs(c.details), c.seconds) << c.details.dump();
    EXPECT_EQ(radar_task_timeout_secs({{"timeout_seconds", 100}}, 2), 2u);
}

// ping takes its target after the end of its options; curl takes nothing of the task on its
// command line (a task's URL may hold a secret), only on its standard input.
TEST(RadarTaskArguments, PingTakesTheTargetAfterEndOfOptionsAndCurlOnStandardInput) {
    EXPECT_EQ(radar_ping_arguments("-f", 15), (ArgList{"-n", "-c", "4", "-W", "15", "--", "-f"}));
    EXPECT_EQ(radar_ping_arguments("198.18.0.1", 1), (ArgList{"-n", "-c", "4", "-W", "4", "--", "198.18.0.1"}));
    EXPECT_EQ(radar_https_arguments(1),
              (ArgList{"--silent", "--show-error", "--connect-timeout", "1", "--max-time", "1", "--request", "GET",
                       "--output", "-", "--write-out", "\n__VANTOREL_Radar_STATUS__:%{http_code}:%{time_total}",
                       "--proto", "=https", "--proto-redir", "=https", "--proxy", "", "--noproxy", "*"}));
    EXPECT_EQ(radar_https_config("-https://u:p@site.test/"), "url = \"-https://u:p@site.test/\"\n");
    // Pinned to the checked address, whatever host curl reads in the URL.
    EXPECT_EQ(radar_https_config("https://site.test/", "198.18.0.1"),
              "connect-to = \"::198.18.0.1:\"\nurl = \"https://site.test/\"\n");
    EXPECT_EQ(radar_https_config("https://site.test/", "2001:db8::1"),
              "connect-to = \"::[2001:db8::1]:\"\nurl = \"https://site.test/\"\n");
}

TEST(RadarPingOutput, LossAndAverage) {
    const std::string good =
        "PING 198.18.0.1 (198.18.0.1) 56(84) bytes of data.\n"
        "64 bytes from 198.18.0.1: icmp_seq=1 ttl=64 time=0.031 ms\n\n"
        "--- 198.18.0.1 ping statistics ---\n"
        "4 packets transmitted, 4 received, 0% packet loss, time 3054ms\r\n"
        "rtt min/avg/max/mdev = 0.031/0.047/0.060/0.011 ms";
    EXPECT_EQ(parse_ping_packet_loss(good), 0.0);
    EXPECT_EQ(parse_ping_average_rtt(good), 0.047);

    const std::string lost =
        "4 packets transmitted, 0 received, +4 errors, 100% packet loss, time 3010ms\nping: sendmsg: failed";
    EXPECT_EQ(parse_ping_packet_loss(lost), 100.0);
    EXPECT_EQ(parse_ping_average_rtt(lost), std::nullopt);

    EXPECT_EQ(parse_ping_packet_loss("1 packets transmitted, 1 received, 12.5% packet loss"), 12.5);
    EXPECT_EQ(parse_ping_packet_loss("x packet loss, lots% packet loss\n3, 25% packet loss"), 25.0);
    EXPECT_EQ(parse_ping_packet_loss("nothing here"), std::nullopt);
    // The first min/avg/max line decides, even when it does not read.
    EXPECT_EQ(parse_ping_average_rtt("round-trip min/avg/max = 1.0/x/3.0 ms\nrtt min/avg/max = 1/2/3 ms"), std::nullopt);
    EXPECT_EQ(parse_ping_average_rtt("round-trip min/avg/max = 1.5/2.25/3.0 ms"), 2.25);
    EXPECT_EQ(parse_ping_average_rtt("rtt min/avg/max = 1.5"), std::nullopt);
}

TEST(RadarTaskText, TruncatesAtTwoHundredFortyCharacters) {
    EXPECT_EQ(truncate_radar_text(std::string(240, 'x')), std::string(240, 'x'));
    EXPECT_EQ(truncate_radar_text(std::string(300, 'x')), std::string(240, 'x') + "...");
    std::string persian;
    for (int i = 0; i < 241; ++i) persian += "\xd8\xb3";  // one character, two bytes
    const std::string cut = truncate_radar_text(persian);
    EXPECT_EQ(cut, persian.substr(0, 480) + "...");
}

TEST(RadarCheckReportJson, OptionalMembersAreLeftOut) {
    RadarCheckReport full;
    full.code = "c1";
    full.type = "ICMP";
    full.target = "t";
    full.success = false;
    full.response_time_ms = 12.5;
    full.http_status = 404;
    full.error = "e";
    full.tested_at = "2024-01-02T03:04:05Z";
    full.avg_rtt_ms = 0.25;
    full.packet_loss_percent = 0;
    full.attempts = 4;
    JsonWriter writer(JsonLayout::compact);
    write_radar_check_report(writer, full);
    EXPECT_EQ(writer.text(),
              R"({"code":"c1","type":"ICMP","target":"t","success":false,"response_time_ms":12.5,"http_status":404,)"
              R"("error":"e","tested_at":"2024-01-02T03:04:05Z","avg_rtt_ms":0.25,"packet_loss_percent":0.0,"attempts":4})");

    RadarCheckReport bare;
    bare.code = "c2";
    bare.type = "dns";
    bare.target = "t";
    bare.success = true;
    bare.tested_at = "0";
    JsonWriter bare_writer(JsonLayout::compact);
    write_radar_check_report(bare_writer, bare);
    EXPECT_EQ(bare_writer.text(), R"({"code":"c2","type":"dns","target":"t","success":true,"tested_at":"0"})");
}

TEST(RadarTaskRun, UnsupportedTypeRunsNoProbe) {
    const RadarStatusCheck check{"c9", " ICMP", "198.18.0.1", 0, nullptr};
    const RadarCheckReport report = run_radar_task(check).value();
    EXPECT_EQ(report.type, " icmp");
    EXPECT_FALSE(report.success);
    EXPECT_EQ(report.error, "unsupported radar check type:  icmp");
    EXPECT_FALSE(report.attempts || report.http_status || report.response_time_ms || report.avg_rtt_ms ||
                 report.packet_loss_percent);
    EXPECT_TRUE(std::regex_match(report.tested_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << report.tested_at;
}

TEST(RadarTaskRun, PingOfAPeerAndOfTargetsThatAreRefusedOrDoNotRead) {
    testing::NetworkNamespace here;
    testing::NetworkNamespace peer;
    testing::connect_with_veth(here, "task0", "198.18.7.1/24", peer, "task1", "198.18.7.2/24");
    // The kernel delivers more than the listed addresses to this host: a whole prefix held on lo,
    // and what a local route covers.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"addr", "add", "10.88.1.1/24", "dev", "lo"},
                                                 std::vector<std::string>{"route", "add", "local", "10.99.0.0/16", "dev", "lo"}}) {
        const ProcessOutcome added = here.run("ip", args);
        ASSERT_TRUE(added.succeeded()) << added.stderr_bytes;
    }
    RadarTaskLimits limits;
    limits.own_addresses = {"198.18.7.1"};
    std::vector<RadarCheckReport> reports;
    testing::run_in_namespace(here, [&] {
        for (const std::string target : {"198.18.7.2", "127.0.0.1", "198.18.7.1", "-c", "10.88.1.77", "10.99.3.3",
                                         "198.18.7.255", "ff02::1", "224.0.0.1", "255.255.255.255"})
            reports.push_back(run_radar_task({"p", "ICMP", target, 0, {{"timeout_seconds", 1}}}, limits).value());
    });
    ASSERT_EQ(reports.size(), 10u);
    const RadarCheckReport& up = reports[0];
    EXPECT_EQ(up.type, "ICMP");
    EXPECT_TRUE(up.success) << up.error;
    EXPECT_EQ(up.attempts, 4u);
    EXPECT_EQ(up.packet_loss_percent, 0.0);
    ASSERT_TRUE(up.avg_rtt_ms.has_value());
    EXPECT_GE(*up.avg_rtt_ms, 0.0);
    EXPECT_EQ(up.error, "");

    // This host itself is never pinged, by loopback or by one of its own addresses.
    EXPECT_EQ(reports[1].error, "radar task target refused: 127.0.0.1 is a loopback address");
    EXPECT_EQ(reports[2].error, "radar task target refused: 198.18.7.1 is one of this node's own addresses");
    // A target that reads as an option is a name that does not resolve; ping never sees it.
    EXPECT_TRUE(reports[3].error.starts_with("ping failed: could not resolve -c: ")) << reports[3].error;
    for (const std::size_t local : {4u, 5u, 6u})
        EXPECT_EQ(reports[local].error, "radar task target refused: " + reports[local].target +
                                            " is delivered to this node itself by a local route");
    // The node is among those that take a multicast or a broadcast, and would answer its own echo.
    EXPECT_EQ(reports[7].error, "radar task target refused: ff02::1 is a multicast address");
    EXPECT_EQ(reports[8].error, "radar task target refused: 224.0.0.1 is a multicast address");
    EXPECT_EQ(reports[9].error, "radar task target refused: 255.255.255.255 is a broadcast address");
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_FALSE(reports[i].success);
        EXPECT_FALSE(reports[i].attempts || reports[i].packet_loss_percent || reports[i].http_status) << i;
    }
}

// When the kernel cannot be asked where a target goes (no `ip`, an `ip` that fails, or one that
// gives no answer within what is left of the turn), the target may be this node itself: here it
// is, one of a prefix held on lo. The task is refused with the reason and nothing is probed.
TEST(RadarTaskRun, TargetsTheRouteQueryCannotJudgeAreRefused) {
    testing::NetworkNamespace here;
    const ProcessOutcome added = here.run("ip", {"addr", "add", "10.88.1.1/24", "dev", "lo"});
    ASSERT_TRUE(added.succeeded()) << added.stderr_bytes;
    struct Case {
        std::string ip_script;  // none: no `ip` at all
        std::chrono::milliseconds run_limit;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", std::chrono::milliseconds(0), "the route query could not start: No such file or directory (os error 2)"},
        {"#!/bin/sh\necho 'Cannot open netlink socket: Protocol not supported' >&2\nexit 1\n",
         std::chrono::milliseconds(0), "the route query failed: Cannot open netlink socket: Protocol not supported"},
        {"#!/bin/sh\nexec /bin/sleep 600\n", std::chrono::milliseconds(1000),
         "the route query gave no answer within 1000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        testing::StandInDir tools;
        if (!c.ip_script.empty()) tools.add("ip", c.ip_script);
        for (const char* probe : {"ping", "curl"}) tools.add(probe, "#!/bin/sh\n: > \"${0%/*}/probed\"\n");
        testing::ScopedEnvironment path("PATH", tools.dir());  // the real `ip` out of reach
        RadarTaskLimits limits;
        limits.run_limit = c.run_limit;
        for (const auto& [type, target] : {std::pair{"icmp", "10.88.1.77"}, std::pair{"https", "https://10.88.1.77/"}}) {
            RadarCheckReport report;
            testing::run_in_namespace(here, [&] {
                auto ran = run_radar_task({"r", type, target, 0, nullptr}, limits);
                ASSERT_TRUE(ran.has_value()) << ran.error();
                report = std::move(*ran);
            });
            EXPECT_FALSE(report.success);
            EXPECT_EQ(report.error, "radar task target refused: could not tell whether 10.88.1.77 reaches this node "
                                    "itself: " + c.reason);
            EXPECT_FALSE(report.attempts || report.http_status || report.packet_loss_percent);
        }
        EXPECT_FALSE(std::filesystem::exists(tools.file("probed")));
    }
}

TEST(RadarTaskRule, AddressesATaskMayNotBeAimedAt) {
    const std::vector<std::string> own = {"203.0.113.5", "2001:db8::5"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1 is a loopback address"},
        {"127.255.0.9", "127.255.0.9 is a loopback address"},
        {"::1", "::1 is a loopback address"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1 is a loopback address"},
        {"0.0.0.0", "0.0.0.0 is an unspecified address"},
        {"0.1.2.3", "0.1.2.3 is an unspecified address"},
        {"::", ":: is an unspecified address"},
        {"169.254.169.254", "169.254.169.254 is a link-local address"},
        {"fe80::1", "fe80::1 is a link-local address"},
        {"febf::1", "febf::1 is a link-local address"},
        {"ff02::1", "ff02::1 is a multicast address"},
        {"ff0e::101", "ff0e::101 is a multicast address"},
        {"224.0.0.1", "224.0.0.1 is a multicast address"},
        {"239.255.255.250", "239.255.255.250 is a multicast address"},
        {"::ffff:224.0.0.251", "::ffff:224.0.0.251 is a multicast address"},
        {"255.255.255.255", "255.255.255.255 is a broadcast address"},
        {"203.0.113.5", "203.0.113.5 is one of this node's own addresses"},
        {"2001:0db8:0:0::5", "2001:0db8:0:0::5 is one of this node's own addresses"},
        {"::ffff:203.0.113.5", "::ffff:203.0.113.5 is one of this node's own addresses"},
        {"name.example", "name.example is not an IP address"},
        {"10.0.0.1", ""},
        {"198.18.0.1", ""},
        {"223.255.255.255", ""},
        {"240.0.0.1", ""},
        {"fec0::1", ""},
        {"2001:db8::6", ""},
        {"203.0.113.6", ""},
    };
    for (const auto& [address, refusal] : cases)
        EXPECT_EQ(radar_task_address_refusal(address, own).value_or(""), refusal) << address;
}

TEST(RadarTaskRule, HostOfAnHttpsTarget) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://site.test/path", "site.test"},
        {"HTTPS://Site.Test:8443", "Site.Test"},
        {"https://user:pw@198.18.0.1:443/x?y#z", "198.18.0.1"},
        {"https://[2001:db8::1]:8443/", "2001:db8::1"},
        {"https:/127.0.0.1/", "127.0.0.1"},
        {"https:\\\\127.0.0.1\\x", "127.0.0.1"},
        {" https://a.test?x=@b.test", "a.test"},
        {"http://127.0.0.1/", std::nullopt},
        {"127.0.0.1:443", std::nullopt},
        {"ftp://a.test/", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(radar_https_target_host(url), host) << url;
}

// HTTPS tasks run from `here` against a server of `peer`, which the task's URL names by address.
class RadarHttpsTask : public ::testing::Test {
protected:
    RadarHttpsTask() {
        testing::connect_with_veth(here, "task0", "198.18.9.1/24", peer, "task1", "198.18.9.2/24");
        server.emplace("198.18.9.2", 443, &peer, &tls);
    }

    RadarCheckReport run(const std::string& url) {
        RadarTaskLimits limits;
        limits.own_addresses = {"198.18.9.1"};
        RadarCheckReport report;
        testing::run_in_namespace(here, [&] {
            report = run_radar_task({"h", "https", url, 0, {{"timeout_seconds", 10}}}, limits).value();
        });
        return report;
    }

    testing::NetworkNamespace here;
    testing::NetworkNamespace peer;
    const testing::TestCertificates tls{"198.18.9.2", "IP:198.18.9.2"};
    std::optional<testing::RequestLogServer> server;
    testing::ScopedEnvironment ca{"CURL_CA_BUNDLE", tls.ca_file()};
};

// An HTTPS task's URL is one literal URL: "[", "]", "{" and "}" in it never make curl send
// several requests (a task ".../{g1,g2}" made two), nor fail as a pattern that does not read.
TEST_F(RadarHttpsTask, AnHttpsTaskIsOneRequestForExactlyItsUrl) {
    for (const std::string path : {"/q?filter[status]=up", "/item[1-3]", "/a]b", "/{g1,g2}", "/c}d"}) {
        const std::size_t before = server->lines().size();
        const RadarCheckReport report = run("https://198.18.9.2" + path);
        EXPECT_TRUE(report.success) << path << ": " << report.error;
        EXPECT_EQ(report.http_status, 200) << path;
        const std::vector<std::string> lines = server->lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  std::vector<std::string>{"GET " + path + " HTTP/1.1"});
    }
}

// A task's URL may carry an account and a token: curl gets the URL on its standard input, never
// in an argument list, and the server gets both as the URL holds them.
TEST_F(RadarHttpsTask, AnHttpsTaskUrlIsOnNoCommandLine) {
    const std::string password = "Radar:Pass@%41";
    const std::string token = "Radar-Token-5f1c";
    testing::SecretPoller poller({}, {password, percent_encode(password), token});
    testing::ArgumentRecorders recorders({"curl"});
    const std::string url = "https://ra:" + percent_encode(password) + "@198.18.9.2/check?token=" + token;
    const RadarCheckReport report = run(url);
    poller.stop();
    EXPECT_TRUE(report.success) << report.error;
    EXPECT_EQ(report.target, url);
    const std::vector<testing::LoggedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET /check?token=" + token + " HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + encode_base64("ra:" + password));

    EXPECT_EQ(poller.hits(), std::vector<std::string>{});
    const std::vector<std::string> lists = recorders.lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].ends_with(" --config -")) << lists[0];
    for (const std::string& secret : {password, percent_encode(password), token})
        EXPECT_EQ(lists[0].find(secret), std::string::npos) << lists[0];
}

TEST(RadarTaskRun, HttpsTargetThatIsNotHttpsFailsInTheRecord) {
    const RadarCheckReport report = run_radar_task({"h1", "HTTPS", "http://127.0.0.1:9/", 0, nullptr}).value();
    EXPECT_EQ(report.type, "HTTPS");
    EXPECT_FALSE(report.success);
    EXPECT_TRUE(report.error.starts_with("https request failed: curl: (1) ")) << report.error;
    EXPECT_FALSE(report.http_status.has_value());
    EXPECT_FALSE(report.response_time_ms.has_value());
}

}  // namespace
}  // namespace castellavor
