// Radar task probes: their time-out and its clamp, the exact probe arguments, the reading of
// ping's output, the record's JSON, and real runs of ping and of an unsupported type.

#include "radar_client/radar_tasks.hpp"

#include <gtest/gtest.h>

#include <regex>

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

TEST(RadarTaskArguments, PingAndCurlTakeTheTargetAfterEndOfOptions) {
    EXPECT_EQ(radar_ping_arguments("-f", 15), (ArgList{"-n", "-c", "4", "-W", "15", "--", "-f"}));
    EXPECT_EQ(radar_ping_arguments("198.18.0.1", 1), (ArgList{"-n", "-c", "4", "-W", "4", "--", "198.18.0.1"}));
    EXPECT_EQ(radar_https_arguments("https://site.test/", 1),
              (ArgList{"--silent", "--show-error", "--connect-timeout", "1", "--max-time", "1", "--request", "GET",
                       "--output", "-", "--write-out", "\n__VANTOREL_Radar_STATUS__:%{http_code}:%{time_total}",
                       "--proto", "=https", "--proto-redir", "=https", "--proxy", "", "--noproxy", "*", "--",
                       "https://site.test/"}));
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

TEST(RadarTaskRun, PingOfLoopbackAndOfATargetThatDoesNotRead) {
    const RadarCheckReport up = run_radar_task({"p1", "ICMP", "127.0.0.1", 0, {{"timeout_seconds", 1}}}).value();
    EXPECT_EQ(up.type, "ICMP");
    EXPECT_TRUE(up.success) << up.error;
    EXPECT_EQ(up.attempts, 4u);
    EXPECT_EQ(up.packet_loss_percent, 0.0);
    ASSERT_TRUE(up.avg_rtt_ms.has_value());
    EXPECT_GE(*up.avg_rtt_ms, 0.0);
    EXPECT_EQ(up.error, "");

    // A target that reads as an option stays an operand behind "--".
    const RadarCheckReport bad = run_radar_task({"p2", "icmp", "-c", 0, nullptr}).value();
    EXPECT_FALSE(bad.success);
    EXPECT_TRUE(bad.error.starts_with("ping failed: ")) << bad.error;
    EXPECT_EQ(bad.attempts, 4u);
    EXPECT_FALSE(bad.http_status.has_value());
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
