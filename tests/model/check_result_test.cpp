#include "model/check_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

CheckResult sample_result() {
    CheckResult result;
    result.id = "tcp-1";
    result.kind = "tcp";
    result.status = CheckStatus::down;
    result.message = "connect failed: \"refused\"";
    result.observed_at_unix = 1700000000;
    result.duration_ms = 12;
    result.ip_version = "any";
    result.endpoint = "192.0.2.1:443";
    result.details = {{"z", 1.5}, {"m", 1e20}, {"a", {{"y", {1, -2, true, nullptr}}, {"b", "x"}}}};
    return result;
}

const std::string kCompact =
    R"({"id":"tcp-1","kind":"tcp","status":"down","message":"connect failed: \"refused\"","observed_at_unix":1700000000,)"
    R"("duration_ms":12,"latency_ms":null,"ip_version":"any","endpoint":"192.0.2.1:443",)"
    R"("details":{"a":{"b":"x","y":[1,-2,true,null]},"m":1e20,"z":1.5}})";

const std::string kPretty = R"({
  "id": "tcp-1",
  "kind": "tcp",
  "status": "down",
  "message": "connect failed: \"refused\"",
  "observed_at_unix": 1700000000,
  "duration_ms": 12,
  "latency_ms": null,
  "ip_version": "any",
  "endpoint": "192.0.2.1:443",
  "details": {
    "a": {
      "b": "x",
      "y": [
        1,
        -2,
        true,
        null
      ]
    },
    "m": 1e20,
    "z": 1.5
  }
})";

TEST(CheckResult, BuildersFillEveryField) {
    const auto started = steady_clock::now() - milliseconds(40);
    CheckResult built = build_check_result("c1", "https", CheckStatus::degraded, "slow", 1700000001, started, 35,
                                           IpVersion::ipv6, "192.0.2.9:443", {{"status_code", 200}});
    EXPECT_EQ(built.id, "c1");
    EXPECT_EQ(built.kind, "https");
    EXPECT_EQ(built.status, CheckStatus::degraded);
    EXPECT_EQ(built.message, "slow");
    EXPECT_EQ(built.observed_at_unix, 1700000001u);
    EXPECT_GE(built.duration_ms, 40u);
    EXPECT_LT(built.duration_ms, 60000u);
    EXPECT_EQ(built.latency_ms, std::optional<uint64_t>(35));
    EXPECT_EQ(built.ip_version, std::optional<std::string>("ipv6"));
    EXPECT_EQ(built.endpoint, std::optional<std::string>("192.0.2.9:443"));
    EXPECT_EQ(built.details.at("status_code"), 200);

    CheckResult owned = build_check_result_owned("c1", "V2RAY_SIMULATION", CheckStatus::up, std::string("ok"), 5,
                                                 steady_clock::now(), std::nullopt, IpVersion::any, std::nullopt, {});
    EXPECT_EQ(owned.kind, "v2ray");
    EXPECT_EQ(owned.ip_version, std::optional<std::string>("any"));
    EXPECT_EQ(clone_check_result(built), built);
}

TEST(CheckResult, KindAndDuration) {
    const std::pair<std::string, std::string> kinds[] = {
        {"v2ray_simulation", "v2ray"}, {"V2Ray_Simulation", "v2ray"}, {"v2ray", "v2ray"},
        {"v2ray_simulation ", "v2ray_simulation "}, {"v2ray-simulation", "v2ray-simulation"}, {"Tcp", "Tcp"},
    };
    for (const auto& [given, stored] : kinds) EXPECT_EQ(result_kind_text(given), stored) << given;

    const auto now = steady_clock::now();
    EXPECT_EQ(elapsed_whole_ms(now + milliseconds(5), now), 0u);
    EXPECT_EQ(elapsed_whole_ms(now - std::chrono::microseconds(1999900), now), 1999u);
    EXPECT_EQ(elapsed_whole_ms(now, now), 0u);
}

TEST(CheckResult, WritesBothFormsAndReadsThemBack) {
    const CheckResult result = sample_result();
    EXPECT_EQ(serialize_check_result(result, JsonLayout::compact), kCompact);
    EXPECT_EQ(serialize_check_result(result, JsonLayout::pretty), kPretty);
    for (const std::string& text : {kCompact, kPretty}) {
        JsonCursor cursor(text);
        auto read = deserialize_check_result(cursor);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, result);
        EXPECT_EQ(serialize_check_result(*read, JsonLayout::compact), kCompact);
        EXPECT_EQ(serialize_check_result(*read, JsonLayout::pretty), kPretty);
    }
    // The array form holds the ten values in order.
    const std::string array =
        R"(["tcp-1","tcp","down","connect failed: \"refused\"",1700000000,12,null,"any","192.0.2.1:443",)"
        R"({"z":1.5,"m":1e20,"a":{"y":[1,-2,true,null],"b":"x"}}])";
    JsonCursor cursor(array);
    EXPECT_EQ(*deserialize_check_result(cursor), result);
}

std::string result_error(std::string_view text) {
    JsonCursor cursor(text);
    auto result = deserialize_check_result(cursor);
    return result ? "no error" : result.error();
}

TEST(CheckResult, ReaderErrorsCarryPositions) {
    const std::string head = R"({"id":"a","kind":"tcp","message":"m","observed_at_unix":1,"duration_ms":2,)";
    const std::string nine = R"(["a","tcp","up","m",1,2,null,null,null)";
    const std::pair<std::string, std::string> cases[] = {
        {head + R"("status":"up"})", "missing field `details` at line 1 column 88"},
        {R"({"kind":"tcp","details":{}})", "missing field `id` at line 1 column 27"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {head + R"("status":"Down","details":{}})", "unknown variant `Down`, expected one of `up`, `down`, `degraded` at line 1 column 89"},
        {head + R"("status":{"down":1},"details":{}})", "invalid type: integer `1`, expected unit at line 1 column 92"},
        {head + R"("status":{},"details":{}})", "expected value at line 1 column 85"},
        {head + R"("status":{"down":null,"up":null},"details":{}})", "expected value at line 1 column 96"},
        {head + R"("status":5,"details":{}})", "expected value at line 1 column 84"},
        {head + R"("status":null,"details":{}})", "expected value at line 1 column 84"},
        {head + R"("status":"up","details":[]})", "invalid type: sequence, expected a map at line 1 column 99"},
        {head + R"("status":"up","details":null})", "invalid type: null, expected a map at line 1 column 102"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"observed_at_unix":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {R"({"latency_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
        {"\"result\"", "invalid type: string \"result\", expected struct CheckResult at line 1 column 8"},
        {nine + "]", "invalid length 9, expected struct CheckResult with 10 elements at line 1 column 39"},
        {nine + ",{},1]", "trailing characters at line 1 column 43"},
        {nine + ",{},]", "trailing comma at line 1 column 43"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(result_error(text), error) << text;
}

TEST(CheckResult, OptionalMembersMayBeAbsentAndOthersAreSkipped) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string text = R"({"deep":)" + deep + R"(,"id":"a","kind":"tcp","status":{"up":null},"message":"",)"
                             R"("observed_at_unix":1,"duration_ms":2,"details":{"k":1,"k":2},"Details":5})";
    JsonCursor cursor(text);
    auto result = deserialize_check_result(cursor);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, CheckStatus::up);
    EXPECT_EQ(result->latency_ms, std::nullopt);
    EXPECT_EQ(result->ip_version, std::nullopt);
    EXPECT_EQ(result->endpoint, std::nullopt);
    EXPECT_EQ(result->details, (CheckDetails{{"k", 2}}));
    EXPECT_NE(serialize_check_result(*result, JsonLayout::compact).find(R"("ip_version":null)"), std::string::npos);
}

TEST(CheckResult, ParsesTheResultsOfASnapshot) {
    auto none = parse_check_results_json(" [ ] \n");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    const std::vector<CheckResult> results{sample_result(), sample_result()};
    const std::string text = serialize_check_results(results, JsonLayout::compact);
    EXPECT_EQ(text, "[" + kCompact + "," + kCompact + "]");
    EXPECT_EQ(*parse_check_results_json(text), results);

    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {"[" + kCompact + ",{\"id\":1}]", "invalid type: integer `1`, expected a string at line 1 column " +
                                                std::to_string(kCompact.size() + 9)},
    };
    for (const auto& [given, error] : cases) EXPECT_EQ(parse_check_results_json(given).error(), error) << given;
}

TEST(CheckResult, InsertsTheStatusField) {
    nlohmann::json item = {{"id", "a"}, {"status", "x"}};
    insert_check_status_field(item, CheckStatus::degraded);
    EXPECT_EQ(item, (nlohmann::json{{"id", "a"}, {"status", "degraded"}}));
    nlohmann::ordered_json point = {{"t", 1}};
    insert_check_status_field(point, CheckStatus::up);
    EXPECT_EQ(point.dump(), R"({"t":1,"status":"up"})");
}

}  // namespace
}  // namespace castellavor
