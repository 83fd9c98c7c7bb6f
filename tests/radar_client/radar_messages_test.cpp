// The plaintext bodies of the radar exchange: the requests as written, and the strict reading
// of the two answers.

#include "fake_radar.hpp"
#include "radar_client/radar_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ScopedEnvironment;

// Pins the request bodies character by character and reads answers back through the two parsers,
// which return either a filled structure or an error text. Bodies are compared as whole strings,
// so member order, escaping and number format are all part of what is checked. The report body
// takes the head shared with the status body and adds the origin and the results. On the reading
// side unknown members are skipped and absent ones get defaults, but a known member of the wrong
// type fails the whole answer.
TEST(RadarRequests, StatusAndReportBodies) {
    // The quotes in the label show that it is escaped when written.
    const RadarRequestHead head{1700000000, "abc", "node \"7\""};
    EXPECT_EQ(radar_status_request_json(head),
              R"({"action":"status","timestamp":1700000000,"timestamp_hash":"abc","app_version":"1.2.2",)"
              R"("device_label":"node \"7\""})");

    RadarCheckReport result;
    result.code = "c";
    result.type = "https";
    result.target = "https://t/";
    result.success = true;
    // A whole number held as a double keeps its fraction and is written as 1000.0.
    result.response_time_ms = 1000.0;
    result.http_status = 200;
    result.tested_at = "2024-01-01T00:00:00Z";
    // The same result is passed twice to show the comma between entries. Members left unset, such
    // as the error, do not appear in the body.
    EXPECT_EQ(radar_report_request_json(head, {"AS64500", "fra-1"}, {result, result}),
              R"({"action":"report","timestamp":1700000000,"timestamp_hash":"abc","app_version":"1.2.2",)"
              R"("device_label":"node \"7\"","asn":"AS64500","dc_name":"fra-1","results":[)"
              R"({"code":"c","type":"https","target":"https://t/","success":true,"response_time_ms":1000.0,)"
              R"("http_status":200,"tested_at":"2024-01-01T00:00:00Z"},)"
              R"({"code":"c","type":"https","target":"https://t/","success":true,"response_time_ms":1000.0,)"
              R"("http_status":200,"tested_at":"2024-01-01T00:00:00Z"}]})");
    // An empty origin and an empty result list are still written, as "" and [], so the report
    // keeps its members.
    EXPECT_TRUE(radar_report_request_json(head, {}, {}).ends_with(R"("asn":"","dc_name":"","results":[]})"));
}

// The second call sees the variable removed, so the environment is read at each call and not
// remembered from the first.
TEST(RadarRequests, OriginFromTheEnvironmentTrimmed) {
    ScopedEnvironment environment;
    environment.set("CASTELLAVOR_RADAR_ASN", "  AS64500\n");
    // A value that is not valid UTF-8 gives an empty name, the same result as an unset variable,
    // and does not fail the origin.
    environment.set("CASTELLAVOR_RADAR_DC_NAME", "bad\xff");
    const RadarReportOrigin origin = radar_report_origin();
    EXPECT_EQ(origin.asn, "AS64500");
    EXPECT_EQ(origin.dc_name, "");
    environment.unset("CASTELLAVOR_RADAR_ASN");
    EXPECT_EQ(radar_report_origin().asn, "");
}

// A check may be an object or an array in the order code, type, target, interval, details. The
// last two may be left out of the array, as in ["b","https","u"], while an explicit null for
// details is accepted too.
TEST(RadarAnswers, StatusAnswerReadsItsForms) {
    const auto status = parse_radar_status_response(
        R"( {"checks":[{"code":"a","type":"icmp","target":"t","details":{"timeout_seconds":3},"x":1},)"
        R"(["b","https","u"],["c","icmp","v",30,null]],"unknown":{"deep":[[[]]]},"ok":false,"message":"m",)"
        R"("interval_seconds":3600} )");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_FALSE(status->ok);
    EXPECT_EQ(status->message, "m");
    EXPECT_EQ(status->interval_seconds, 3600u);
    ASSERT_EQ(status->checks.size(), 3u);
    // The details are kept as the JSON value that was sent, not turned into fields here.
    EXPECT_EQ(status->checks[0].details, (nlohmann::json{{"timeout_seconds", 3}}));
    EXPECT_EQ(status->checks[1].code, "b");
    EXPECT_TRUE(status->checks[1].details.is_null());
    EXPECT_EQ(status->checks[2].interval_seconds, 30u);

    // An object without members is a valid answer, so callers must expect an interval of 0 and no
    // checks.
    const auto empty = parse_radar_status_response("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->interval_seconds, 0u);
    EXPECT_TRUE(empty->checks.empty());
    // The whole answer may be an array as well; here it stops after the interval, the fourth
    // element, and the checks are left out.
    const auto array_form = parse_radar_status_response(R"([true,"hi","2024",90])");
    ASSERT_TRUE(array_form.has_value()) << array_form.error();
    EXPECT_EQ(array_form->interval_seconds, 90u);

    const auto report = parse_radar_report_response(R"({"ok":false,"message":" slow down ","extra":1})");
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->ok);
    // The message keeps its blanks; reading does not trim it.
    EXPECT_EQ(report->message, " slow down ");
}

TEST(RadarAnswers, StatusAnswerFaultsRejectTheWhole) {
    // An interval must be written as a plain integer: 10.0 and 1e1 are refused by type although
    // their value is whole, while -5 has the right type but a value out of range. A fault inside
    // one check fails the full answer, with no partial list. Columns point at the last character
    // read, so the second "ok" is reported at 15, where its name ends.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"interval_seconds":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 22"},
        {R"({"interval_seconds":10.0})", "invalid type: floating point `10.0`, expected u64 at line 1 column 24"},
        {R"({"interval_seconds":1e1})", "invalid type: floating point `10.0`, expected u64 at line 1 column 23"},
        {R"({"checks":[{"type":"icmp","target":"t"}]})", "missing field `code` at line 1 column 39"},
        {R"({"checks":[["a","icmp"]]})", "invalid length 2, expected struct RadarStatusCheck with 5 elements at line 1 column 23"},
        {R"({"checks":[["a","icmp","t",1,null,7]]})", "trailing characters at line 1 column ..."},
        {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
        {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {R"("status")", "invalid type: string \"status\", expected struct RadarStatusResponse at line 1 column 8"},
        {R"([true,"","",0,[],1])", "trailing characters at line 1 column ..."},
    };
    for (const auto& [text, error] : cases) {
        const auto status = parse_radar_status_response(text);
        ASSERT_FALSE(status.has_value()) << text;
        // An expected text ending in "..." leaves the column open and is matched only up to there.
        if (error.ends_with("..."))
            EXPECT_TRUE(status.error().starts_with(error.substr(0, error.size() - 3))) << text << "\n" << status.error();
        else
            EXPECT_EQ(status.error(), error) << text;
    }
    // The report answer has its own parser, and null is refused there too, although {} would do
    // for a status answer.
    EXPECT_EQ(parse_radar_report_response("null").error(),
              "invalid type: null, expected struct RadarReportResponse at line 1 column 4");
}

}  // namespace
}  // namespace castellavor
