// The per-monitor result rows: filled once from a file's stored snapshots, then kept in step with
// every insert, edit and removal of a snapshot.

#include "storage/check_results.hpp"
#include "storage/schema.hpp"
#include "storage/snapshots.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::StorageTest;

class CheckResultsTest : public StorageTest {
protected:
    // A file as a version without the per-monitor rows left it.
    void make_earlier_file() {
        ASSERT_TRUE(init_schema(db));
        raw_sql("DROP TRIGGER snapshots_add_check_results; DROP TRIGGER snapshots_remove_check_results; "
                "DROP TRIGGER snapshots_replace_check_results; DROP TABLE check_results;");
    }

    void insert_snapshot(const std::string& created_at, const std::string& results_json) {
        raw_sql("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                "VALUES (" +
                created_at + ", 'up', '{}', " + results_json + ", '{}');");
    }

    // Every row but its own id, in the order the history reads them.
    nlohmann::json rows() const {
        return raw_rows("SELECT snapshot_id, check_id, created_at_unix, result_json FROM check_results "
                        "ORDER BY snapshot_id, position;");
    }

    std::vector<std::string> schema_objects() const {
        std::vector<std::string> names;
        for (const auto& row : raw_rows("SELECT name FROM sqlite_master WHERE name LIKE '%check_results%' "
                                        "ORDER BY name;"))
            names.push_back(row["name"]);
        return names;
    }
};

TEST_F(CheckResultsTest, AnEarlierFileIsFilledOnceFromItsSnapshots) {
    make_earlier_file();
    insert_snapshot("100", R"sql('[{"id":"a","message":"x"},{"id":7},{"kind":"tcp"},{"id":"b"}, {"id":"a"}]')sql");
    insert_snapshot("'soon'", "'not json'");
    insert_snapshot("300", "'[]'");
    insert_snapshot("400", R"sql('[{"id":"a"},"a string"]')sql");
    insert_snapshot("500", R"sql('{"id":"a"}')sql");
    insert_snapshot("600", "x'5b5d'");

    auto filled = init_schema(db);
    ASSERT_TRUE(filled) << filled.error();
    // Results with a text id get a row each, in stored order; a snapshot that is not an array of
    // objects gets one marker row instead, whatever it holds.
    EXPECT_EQ(rows(), nlohmann::json::parse(R"([
        {"snapshot_id":1,"check_id":"a","created_at_unix":100,"result_json":"{\"id\":\"a\",\"message\":\"x\"}"},
        {"snapshot_id":1,"check_id":"b","created_at_unix":100,"result_json":"{\"id\":\"b\"}"},
        {"snapshot_id":1,"check_id":"a","created_at_unix":100,"result_json":"{\"id\":\"a\"}"},
        {"snapshot_id":2,"check_id":"","created_at_unix":"soon","result_json":null},
        {"snapshot_id":4,"check_id":"","created_at_unix":400,"result_json":null},
        {"snapshot_id":5,"check_id":"","created_at_unix":500,"result_json":null},
        {"snapshot_id":6,"check_id":"","created_at_unix":600,"result_json":null}])"));

    const std::string once = raw_sql(".dump");
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(raw_sql(".dump"), once);
}

TEST_F(CheckResultsTest, RowsFollowEveryChangeOfTheSnapshots) {
    ASSERT_TRUE(init_schema(db));
    const CheckResult web{.id = "web", .kind = "tcp", .status = CheckStatus::up, .message = "it's fine",
                          .observed_at_unix = 5, .duration_ms = 1, .latency_ms = 2, .ip_version = "any",
                          .endpoint = std::nullopt, .details = {{"banner", "dropped"}}};
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {clone_check_result(web)}, "{}"));
    const auto stored = raw_rows("SELECT snapshot_id, check_id, created_at_unix = (SELECT created_at_unix FROM "
                                 "snapshots WHERE id = 1) AS same_time, result_json FROM check_results;");
    EXPECT_EQ(stored, nlohmann::json::parse(R"([{"snapshot_id":1,"check_id":"web","same_time":1,
        "result_json":"{\"id\":\"web\",\"kind\":\"tcp\",\"status\":\"up\",\"message\":\"it's fine\",\"observed_at_unix\":5,\"duration_ms\":1,\"latency_ms\":2,\"ip_version\":\"any\",\"endpoint\":null,\"details\":{}}"}])"));

    insert_snapshot("200", R"sql('[{"id":"a"}]')sql");
    insert_snapshot("300", "'broken'");
    raw_sql(R"sql(UPDATE snapshots SET results_json = '[{"id":"b"}]', created_at_unix = 250 WHERE id = 2;)sql");
    raw_sql("UPDATE snapshots SET results_json = '[]' WHERE id = 3;");
    raw_sql("DELETE FROM snapshots WHERE id = 1;");
    EXPECT_EQ(rows(), nlohmann::json::parse(
                          R"([{"snapshot_id":2,"check_id":"b","created_at_unix":250,"result_json":"{\"id\":\"b\"}"}])"));
    // A replacing insert removes the old row without a delete trigger.
    raw_sql(R"sql(INSERT OR REPLACE INTO snapshots VALUES (2, 260, 'up', '{}', '[{"id":"c"}]', '{}');)sql");
    EXPECT_EQ(rows(), nlohmann::json::parse(
                          R"([{"snapshot_id":2,"check_id":"c","created_at_unix":260,"result_json":"{\"id\":\"c\"}"}])"));
    raw_sql("DELETE FROM snapshots;");
    EXPECT_EQ(rows(), nlohmann::json::array());
}

TEST_F(CheckResultsTest, ASnapshotsTableMadeAnewIsFilledAgain) {
    ASSERT_TRUE(init_schema(db));
    insert_snapshot("100", R"sql('[{"id":"a"}]')sql");
    // Dropping the table takes its triggers with it; the rows left behind belong to nothing.
    raw_sql("DROP TABLE snapshots;");
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(rows(), nlohmann::json::array());
    insert_snapshot("200", R"sql('[{"id":"b"}]')sql");
    EXPECT_EQ(rows(), nlohmann::json::parse(
                          R"([{"snapshot_id":1,"check_id":"b","created_at_unix":200,"result_json":"{\"id\":\"b\"}"}])"));
}

TEST_F(CheckResultsTest, AFillThatFailsLeavesTheFileAsItWas) {
    make_earlier_file();
    insert_snapshot("100", R"sql('[{"id":"a"}]')sql");
    // A table holding the name of the last index stops the set-up at its very last step.
    raw_sql("CREATE TABLE idx_check_results_snapshot (x);");
    const std::string before = raw_sql(".dump");
    auto failed = init_schema(db);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("idx_check_results_snapshot"), std::string::npos) << failed.error();
    EXPECT_EQ(raw_sql(".dump"), before);

    raw_sql("DROP TABLE idx_check_results_snapshot;");
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(rows(), nlohmann::json::parse(
                          R"([{"snapshot_id":1,"check_id":"a","created_at_unix":100,"result_json":"{\"id\":\"a\"}"}])"));
    EXPECT_EQ(schema_objects(),
              (std::vector<std::string>{"check_results", "idx_check_results_snapshot", "snapshots_add_check_results",
                                        "snapshots_remove_check_results", "snapshots_replace_check_results"}));
}

}  // namespace
}  // namespace castellavor
