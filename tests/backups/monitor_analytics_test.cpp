// The analytics query and the history document against snapshots seeded in a real database.

#include "handlers/analytics_handlers.hpp"
#include "analytics_fixture.hpp"
#include "backups/analytics_history.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::AnalyticsTest;
using testing::check_insert;
using testing::query_request;
using testing::snapshot_insert;
using testing::snapshot_insert_raw;
using testing::stored_result;

// Seeds results of two monitors in the same snapshots and asks for one. The four snapshots holding
// a result of web-1 become four points, oldest first, while the snapshot at 300, which holds only
// the other monitor, adds nothing to the points or the figures.
TEST_F(AnalyticsTest, FiguresOfOneMonitorAmongOthers) {
    // A point's time is the later of the snapshot's and the result's own: 100 and 90 give 100, 160
    // and 100 give 160, 200 and 210 give 210, and 400 with 400 stays 400. The seeds cover both
    // directions, so taking either time alone would fail the expectations below.
    sql(check_insert("web-1", "Web <one>", "https") + check_insert("other", "Other", "tcp") +
        snapshot_insert(100, {stored_result("other", CheckStatus::down, 100, 5),
                              stored_result("web-1", CheckStatus::up, 90, 10, "fine", std::nullopt)}) +
        snapshot_insert(160, {stored_result("web-1", CheckStatus::degraded, 100, std::nullopt, "slow")}) +
        snapshot_insert(200, {stored_result("web-1", CheckStatus::down, 210, 30, "refused")}) +
        snapshot_insert(300, {stored_result("other", CheckStatus::up, 300, 1)}) +
        snapshot_insert(400, {stored_result("web-1", CheckStatus::up, 400, std::nullopt)}));

    // The id is given with a space on each side and must be trimmed before it is compared with
    // stored ids; otherwise neither the label nor a single point would be found.
    const MonitorAnalytics analytics = loaded({{"check_id", " web-1 "}});
    EXPECT_EQ(analytics.check_id, "web-1");
    EXPECT_EQ(analytics.label, "Web <one>");
    EXPECT_EQ(analytics.kind, "https");
    ASSERT_EQ(analytics.points.size(), 4u);
    // The endpoint is absent here because the seed passes nullopt as its last argument. The other
    // seeds leave that argument out and get the fixture's own endpoint, as the third point shows.
    EXPECT_EQ(analytics.points[0], (AnalyticsPoint{.observed_at_unix = 100, .status = CheckStatus::up,
                                                   .latency_ms = 10, .duration_ms = 12, .message = "fine",
                                                   .endpoint = std::nullopt}));
    // A reused result is dated by its snapshot; a later observation keeps its own time.
    EXPECT_EQ(analytics.points[1].observed_at_unix, 160u);
    EXPECT_EQ(analytics.points[2].observed_at_unix, 210u);
    EXPECT_EQ(analytics.points[2].endpoint, "203.0.113.7:443");
    EXPECT_EQ(analytics.points[3].observed_at_unix, 400u);
    // With no bounds in the query the reported span runs from the first point to the last, so it
    // is 100 to 400.
    EXPECT_EQ(analytics.from_unix, 100u);
    EXPECT_EQ(analytics.to_unix, 400u);
    // Availability counts up points only, so a degraded point lowers it: 2 of 4 is 50.0. The
    // average is taken over the points that have a latency, (10 + 30) / 2 = 20.0, and not over all
    // four, which would give 10.0.
    EXPECT_EQ(analytics.summary, (AnalyticsSummary{.total_points = 4, .up_points = 2, .degraded_points = 1,
                                                   .down_points = 1, .availability_percent = 50.0,
                                                   .avg_latency_ms = 20.0, .max_latency_ms = 30}));
}

// Compares the body as one text, so key order, indentation, the decimal of 50.0 and a null latency
// all belong to the expectation. A change of the serializer's settings shows up here even when the
// parsed values stay equal.
TEST_F(AnalyticsTest, HistoryDocumentBytes) {
    sql(check_insert("web-1", "Web", "tcp") +
        snapshot_insert(100, {stored_result("web-1", CheckStatus::up, 100, std::nullopt, "a \"b\"", std::nullopt)}) +
        snapshot_insert(200, {stored_result("web-1", CheckStatus::down, 200, 7, "no")}) +
        snapshot_insert(300, {stored_result("web-1", CheckStatus::up, 300, std::nullopt)}));
    // The lower bound of 150 drops the snapshot at 100. The document then reports from_unix 200,
    // the time of the first remaining point, not the 150 that was asked for.
    const HttpResponse response =
        handle_monitor_history_json(context, query_request({{"check_id", "web-1"}, {"from_unix", "150"}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(response.body, R"({
  "check_id": "web-1",
  "from_unix": 200,
  "kind": "tcp",
  "label": "Web",
  "points": [
    {
      "duration_ms": 12,
      "endpoint": "203.0.113.7:443",
      "latency_ms": 7,
      "message": "no",
      "observed_at_unix": 200,
      "status": "down"
    },
    {
      "duration_ms": 12,
      "endpoint": "203.0.113.7:443",
      "latency_ms": null,
      "message": "ok",
      "observed_at_unix": 300,
      "status": "up"
    }
  ],
  "summary": {
    "availability_percent": 50.0,
    "avg_latency_ms": 7.0,
    "degraded_points": 0,
    "down_points": 1,
    "max_latency_ms": 7,
    "total_points": 2,
    "unreadable_points": 0,
    "up_points": 1
  },
  "to_unix": 300
})");

    // Without bounds the snapshot at 100 comes back as the first point. It carries the awkward
    // values: no endpoint, no latency, and quotes in the message that must survive escaping and
    // parsing.
    const auto all = nlohmann::json::parse(
        handle_monitor_history_json(context, query_request({{"check_id", "web-1"}})).body);
    EXPECT_EQ(all["points"][0]["endpoint"], nullptr);
    EXPECT_EQ(all["points"][0]["latency_ms"], nullptr);
    EXPECT_EQ(all["points"][0]["message"], "a \"b\"");
    // Two up points and one down point.
    EXPECT_EQ(json_compact(all["summary"]["availability_percent"]), "66.66666666666666");
}

// The dialog of a Persian page reads the stored messages in Persian, as the monitors table does;
// what is stored stays as it was.
TEST_F(AnalyticsTest, HistoryMessagesInThePagesLanguage) {
    // The message holds two variable parts, the interface name and the system's error text, which
    // the translation has to carry over unchanged.
    sql(check_insert("gre-1", "GRE", "tunnel") +
        snapshot_insert(100, {stored_result("gre-1", CheckStatus::down, 100, std::nullopt,
                                            "failed to create managed tunnel interface gre7: No such device",
                                            std::nullopt)}));
    // The language is an argument of the handler, not part of the query. In the Persian sentence
    // both carried-over parts stand between U+2068 and U+2069, the Unicode isolates that keep
    // left-to-right text from disturbing the right-to-left order around it.
    const auto persian = nlohmann::json::parse(
        handle_monitor_history_json(context, query_request({{"check_id", "gre-1"}}), UiLanguage::Persian).body);
    EXPECT_EQ(persian["points"][0]["message"],
              "اینترفیس تونل مدیریت\u200cشده\u200cی \u2068gre7\u2069 ساخته نشد: \u2068No such device\u2069");
    // Reading the same row again in English returns the stored text exactly, which shows that the
    // earlier translated answer changed nothing in the database.
    const auto english = nlohmann::json::parse(
        handle_monitor_history_json(context, query_request({{"check_id", "gre-1"}}), UiLanguage::English).body);
    EXPECT_EQ(english["points"][0]["message"], "failed to create managed tunnel interface gre7: No such device");
}

TEST_F(AnalyticsTest, HistoryWithoutPointsOrId) {
    // An id of blanks is trimmed to nothing and refused like an id that was not sent: the same
    // status text, the same body, and no lookup result for an empty name.
    const HttpResponse missing = handle_monitor_history_json(context, query_request({{"check_id", "  "}}));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "{\n  \"error\": \"check_id is required\"\n}");
    EXPECT_EQ(handle_monitor_history_json(context, query_request({})).body, missing.body);

    // The clock is read before the call and again in the check, because to_unix falls back to the
    // current time and can only be held between two readings, not compared for equality.
    const uint64_t before = unix_now();
    // An id without a stored check or result is no error. The answer is 200, with the id itself as
    // label and "unknown" as kind.
    const HttpResponse empty = handle_monitor_history_json(context, query_request({{"check_id", "gone"}}));
    EXPECT_EQ(empty.status, 200);
    const auto document = nlohmann::json::parse(empty.body);
    EXPECT_EQ(document["label"], "gone");
    EXPECT_EQ(document["kind"], "unknown");
    // The list must be an empty array rather than null, so that a reader can walk it without a
    // special case.
    EXPECT_EQ(document["points"], nlohmann::json::array());
    // With neither points nor a lower bound to take the start from, the span begins at 0.
    EXPECT_EQ(document["from_unix"], 0);
    EXPECT_GE(document["to_unix"].get<uint64_t>(), before);
    EXPECT_LE(document["to_unix"].get<uint64_t>(), unix_now());
    // Zero points must not lead to a division by zero: availability becomes 0.0, while average and
    // maximum latency are null, since there is no measurement they could stand for.
    EXPECT_EQ(json_compact(document["summary"]),
              R"({"availability_percent":0.0,"avg_latency_ms":null,"degraded_points":0,"down_points":0,)"
              R"("max_latency_ms":null,"total_points":0,"unreadable_points":0,"up_points":0})");
}

// Runs a table of bound texts against five snapshots. Where points are found, the reported span is
// that of the first and last point; where none are, it is the bounds themselves, with the current
// time in place of a missing upper bound.
TEST_F(AnalyticsTest, SpanRules) {
    std::string seed;
    // Each result is observed at its snapshot's own time, so the times of the points equal the
    // snapshot times and can be listed directly in the cases.
    for (uint64_t at : {50, 100, 150, 200, 250})
        seed += snapshot_insert(at, {stored_result("m", CheckStatus::up, at, 1)});
    sql(seed);

    struct Case {
        // The raw query texts, unparsed, since the reading of signs, blanks and nonsense is part
        // of what is tested.
        TextMap bounds;
        std::vector<uint64_t> times;
        uint64_t from_unix;
        std::optional<uint64_t> to_unix;  // none: the current time
    };
    // A bound is trimmed and may carry a plus sign, so " +150 " reads as 150. A minus sign,
    // letters, an empty text and 18446744073709551616, which is 2 to the 64th and one more than a
    // uint64_t holds, count as not given. The last case therefore returns everything, where a
    // wrapped value of 0 would return nothing.
    const std::vector<Case> cases = {
        {{{"from_unix", "200"}, {"to_unix", "100"}}, {100, 150, 200}, 100, 200},  // reversed bounds swap
        {{{"from_unix", "100"}, {"to_unix", "200"}}, {100, 150, 200}, 100, 200},
        {{{"from_unix", "abc"}, {"to_unix", "150"}}, {50, 100, 150}, 50, 150},    // unreadable: not given
        {{{"from_unix", " +150 "}}, {150, 200, 250}, 150, 250},
        {{{"from_unix", "-1"}, {"to_unix", ""}}, {50, 100, 150, 200, 250}, 50, 250},
        {{{"from_unix", "0"}, {"to_unix", "0"}}, {}, 0, 0},                         // 0 is a bound, not "unset"
        {{{"to_unix", "0"}}, {}, 0, 0},
        {{{"from_unix", "400"}}, {}, 400, std::nullopt},
        {{{"from_unix", "300"}, {"to_unix", "350"}}, {}, 300, 350},
        {{{"to_unix", "18446744073709551616"}}, {50, 100, 150, 200, 250}, 50, 250},  // overflow: not given
    };
    for (const Case& c : cases) {
        // The id goes into a copy, so that the label printed on failure shows the bounds of the
        // case alone.
        TextMap query = c.bounds;
        query["check_id"] = "m";
        const uint64_t before = unix_now();
        const MonitorAnalytics analytics = loaded(query);
        std::vector<uint64_t> times;
        for (const AnalyticsPoint& point : analytics.points) times.push_back(point.observed_at_unix);
        const std::string label = nlohmann::json(c.bounds).dump();
        EXPECT_EQ(times, c.times) << label;
        EXPECT_EQ(analytics.from_unix, c.from_unix) << label;
        // For the case without a fixed upper end only a lower limit is checked: the reported time
        // may not lie before the clock reading taken ahead of the call.
        if (c.to_unix) EXPECT_EQ(analytics.to_unix, *c.to_unix) << label;
        else EXPECT_GE(analytics.to_unix, before) << label;
    }
}

TEST_F(AnalyticsTest, NewestTwoThousandSnapshotsOfTheWindowOldestFirst) {
    // 2500 snapshots at 1..2500, each holding one result; the one at 2500 has none of ours but
    // still takes a place.
    sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2499) "
        "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
        "SELECT x, 'up', '{}', json_array(json_object('id', 'm', 'kind', 'tcp', 'status', 'up', 'message', 'ok', "
        "'observed_at_unix', x, 'duration_ms', 1, 'latency_ms', x, 'ip_version', 'any', 'endpoint', NULL, "
        "'details', json('{}'))), '{}' FROM c;" +
        snapshot_insert(2500, {stored_result("other", CheckStatus::up, 2500, 1)}));
    // Of the snapshots 1 to 2500 the newest 2000 are 501 to 2500. The one at 2500 holds only the
    // other monitor, which leaves 1999 points from 501 to 2499. Latency equals the time in these
    // seeds, so the maximum is 2499 as well.
    const MonitorAnalytics analytics = loaded({{"check_id", "m"}});
    ASSERT_EQ(analytics.points.size(), 1999u);
    EXPECT_EQ(analytics.points.front().observed_at_unix, 501u);
    EXPECT_EQ(analytics.points.back().observed_at_unix, 2499u);
    EXPECT_EQ(analytics.summary.max_latency_ms, 2499u);

    // The bound must apply before the limit. Up to 1000 there are 1000 snapshots, fewer than the
    // limit, so all are returned; cutting to the newest 2000 first and filtering afterwards would
    // leave only 501 to 1000.
    const MonitorAnalytics windowed = loaded({{"check_id", "m"}, {"to_unix", "1000"}});
    ASSERT_EQ(windowed.points.size(), 1000u);
    EXPECT_EQ(windowed.points.front().observed_at_unix, 1u);
}

// Covers ids that differ only in case, an id with an apostrophe, two spellings of kinds, and an id
// that has results but no row among the checks.
TEST_F(AnalyticsTest, IdsAndKindsAreReadAsStored) {
    sql(check_insert("o'brien", "O'Brien", "V2RAY_Simulation") + check_insert("plain", "Plain", "HTTPS") +
        snapshot_insert(10, {stored_result("o'brien", CheckStatus::up, 10, 3),
                             stored_result("O'BRIEN", CheckStatus::down, 10, 3)}) +
        snapshot_insert(20, {stored_result("removed", CheckStatus::down, 20, std::nullopt)}));
    // The apostrophe would end an SQL string literal if the id were pasted in unescaped. The id
    // spelled in capitals belongs to another monitor, so its down result must not appear beside
    // the single up point.
    const MonitorAnalytics quoted = loaded({{"check_id", "o'brien"}});
    EXPECT_EQ(quoted.label, "O'Brien");
    EXPECT_EQ(quoted.kind, "v2ray");
    ASSERT_EQ(quoted.points.size(), 1u);
    EXPECT_EQ(quoted.points[0].status, CheckStatus::up);

    // Kinds are not lower-cased in general: "HTTPS" comes back as written, whereas
    // "V2RAY_Simulation" above is given as "v2ray".
    EXPECT_EQ(loaded({{"check_id", "plain"}}).kind, "HTTPS");

    // The history of a removed monitor stays readable while its snapshots exist.
    const MonitorAnalytics removed = loaded({{"check_id", "removed"}});
    EXPECT_EQ(removed.label, "removed");
    EXPECT_EQ(removed.kind, "unknown");
    ASSERT_EQ(removed.points.size(), 1u);
    // There is a point but no latency, so both figures stay empty; a 0 here would read as a very
    // fast answer.
    EXPECT_EQ(removed.summary.avg_latency_ms, std::nullopt);
    EXPECT_EQ(removed.summary.max_latency_ms, std::nullopt);
}

TEST_F(AnalyticsTest, UnreadableSnapshotsAreLeftOutAndCounted) {
    // A result whose message is null cannot be read, nor a results text that is not JSON at all:
    // those snapshots give no point and are counted; the others answer as usual.
    sql(snapshot_insert(10, {stored_result("m", CheckStatus::up, 10, 1)}) +
        snapshot_insert_raw(20, R"([{"id":"m","kind":"tcp","status":"up","message":null,"observed_at_unix":20,)"
                                R"("duration_ms":1,"latency_ms":null,"ip_version":"any","endpoint":null,"details":{}}])") +
        snapshot_insert(30, {stored_result("m", CheckStatus::down, 30, 1)}) + snapshot_insert_raw(40, "not json") +
        snapshot_insert(50, {stored_result("m", CheckStatus::up, 50, 3)}));
    // The snapshots at 10, 30 and 50 give the points; those at 20 and 40 are only counted. Index 1
    // is therefore the one at 30, with no gap left where 20 would have been.
    const MonitorAnalytics analytics = loaded({{"check_id", "m"}});
    ASSERT_EQ(analytics.points.size(), 3u);
    EXPECT_EQ(analytics.points[1].observed_at_unix, 30u);
    // The two counts do not overlap: of five snapshots three are in total_points and two in
    // unreadable_points.
    EXPECT_EQ(analytics.summary.total_points, 3u);
    EXPECT_EQ(analytics.summary.unreadable_points, 2u);
    // Only the unreadable snapshots of the window count.
    EXPECT_EQ(loaded({{"check_id", "m"}, {"to_unix", "30"}}).summary.unreadable_points, 1u);
    // From 45 on only the readable snapshot at 50 remains, so the count falls to 0.
    EXPECT_EQ(loaded({{"check_id", "m"}, {"from_unix", "45"}}).summary.unreadable_points, 0u);

    // Unreadable snapshots do not turn the answer into an error: the status stays 200 and the
    // count travels in the summary.
    const HttpResponse response = handle_monitor_history_json(context, query_request({{"check_id", "m"}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(response.body)["summary"]["unreadable_points"], 2);
}

TEST_F(AnalyticsTest, ASpanNotYetReadIntoTheHistorySaysItIsBeingPrepared) {
    sql(snapshot_insert(10, {stored_result("m", CheckStatus::up, 10, 1)}));
    // Stored behind the node's back: until the upkeep reads them, their span is being prepared.
    sql_unfilled(snapshot_insert(20, {stored_result("m", CheckStatus::up, 20, 1)}) +
                 snapshot_insert(30, {stored_result("m", CheckStatus::up, 30, 1)}));
    // The span includes one snapshot already read and two that are not. The answer holds no points
    // at all rather than the one it could give, so that a partial history is not taken for the
    // whole.
    const MonitorAnalytics waiting = loaded({{"check_id", "m"}});
    ASSERT_TRUE(waiting.preparing);
    EXPECT_EQ(waiting.points.size(), 0u);
    // Not yet taken up by the upkeep, they still count as to be read: nothing of them is done.
    EXPECT_EQ(waiting.preparing->remaining, 2u);
    EXPECT_EQ(waiting.preparing->percent_done(), 0u);
    EXPECT_EQ(loaded({{"check_id", "m"}, {"to_unix", "15"}}).points.size(), 1u);  // a span already read answers

    // Adoption comes before the filling step, which then reads one of the two adopted snapshots.
    // One of two remains, so 50% is done; the snapshot at 10, read earlier, does not enter into
    // the share.
    ASSERT_TRUE(adopt_unknown_snapshots(context.db_path));
    ASSERT_TRUE(fill_history_step(context.db_path, 1));  // the newest first
    const MonitorAnalytics half = loaded({{"check_id", "m"}});
    ASSERT_TRUE(half.preparing);
    EXPECT_EQ(half.preparing->remaining, 1u);
    EXPECT_EQ(half.preparing->percent_done(), 50u);
    const HttpRequest request = query_request({{"check_id", "m"}});
    // The dialog reads the history as JSON and says it is being prepared in the page's words.
    const HttpResponse history = handle_monitor_history_json(context, request);
    // The 503 tells a caller to come back. The percentage appears both as a number and inside the
    // sentence, so a page can use either.
    EXPECT_EQ(history.status, 503);
    const nlohmann::json body = nlohmann::json::parse(history.body, nullptr, false);
    EXPECT_EQ(body["preparing"], true);
    EXPECT_EQ(body["prepared_percent"], 50);
    EXPECT_EQ(body["error"], "the history of this span is being prepared (50% done); try again shortly");
    // An export opens in a tab of its own: a page in the request's language, asking again.
    const std::pair<UiLanguage, std::string> languages[] = {
        {UiLanguage::English, "The history of this range is being prepared (50% done)."},
        {UiLanguage::Persian, "تاریخچه\u200cی این بازه در حال آماده\u200cسازی است (50٪ انجام شده)."}};
    // Every format is tried in both languages. The answer must be an HTML page even where a PDF or
    // a workbook was asked for, because no file can be built yet.
    for (const std::string_view format : {"csv", "pdf", "xlsx"}) {
        for (const auto& [language, text] : languages) {
            const HttpResponse answer =
                handle_monitor_export(context, default_settings(), language, request, format, dir.path());
            EXPECT_EQ(answer.status, 503) << format;
            EXPECT_EQ(answer.content_type, "text/html; charset=utf-8") << format;
            EXPECT_NE(answer.body.find(text), std::string::npos) << format << "\n" << answer.body;
            EXPECT_NE(answer.body.find("window.location.reload()"), std::string::npos) << format;
            // A page saying there is no data would be false here, since the snapshots exist and
            // are merely unread.
            EXPECT_EQ(answer.body.find("No data"), std::string::npos) << format;
        }
    }
    // The second step reads the last one. The preparing value is then absent, and the three points
    // include the one that was ready from the start.
    ASSERT_TRUE(fill_history_step(context.db_path, 1));
    const MonitorAnalytics ready = loaded({{"check_id", "m"}});
    EXPECT_FALSE(ready.preparing);
    EXPECT_EQ(ready.points.size(), 3u);
}

// Removing the checks table makes the query fail inside SQLite. The error text must reach the
// caller of the loader and the JSON body alike, word for word, with status 400.
TEST_F(AnalyticsTest, DatabaseErrorsAreReturnedUnchanged) {
    sql("DROP TABLE checks;");
    auto analytics = load({{"check_id", "m"}});
    ASSERT_FALSE(analytics);
    EXPECT_NE(analytics.error().find("no such table: checks"), std::string::npos) << analytics.error();
    const HttpResponse response = handle_monitor_history_json(context, query_request({{"check_id", "m"}}));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(nlohmann::json::parse(response.body)["error"], analytics.error());
}

// The two latencies add up to more than a uint64_t holds. The sum stays at the maximum, so the
// average over two measured points is top / 2; wrapping would have made the sum 9 and the average
// 4.5. The down point has no latency and counts only towards availability, one up of three.
TEST(AnalyticsSummary, LatencySumStopsAtTheTopInsteadOfWrapping) {
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    auto point = [](CheckStatus status, std::optional<uint64_t> latency) {
        AnalyticsPoint made;
        made.status = status;
        made.latency_ms = latency;
        return made;
    };
    const AnalyticsSummary summary = summarize_analytics_points(
        {point(CheckStatus::up, top), point(CheckStatus::degraded, 10), point(CheckStatus::down, std::nullopt)});
    EXPECT_EQ(summary.max_latency_ms, top);
    EXPECT_EQ(summary.avg_latency_ms, static_cast<double>(top) / 2.0);
    EXPECT_EQ(summary.total_points, 3u);
    EXPECT_EQ(summary.degraded_points, 1u);
    EXPECT_DOUBLE_EQ(summary.availability_percent, 100.0 / 3.0);
}

}  // namespace
}  // namespace castellavor
