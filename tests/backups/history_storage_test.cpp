// The history, CSV, PDF and XLSX answers read through the per-monitor rows are the answers made
// from the snapshots read whole, byte for byte, on one database: a file of the version that kept
// a second copy of every result, upgraded and filled, then grown by the monitor cycle's own
// writer, with monitors renamed (also onto a deleted monitor's id, and while a cycle still stored
// the old id), deleted and added again, and damaged snapshots of every kind.

#include "analytics_fixture.hpp"
#include "backups/analytics_csv.hpp"
#include "backups/analytics_history.hpp"
#include "backups/analytics_pdf.hpp"
#include "backups/analytics_xlsx.hpp"
#include "handlers/analytics_handlers.hpp"
#include "snapshot_history_reference.hpp"
#include "storage/history_upkeep.hpp"
#include "support/earlier_history_layouts.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::AnalyticsTest;
using testing::check_insert;
using testing::query_request;
using testing::snapshot_insert;
using testing::stored_result;
using testing::TempDir;

// Each format's answer: status and body; the workbook as its members, since zip dates its entries.
struct Answers {
    uint16_t status = 0;
    std::string history;
    std::string csv;
    std::string pdf;
    std::map<std::string, std::string> xlsx;  // member name to base64 of its bytes

    bool operator==(const Answers&) const = default;
};

// A snapshot row with the created_at_unix and results_json given as SQL values, so that a test
// can store what the node never writes.
std::string snapshot_row(const std::string& created_at, const std::string& results) {
    return "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
           "VALUES (" +
           created_at + ", 'up', '{}', " + results + ", '{}');\n";
}

std::string snapshot_text(uint64_t created_at, const std::string& results_json) {
    return snapshot_row(std::to_string(created_at), sql_quote(results_json));
}

CheckResult monitor_result(std::string id, CheckStatus status, uint64_t observed_at, std::optional<uint64_t> latency,
                   std::string message = "ok", std::optional<std::string> endpoint = "203.0.113.7:443") {
    return stored_result(std::move(id), status, observed_at, latency, std::move(message), std::move(endpoint));
}

// A whole result text as the cycle writes it, for texts built around it.
std::string result_text(const CheckResult& stored) { return snapshot_results_json({clone_check_result(stored)}); }

std::string element(const CheckResult& stored) {
    const std::string array = result_text(stored);
    return array.substr(1, array.size() - 2);
}

class HistoryStorage : public AnalyticsTest {
protected:
    // The answers made from the snapshots read whole.
    Answers before(const TextMap& query) {
        auto analytics = testing::analytics_over_whole_snapshots(context.db_path, query);
        if (!analytics) {
            const HttpResponse error = json_response(400, {{"error", analytics.error()}});
            return {400, error.body, error.body, error.body, {{"", error.body}}};
        }
        std::map<std::string, std::string> parts;
        for (const auto& [name, contents] : analytics_xlsx_parts(*analytics)) parts[name] = encode_base64(contents);
        return {200, json_response(200, monitor_analytics_json(*analytics)).body, render_analytics_csv(*analytics),
                render_analytics_pdf(*analytics), parts};
    }

    HttpResponse export_of(const HttpRequest& request, std::string_view format) const {
        return handle_monitor_export(context, default_settings(), UiLanguage::English, request, format, staging.path());
    }

    Answers after(const TextMap& query) {
        const HttpRequest request = query_request(query);
        const HttpResponse history = handle_monitor_history_json(context, request);
        const HttpResponse csv = export_of(request, "csv");
        const HttpResponse pdf = export_of(request, "pdf");
        const HttpResponse xlsx = export_of(request, "xlsx");
        for (const HttpResponse* response : {&csv, &pdf, &xlsx})
            EXPECT_EQ(response->status, history.status) << nlohmann::json(query).dump();
        return {history.status, history.body, csv.body, pdf.body, workbook_members(xlsx)};
    }

    std::map<std::string, std::string> workbook_members(const HttpResponse& xlsx) {
        if (xlsx.status != 200) return {{"", xlsx.body}};
        const std::string path = scratch.file("answer.xlsx");
        testing::write_text_file(path, xlsx.body);
        const ProcessOutcome read =
            testing::run_checked(testing::kSystemPython, {testing::analytics_reader_script(), "members", path});
        EXPECT_TRUE(read.succeeded()) << read.stderr_bytes;
        return nlohmann::json::parse(read.stdout_bytes, nullptr, false).get<std::map<std::string, std::string>>();
    }

    struct Case {
        std::string check_id;
        TextMap bounds;
    };

    // Every case answers alike both ways; the counts of unreadable points seen are returned so a
    // test can show that its cases reach damaged snapshots and miss them.
    std::set<uint64_t> expect_same_answers(const std::vector<Case>& cases) {
        std::set<uint64_t> unreadable;
        for (const Case& c : cases) {
            TextMap query = c.bounds;
            query["check_id"] = c.check_id;
            const std::string label = nlohmann::json(query).dump();
            const Answers old_answers = before(query);
            const Answers new_answers = after(query);
            EXPECT_EQ(new_answers.status, old_answers.status) << label << "\n" << new_answers.history;
            EXPECT_EQ(new_answers.history, old_answers.history) << label;
            EXPECT_EQ(new_answers.csv, old_answers.csv) << label;
            EXPECT_EQ(new_answers.pdf, old_answers.pdf) << label;
            EXPECT_EQ(new_answers.xlsx, old_answers.xlsx) << label;
            // Without an upper bound an answer with no point ends "now", which two reads may see
            // differently: such cases are kept to ids with points.
            if (!c.bounds.contains("to_unix") && old_answers.status == 200) {
                EXPECT_EQ(old_answers.history.find("\"points\": []"), std::string::npos) << label;
            }
            EXPECT_EQ(new_answers.status, 200) << label;
            unreadable.insert(nlohmann::json::parse(new_answers.history)["summary"].value("unreadable_points", 0));
        }
        return unreadable;
    }

    void fill_history() {
        std::ostringstream log;
        ASSERT_TRUE(run_history_upkeep_round(context.db_path, log, HistoryUpkeepTiming{}, false));
    }

    void rename(const std::string& from, const std::string& to, const std::string& label) {
        auto row = get_check(context.db_path, from);
        ASSERT_TRUE(row && *row);
        StoredCheck renamed = **row;
        renamed.check_id = to;
        renamed.label = label;
        ASSERT_TRUE(rename_check(context.db_path, from, renamed));
    }

    TempDir staging;
    TempDir scratch;
};

// Monitors over time: web renamed (its label now differs), api-old renamed to api at 500, db
// deleted (no checks row), cache deleted at 300 and added again at 700 with another kind.
std::string history_of_monitors() {
    std::string rows;
    for (uint64_t at = 100; at <= 900; at += 100) {
        std::vector<CheckResult> results = {
            monitor_result("web", at % 300 == 0 ? CheckStatus::down : CheckStatus::up, at, at / 10,
                   at == 400 ? "say \"hi\", then\nbye \\ \xD8\xAA\xD8\xB3\xD8\xAA" : "ok",
                   at == 200 ? std::nullopt : std::optional<std::string>("[2001:db8::1]:443")),
            monitor_result(at < 500 ? "api-old" : "api", CheckStatus::degraded, at - 30, std::nullopt, "slow"),
            monitor_result("o'brien", CheckStatus::up, at + 20, 3),  // observed after its snapshot
        };
        if (at < 600) results.push_back(monitor_result("db", CheckStatus::down, at, std::nullopt, "refused", std::nullopt));
        if (at < 300 || at >= 700) results.push_back(monitor_result("cache", CheckStatus::up, at, 1));
        rows += snapshot_insert(at, results);
    }
    // Two results of one monitor in one snapshot keep their stored order.
    rows += snapshot_insert(950, {monitor_result("web", CheckStatus::up, 950, 1, "first"),
                                  monitor_result("web", CheckStatus::down, 950, 2, "second")});
    return rows;
}

// Stored texts the node never writes: each is read the same way by both queries, whether that
// yields points, no point, or the query's error.
std::string damaged_snapshots() {
    const std::string web = element(monitor_result("web", CheckStatus::up, 0, 5, "odd"));
    std::string rows;
    rows += snapshot_text(1000, "{\"first\":" + web + ",\"second\":" + element(monitor_result("db", CheckStatus::down, 0, 1)) + "}");
    rows += snapshot_text(1100, "[" + nlohmann::json(element(monitor_result("web", CheckStatus::degraded, 1100, 9, "in a string")))
                                .dump() + ",7,null,true,[" + web + "]," + web + "]");
    rows += snapshot_text(1200, R"([{"id":"web","status":"up","observed_at_unix":1200},)" +
                          element(monitor_result("api", CheckStatus::up, 1200, 4)) + "]");
    rows += snapshot_text(1300, R"([{"id":"web","kind":"tcp","status":"up","message":null,"observed_at_unix":1,)"
                      R"("duration_ms":1,"latency_ms":null,"ip_version":"any","endpoint":null,"details":{}}])");
    rows += snapshot_text(1400, R"([{"id":"web","kind":"tcp","status":"sideways","message":"a","observed_at_unix":1,"duration_ms":1},)"
                      R"({"id":"web","kind":"tcp","status":"up","message":"b","observed_at_unix":-5,"duration_ms":1.5,"latency_ms":"12"},)"
                      R"({"id":"web","kind":"tcp","status":"up","message":"c","observed_at_unix":1,"duration_ms":1,"latency_ms":1e400},)"
                      R"({"id":"web","kind":"tcp","status":"up","message":"d","observed_at_unix":1,"duration_ms":1,"latency_ms":18446744073709551615},)"
                      R"({"id":"web","kind":"tcp","status":"down","message":"e","observed_at_unix":1,"duration_ms":0,"latency_ms":true,"endpoint":7}])");
    rows += snapshot_text(1500, R"([{"id":5,"kind":"tcp","status":"up","message":"n","observed_at_unix":1,"duration_ms":1},)"
                      R"({"id":{"a":1},"kind":"tcp","status":"up","message":"o","observed_at_unix":1,"duration_ms":1},)"
                      R"({"id":"WEB","kind":"tcp","status":"up","message":"case","observed_at_unix":1,"duration_ms":1}])");
    rows += snapshot_text(1600, "[]");
    rows += snapshot_text(1700, " [ {\"id\" : \"web\", \"kind\":\"tcp\", \"status\":\"up\", \"message\":\"\\u00e9\\n\\t\", "
                      "\"observed_at_unix\":1700, \"duration_ms\":2, \"latency_ms\":2.0, \"ip_version\":\"any\", "
                      "\"endpoint\":null, \"details\":{\"kept\":[1,2]}, \"extra\":1} ] ");
    rows += snapshot_row("'abc'", sql_quote(result_text(monitor_result("web", CheckStatus::up, 1750, 6, "text time"))));
    rows += snapshot_row("-60", sql_quote(result_text(monitor_result("web", CheckStatus::down, 0, 6, "before 1970"))));
    rows += snapshot_row("1234.5", sql_quote(result_text(monitor_result("web", CheckStatus::up, 1234, 6, "half second"))));
    rows += snapshot_row("3000", "42");
    rows += snapshot_row("4000", "x'5b5d'");
    rows += snapshot_text(4500, R"(["x"])");
    rows += snapshot_text(5000, "not json");
    return rows;
}

// 2051 snapshots from 10000 on, three to a second, so that the newest 2000 of a window end among
// snapshots of one second.
std::string ticks() {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2051) "
           "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
           "SELECT 10000 + x / 3, 'up', '{}', json_array(json_object('id', 'tick', 'kind', 'tcp', 'status', "
           "CASE WHEN x % 5 = 0 THEN 'down' ELSE 'up' END, 'message', 'tick ' || x, 'observed_at_unix', 10000, "
           "'duration_ms', 1, 'latency_ms', x % 90, 'ip_version', 'any', 'endpoint', NULL, 'details', json('{}')), "
           "json_object('id', 'web', 'kind', 'tcp', 'status', 'up', 'message', 'w', 'observed_at_unix', 0, "
           "'duration_ms', 1, 'latency_ms', NULL, 'ip_version', 'any', 'endpoint', 'e', 'details', json('{}'))), "
           "'{}' FROM c;";
}

TEST_F(HistoryStorage, AnswersMatchTheSnapshotsReadWhole) {
    // The version that kept a second copy of every result wrote the file.
    sql_unfilled(testing::earlier_layout_sql(true) + check_insert("web", "Web, renamed", "tcp") +
                 check_insert("api", "API", "https") + check_insert("o'brien", "O'Brien", "V2RAY_SIMULATION") +
                 check_insert("cache", "Cache again", "http") + history_of_monitors() + damaged_snapshots() + ticks());
    ASSERT_TRUE(init_schema(context.db_path));
    fill_history();
    // Renames: api to api-v2; cache onto the id of db, deleted long ago, whose results stay its own;
    // a cycle that began before the rename still stores cache's result under its old id, and a new
    // monitor then takes the id cache.
    rename("api", "api-v2", "API v2");
    rename("cache", "db", "Cache as db");
    ASSERT_TRUE(store_snapshot(context.db_path, "up", std::nullopt,
                               {monitor_result("cache", CheckStatus::down, 0, 4, "in flight"),
                                monitor_result("api-v2", CheckStatus::up, 0, 2)},
                               "{}"));
    ASSERT_TRUE(insert_new_check(context.db_path, StoredCheck{.check_id = "cache", .label = "New cache", .kind = "tcp",
                                                              .display_group = "", .group_logo_url = "",
                                                              .check_json = "{}"}));
    ASSERT_TRUE(store_snapshot(context.db_path, "up", std::nullopt,
                               {monitor_result("cache", CheckStatus::up, 0, 1, "the new one"),
                                monitor_result("db", CheckStatus::up, 0, 3, "renamed cache")},
                               "{}"));

    using Bounds = TextMap;
    const Bounds early = {{"to_unix", "2000"}};
    const Bounds monitors = {{"from_unix", "950"}, {"to_unix", "50"}};  // reversed
    const Bounds odd_rows = {{"from_unix", "1000"}, {"to_unix", "1999"}};
    const Bounds whole_numbers = {{"to_unix", "3500"}};
    const Bounds blob = {{"from_unix", "4000"}, {"to_unix", "4000"}};
    const Bounds string_element = {{"from_unix", "4400"}, {"to_unix", "4600"}};
    const Bounds not_json = {{"to_unix", "9999"}};
    const Bounds tie_edge = {{"from_unix", "10000"}, {"to_unix", "10683"}};  // every tick: the limit cuts a second
    const Bounds since_upgrade = {{"from_unix", "20000"}};
    const std::vector<Case> cases = {
        {"web", {}}, {"tick", {}},  // the newest 2000 hold neither the damaged rows nor the monitors
        {"web", early}, {"web", monitors}, {"web", odd_rows}, {"web", whole_numbers},
        {"api", early}, {"api-old", early}, {"api-v2", early}, {"api-v2", odd_rows}, {"api-v2", since_upgrade},
        {"db", monitors}, {"db", odd_rows}, {"db", since_upgrade}, {"db", {{"from_unix", "0"}, {"to_unix", "0"}}},
        {"cache", monitors}, {"cache", since_upgrade}, {"o'brien", early}, {"5", odd_rows}, {"{\"a\":1}", odd_rows},
        {"WEB", odd_rows}, {"ghost", early},
        {"tick", tie_edge},
        {"web", blob}, {"web", string_element}, {"ghost", not_json},
        {"tick", {{"from_unix", "4900"}}},  // the text that does not parse is beyond the newest 2000
    };
    const std::set<uint64_t> unreadable = expect_same_answers(cases);
    EXPECT_TRUE(unreadable.contains(0));
    EXPECT_GT(*unreadable.rbegin(), 1u);
}

TEST_F(HistoryStorage, RowsOfTheCycleAndOfTheUpkeepAnswerAlike) {
    sql(check_insert("web", "Web", "tcp") + check_insert("cache", "Cache", "http") + history_of_monitors());
    // The cycle's own writer, then snapshots stored behind its back, read in by the upkeep.
    ASSERT_TRUE(store_snapshot(context.db_path, "up", std::nullopt,
                               {monitor_result("web", CheckStatus::up, 0, 8, "stored now"), monitor_result("cache", CheckStatus::down, 0, 9)},
                               "{}"));
    sql(damaged_snapshots());
    ASSERT_TRUE(store_snapshot(context.db_path, "up", std::nullopt, {monitor_result("web", CheckStatus::down, 0, 1)}, "{}"));
    const std::vector<Case> cases = {
        {"web", {}}, {"cache", {}}, {"web", {{"to_unix", "2000"}}}, {"web", {{"from_unix", "300"}, {"to_unix", "500"}}},
        {"web", {{"from_unix", "1000"}, {"to_unix", "9000"}}}, {"web", {{"to_unix", "3500"}}},
        {"db", {{"to_unix", "1000"}}}, {"cache", {{"to_unix", "950"}}}, {"web", {{"from_unix", "500"}}},
        {"cache", {{"from_unix", "500"}}},
    };
    const std::set<uint64_t> unreadable = expect_same_answers(cases);
    EXPECT_TRUE(unreadable.contains(0));
    EXPECT_GT(*unreadable.rbegin(), 1u);
}

}  // namespace
}  // namespace castellavor
