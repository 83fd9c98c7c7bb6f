/*
 * Checks storing and reading snapshots on a database file that each test gets new, with the schema
 * already in place. store_snapshot writes a snapshot row, history rows and, when given a sample, a
 * sample row, then trims old rows; latest_snapshot and list_recent_snapshot_results read them
 * back. Rows are arranged and inspected through the raw_ helpers, which run sqlite3 themselves, so
 * the storage code is not judged by its own reading alone.
 */
#include "storage/schema.hpp"
#include "storage/snapshots.hpp"
#include "storage_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::StorageTest;

class SnapshotsTest : public StorageTest {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }

    // Fractions such as 12.5 and 71.25 are exact in binary, so plain equality still holds after
    // the trip through SQL text.
    static SystemSample sample() {
        return SystemSample{.observed_at_unix = 1700000000, .cpu_percent = 12.5, .ram_percent = 40.0,
                            .swap_percent = 0.0, .disk_percent = 71.25, .rx_bps = 2048, .tx_bps = 512,
                            .load1 = 0.5, .load5 = 0.25, .load15 = 1e20, .total_ram_bytes = 100,
                            .used_ram_bytes = 40};
    }

    // Fills a table with ids 1..n quickly.
    void prefill(const std::string& table, const std::string& columns, const std::string& values, int n) {
        // The query counts x from 1 to n, and values is a select list worked out for each x. The
        // ids are left to SQLite, which numbers them from 1 only if the table starts out empty.
        raw_sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                ") INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM c;");
    }
};

TEST_F(SnapshotsTest, StoreWithSampleWritesBothRowsInOneGo) {
    // The message carries single quotes that must survive SQL quoting, and details holds an entry
    // so the test can see that it is left out of the stored row.
    CheckResult result{.id = "web", .kind = "https", .status = CheckStatus::down, .message = "it's 'quoted'",
                       .observed_at_unix = 5, .duration_ms = 1, .latency_ms = std::nullopt, .ip_version = "any",
                       .endpoint = "a", .details = {{"banner", "kept by the caller"}}};
    const std::vector<CheckResult> results{result};
    const std::string summary = R"({"degraded_checks":0,"down_checks":1,"observed_at_unix":5,"total_checks":1,"up_checks":0})";
    // Read before the store, so the creation time may equal it but must not lie before it.
    const uint64_t before = unix_now();
    auto stored = store_snapshot(db, "down", sample(), results, summary);
    ASSERT_TRUE(stored) << stored.error();

    auto latest = latest_snapshot(db);
    ASSERT_TRUE(latest) << latest.error();
    ASSERT_TRUE(*latest);
    EXPECT_EQ((*latest)->id, 1);
    EXPECT_GE((*latest)->created_at_unix, before);
    EXPECT_EQ((*latest)->overall_status, "down");
    EXPECT_EQ((*latest)->system_json, serialize_system_sample(sample()));
    EXPECT_EQ((*latest)->results_json,
              R"([{"id":"web","kind":"https","status":"down","message":"it's 'quoted'",)"
              R"("observed_at_unix":5,"duration_ms":1,"latency_ms":null,"ip_version":"any",)"
              R"("endpoint":"a","details":{}}])");
    EXPECT_EQ(results[0].details.size(), 1u);  // the caller's result keeps its details
    EXPECT_EQ((*latest)->summary_json, summary);

    const auto samples = raw_rows("SELECT * FROM system_samples;");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["payload_json"], (*latest)->system_json);
    EXPECT_EQ(samples[0]["observed_at_unix"], 1700000000);
    EXPECT_EQ(samples[0]["cpu_percent"], 12.5);
    EXPECT_EQ(samples[0]["ram_percent"], 40.0);
    EXPECT_EQ(samples[0]["disk_percent"], 71.25);
    EXPECT_EQ(samples[0]["rx_bps"], 2048);
    EXPECT_EQ(samples[0]["tx_bps"], 512);
    EXPECT_EQ(samples[0]["load5"], 0.25);
    EXPECT_EQ(samples[0]["load15"], 1e20);
}

TEST_F(SnapshotsTest, StoreWithoutSampleOrResults) {
    // Without a sample the snapshot holds an empty object and without results an empty array, so
    // both columns can still be parsed.
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {}, "{}"));
    EXPECT_EQ(raw_rows("SELECT system_json, results_json FROM snapshots;"),
              nlohmann::json::parse(R"([{"system_json":"{}","results_json":"[]"}])"));
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM system_samples;"), "0");
}

TEST_F(SnapshotsTest, NonFiniteFiguresNeverReachSqlOrJson) {
    SystemSample odd = sample();
    // SQL has no literal for NaN or infinity and JSON has no number for them: the numeric columns
    // take 0, while the payload holds null, which still differs from a measured zero.
    odd.cpu_percent = std::nan("");
    odd.load1 = std::numeric_limits<double>::infinity();
    auto stored = store_snapshot(db, "up", odd, {}, "{}");
    ASSERT_TRUE(stored) << stored.error();
    const auto row = raw_rows("SELECT cpu_percent, load1, payload_json FROM system_samples;");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["cpu_percent"], 0.0);
    EXPECT_EQ(row[0]["load1"], 0.0);
    const auto payload = nlohmann::json::parse(row[0]["payload_json"].get<std::string>());
    EXPECT_TRUE(payload["cpu_percent"].is_null());
    EXPECT_TRUE(payload["load1"].is_null());
}

TEST_F(SnapshotsTest, BothTablesKeepTheirNewestRows) {
    // The two oldest snapshots have a history row and an unreadable mark each, which go with them.
    prefill("snapshots", "created_at_unix, overall_status, system_json, results_json, summary_json",
            "x, 'up', '{}', '[]', '{}'", 100000);
    // Ids 1 and 2 get these rows because each of the two stores below pushes out one snapshot: the
    // first removes id 1, the second id 2.
    raw_sql("INSERT INTO history_points VALUES (1, 1, 0, 0, NULL, 0, NULL, 1, NULL), (2, 1, 0, 0, NULL, 0, NULL, 1, NULL);"
            "INSERT INTO history_unreadable VALUES (1), (2);");
    prefill("system_samples",
            "observed_at_unix, cpu_percent, ram_percent, swap_percent, disk_percent, rx_bps, tx_bps, load1, load5, "
            "load15, payload_json",
            "x, 0, 0, 0, 0, 0, 0, 0, 0, 0, '{}'", 100000);
    ASSERT_TRUE(store_snapshot(db, "degraded", sample(), {}, "{}"));
    for (const std::string table : {"snapshots", "system_samples"}) {
        // The table held ids 1 to 100000 and the new row is 100001, so trimming to 100000 rows
        // drops id 1 and leaves 2 to 100001.
        EXPECT_EQ(raw_scalar("SELECT COUNT(*) || ' ' || MIN(id) || ' ' || MAX(id) FROM " + table + ";"),
                  "100000 2 100001")
            << table;
    }
    auto latest = latest_snapshot(db);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->id, 100001);
    EXPECT_EQ((*latest)->overall_status, "degraded");
    EXPECT_EQ(raw_scalar("SELECT group_concat(snapshot_id) FROM history_points;"), "2");
    EXPECT_EQ(raw_scalar("SELECT group_concat(snapshot_id) FROM history_unreadable;"), "2");

    // Without a sample the sample table is still trimmed against its own newest id.
    raw_sql("INSERT INTO system_samples (observed_at_unix, cpu_percent, ram_percent, swap_percent, disk_percent,"
            " rx_bps, tx_bps, load1, load5, load15, payload_json) VALUES (1, 0, 0, 0, 0, 0, 0, 0, 0, 0, '{}');");
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {}, "{}"));
    // The raw insert made sample 100002, so the newest 100000 rows start at 100002 - 100000 + 1 =
    // 3. The snapshot just stored has the same id in its own table.
    EXPECT_EQ(raw_scalar("SELECT MIN(id) FROM system_samples;"), "3");
    EXPECT_EQ(raw_scalar("SELECT MIN(id) FROM snapshots;"), "3");
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM history_points;"), "0");
}

TEST_F(SnapshotsTest, AScriptThatFailsHalfWayStoresNothing) {
    CheckResult result{.id = "web", .kind = "tcp", .status = CheckStatus::up, .message = "ok",
                       .observed_at_unix = 5, .duration_ms = 1, .latency_ms = 1, .ip_version = "any",
                       .endpoint = std::nullopt, .details = {}};
    // A first store that succeeds leaves rows behind, history names included, so the comparison at
    // the end has data in which a stray change would show.
    ASSERT_TRUE(store_snapshot(db, "up", sample(), {clone_check_result(result)}, "{}"));
    // RAISE(ABORT) undoes the statement it stops but leaves an open transaction open, so rows
    // written earlier in the same script vanish only if the whole transaction is dropped.
    raw_sql("CREATE TRIGGER refuse_samples BEFORE INSERT ON system_samples"
            " BEGIN SELECT RAISE(ABORT, 'sample refused'); END;");
    const std::string everything =
        "SELECT * FROM snapshots; SELECT * FROM system_samples; SELECT * FROM history_points; "
        "SELECT * FROM history_names; SELECT * FROM history_texts; SELECT * FROM history_progress;";
    const std::string before = raw_sql(everything);
    EXPECT_EQ(raw_scalar("SELECT name FROM history_names;"), "\"web\"");
    auto stored = store_snapshot(db, "down", sample(), {clone_check_result(result)}, "{}");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("sample refused"), std::string::npos) << stored.error();
    EXPECT_EQ(raw_sql(everything), before);
}

TEST_F(SnapshotsTest, LatestPrefersNewestTimeThenHigherId) {
    auto none = latest_snapshot(db);
    // An empty table is no error: the outer result succeeds and the optional inside it is empty.
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // Id 5 is the highest but has the oldest time, which rules out ordering by id alone. Ids 3 and
    // 4 share time 200, so the higher id decides and 4 wins.
    raw_sql("INSERT INTO snapshots (id, created_at_unix, overall_status, system_json, results_json, summary_json)"
            " VALUES (5, 100, 'a', '{}', '[]', '{}'), (3, 200, 'b', '{}', '[]', '{}'), (4, 200, 'c', '{}', '[]', '{}');");
    auto latest = latest_snapshot(db);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->id, 4);
    EXPECT_EQ((*latest)->overall_status, "c");
}

TEST_F(SnapshotsTest, OddValuesReadAsFallBacks) {
    // Columns without a declared type keep values as given, so the reader meets text as an id, a
    // negative time, numbers in place of text, and NULL.
    raw_sql("DROP TABLE snapshots; CREATE TABLE snapshots (id, created_at_unix, overall_status, system_json,"
            " results_json, summary_json);"
            "INSERT INTO snapshots VALUES ('x', -5, 7, 1.5, NULL, '');");
    auto latest = latest_snapshot(db);
    ASSERT_TRUE(latest && *latest);
    // The text id and the time -5 read as 0, the number 7 as an empty status, and 1.5 and NULL as
    // an empty JSON object and array. The empty summary is already text and stays as it is.
    EXPECT_EQ(**latest, (StoredSnapshot{.id = 0, .created_at_unix = 0, .overall_status = "", .system_json = "{}",
                                        .results_json = "[]", .summary_json = ""}));
}

// A reader that keeps what it parsed names the snapshots it holds: their texts are not sent again,
// unless the row under that id is no longer the one it read (a restored file).
TEST_F(SnapshotsTest, RecentResultsLeaveOutTheTextsTheReaderHolds) {
    raw_sql("INSERT INTO snapshots (id, created_at_unix, overall_status, system_json, results_json, summary_json)"
            " VALUES (1, 100, 'up', '{}', '[1]', '{}'), (2, 200, 'up', '{}', '[\"é\"]', '{}'),"
            " (3, 300, 'up', '{}', 'x', '{}'), (4, 400, 'up', '{}', '[4]', '{}');");
    const auto all = list_recent_snapshot_results(db, 3, {});
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].stamp, (SnapshotStamp{4, 400, 3}));
    EXPECT_EQ((*all)[0].results_json, "[4]");
    EXPECT_EQ((*all)[1].stamp, (SnapshotStamp{3, 300, 1}));
    EXPECT_EQ((*all)[1].results_json, "x");
    EXPECT_EQ((*all)[2].stamp, (SnapshotStamp{2, 200, 6}));  // bytes, not characters
    // The letter é takes two bytes in UTF-8, so two brackets, two quotes and the letter make 6
    // bytes for 5 characters.
    EXPECT_EQ((*all)[2].results_json, "[\"é\"]");

    // The stamp of id 1 is held too but lies outside the newest three, so it must not bring a row
    // of its own. Id 3 is not held, so its text is sent.
    const std::vector<SnapshotStamp> held{{4, 400, 3}, {2, 200, 6}, {1, 100, 3}};
    const auto rest = list_recent_snapshot_results(db, 3, held);
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->size(), 3u);
    EXPECT_EQ((*rest)[0].stamp, held[0]);
    EXPECT_FALSE((*rest)[0].results_json);
    EXPECT_EQ((*rest)[1].results_json, "x");
    EXPECT_EQ((*rest)[2].stamp, held[1]);
    EXPECT_FALSE((*rest)[2].results_json);

    // Another row under a held id, of another time or size, comes with its text.
    raw_sql("UPDATE snapshots SET results_json = '[44]' WHERE id = 4; UPDATE snapshots SET created_at_unix = 250 WHERE id = 2;");
    // Each update changes one part of a stamp: id 4 grows from 3 bytes to 4, id 2 moves from time
    // 200 to 250. Either difference is enough to send the text again.
    const auto changed = list_recent_snapshot_results(db, 3, held);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)[0].results_json, "[44]");
    EXPECT_EQ((*changed)[2].stamp, (SnapshotStamp{2, 250, 6}));
    EXPECT_EQ((*changed)[2].results_json, "[\"é\"]");
}

}  // namespace
}  // namespace castellavor
