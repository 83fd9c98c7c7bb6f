/*
 * Checks the database that init_schema builds against a second, hand-written copy of the schema,
 * using what SQLite itself reports about the file. For a new file the list of tables becomes
 * CREATE statements, which are matched with the text in sqlite_master; further tests run the
 * set-up twice, or on a file with older tables, and look at the columns and rows that result. The
 * state is prepared and read back mostly with raw queries, so that the code under test does not
 * vouch for itself. The last tests call ensure_column and count_rows directly and pin how they
 * fail. A change to the schema has to be repeated here, down to the place of a new column in its
 * table.
 */
#include "storage/schema.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::StorageTest;
using Columns = std::vector<std::pair<std::string, std::string>>;

// The binding schema, written out independently of the code that creates it.
const std::vector<std::pair<std::string, Columns>>& expected_tables() {
    // Order counts on both levels. The tables stand in the order in which a new file creates them,
    // and the columns in the order of their CREATE statement, since both are compared. Types and
    // constraints must be spelled as in the real statement, because only blanks are evened out
    // before the comparison. A constraint on the whole table has no place in this list: the
    // composite key of history_points is added by the test that needs it. The list is static, so
    // it is built on the first call and the returned reference stays valid.
    static const std::vector<std::pair<std::string, Columns>> tables = {
        {"settings", {{"key", "TEXT PRIMARY KEY"}, {"value", "TEXT NOT NULL"}}},
        {"admin_users",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"username", "TEXT NOT NULL UNIQUE"},
          {"password_hash", "TEXT NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"}}},
        {"admin_sessions",
         {{"token", "TEXT PRIMARY KEY"},
          {"user_id", "INTEGER NOT NULL"},
          {"expires_at_unix", "INTEGER NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"}}},
        {"admin_sign_in_networks", {{"network", "TEXT PRIMARY KEY"}, {"signed_in_at_unix", "INTEGER NOT NULL"}}},
        {"checks",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"check_id", "TEXT NOT NULL UNIQUE"},
          {"label", "TEXT NOT NULL"},
          {"kind", "TEXT NOT NULL"},
          {"enabled", "INTEGER NOT NULL"},
          {"public_visible", "INTEGER NOT NULL"},
          {"display_group", "TEXT NOT NULL DEFAULT ''"},
          {"group_logo_url", "TEXT NOT NULL DEFAULT ''"},
          {"group_logo_shape", "TEXT NOT NULL DEFAULT 'rounded'"},
          {"check_json", "TEXT NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"monitor_folders",
         {{"name", "TEXT PRIMARY KEY"},
          {"logo_url", "TEXT NOT NULL DEFAULT ''"},
          {"logo_shape", "TEXT NOT NULL DEFAULT 'rounded'"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"},
          {"row_key", "TEXT NOT NULL DEFAULT ''"}}},
        {"snapshots",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"overall_status", "TEXT NOT NULL"},
          {"system_json", "TEXT NOT NULL"},
          {"results_json", "TEXT NOT NULL"},
          {"summary_json", "TEXT NOT NULL"}}},
        {"system_samples",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"observed_at_unix", "INTEGER NOT NULL"},
          {"cpu_percent", "REAL NOT NULL"},
          {"ram_percent", "REAL NOT NULL"},
          {"swap_percent", "REAL NOT NULL"},
          {"disk_percent", "REAL NOT NULL"},
          {"rx_bps", "INTEGER NOT NULL"},
          {"tx_bps", "INTEGER NOT NULL"},
          {"load1", "REAL NOT NULL"},
          {"load5", "REAL NOT NULL"},
          {"load15", "REAL NOT NULL"},
          {"payload_json", "TEXT NOT NULL"}}},
        {"free_reports",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"status", "TEXT NOT NULL"},
          {"payload_json", "TEXT NOT NULL"},
          {"response_text", "TEXT NOT NULL"}}},
        {"traffic_watchers",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"label", "TEXT NOT NULL"},
          {"family", "TEXT NOT NULL"},
          {"direction", "TEXT NOT NULL"},
          {"protocol", "TEXT NOT NULL"},
          {"source_ip", "TEXT NOT NULL"},
          {"target_port", "INTEGER NOT NULL"},
          {"enabled", "INTEGER NOT NULL"},
          {"last_packets", "INTEGER NOT NULL"},
          {"last_bytes", "INTEGER NOT NULL"},
          {"total_packets", "INTEGER NOT NULL"},
          {"total_bytes", "INTEGER NOT NULL"},
          {"current_bps", "INTEGER NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"},
          {"last_status", "TEXT NOT NULL DEFAULT ''"}}},
        {"speed_limits",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"interface_name", "TEXT NOT NULL"},
          {"protocol", "TEXT NOT NULL"},
          {"port", "INTEGER NOT NULL"},
          {"rate_value", "INTEGER NOT NULL"},
          {"rate_unit", "TEXT NOT NULL"},
          {"enabled", "INTEGER NOT NULL"},
          {"applied", "INTEGER NOT NULL"},
          {"last_status", "TEXT NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"},
          {"tc_slot", "INTEGER NOT NULL DEFAULT 0"}}},
        {"tcp_conn_limit",
         {{"id", "INTEGER PRIMARY KEY CHECK (id = 1)"},
          {"enabled", "INTEGER NOT NULL"},
          {"target_port", "INTEGER NOT NULL DEFAULT 443"},
          {"limit_per_ip", "INTEGER NOT NULL"},
          {"last_status", "TEXT NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"port_forward_rules",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"label", "TEXT NOT NULL"},
          {"family", "TEXT NOT NULL"},
          {"protocol", "TEXT NOT NULL"},
          {"interface_name", "TEXT NOT NULL DEFAULT ''"},
          {"source_ip", "TEXT NOT NULL DEFAULT ''"},
          {"listen_port", "INTEGER NOT NULL"},
          {"target_host", "TEXT NOT NULL"},
          {"target_port", "INTEGER NOT NULL"},
          {"enabled", "INTEGER NOT NULL"},
          {"last_status", "TEXT NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"source_ip_rules",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"label", "TEXT NOT NULL"},
          {"family", "TEXT NOT NULL"},
          {"protocol", "TEXT NOT NULL DEFAULT 'all'"},
          {"match_port", "INTEGER NOT NULL DEFAULT 0"},
          {"interface_name", "TEXT NOT NULL DEFAULT ''"},
          {"destination_ip", "TEXT NOT NULL"},
          {"source_ip", "TEXT NOT NULL"},
          {"translate_ip", "TEXT NOT NULL DEFAULT ''"},
          {"enabled", "INTEGER NOT NULL"},
          {"last_status", "TEXT NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"speed_limit_roots", {{"interface_name", "TEXT PRIMARY KEY"}, {"created_at_unix", "INTEGER NOT NULL"}}},
        {"backup_targets",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"label", "TEXT NOT NULL"},
          {"protocol", "TEXT NOT NULL"},
          {"endpoint", "TEXT NOT NULL DEFAULT ''"},
          {"port", "INTEGER NOT NULL DEFAULT 0"},
          {"username", "TEXT NOT NULL DEFAULT ''"},
          {"password", "TEXT NOT NULL DEFAULT ''"},
          {"remote_path", "TEXT NOT NULL DEFAULT ''"},
          {"s3_bucket", "TEXT NOT NULL DEFAULT ''"},
          {"s3_region", "TEXT NOT NULL DEFAULT ''"},
          {"s3_endpoint", "TEXT NOT NULL DEFAULT ''"},
          {"s3_access_key", "TEXT NOT NULL DEFAULT ''"},
          {"s3_secret_key", "TEXT NOT NULL DEFAULT ''"},
          {"enabled", "INTEGER NOT NULL DEFAULT 1"},
          {"last_status", "TEXT NOT NULL DEFAULT 'pending'"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"backup_jobs",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"label", "TEXT NOT NULL"},
          {"source_paths_json", "TEXT NOT NULL"},
          {"include_hidden", "INTEGER NOT NULL DEFAULT 0"},
          {"compression_format", "TEXT NOT NULL DEFAULT 'tar.gz'"},
          {"schedule_kind", "TEXT NOT NULL DEFAULT 'daily'"},
          {"schedule_value", "INTEGER NOT NULL DEFAULT 1"},
          {"retention_count", "INTEGER NOT NULL DEFAULT 8"},
          {"enabled", "INTEGER NOT NULL DEFAULT 1"},
          {"last_status", "TEXT NOT NULL DEFAULT 'pending'"},
          {"last_run_at_unix", "INTEGER NOT NULL DEFAULT 0"},
          {"next_run_at_unix", "INTEGER NOT NULL DEFAULT 0"},
          {"created_at_unix", "INTEGER NOT NULL"},
          {"updated_at_unix", "INTEGER NOT NULL"}}},
        {"backup_job_targets",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"job_id", "INTEGER NOT NULL"},
          {"target_id", "INTEGER NOT NULL"},
          {"created_at_unix", "INTEGER NOT NULL"}}},
        {"backup_records",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"job_id", "INTEGER NOT NULL"},
          {"target_id", "INTEGER NOT NULL"},
          {"archive_name", "TEXT NOT NULL"},
          {"archive_size_bytes", "INTEGER NOT NULL DEFAULT 0"},
          {"status", "TEXT NOT NULL"},
          {"remote_locator", "TEXT NOT NULL DEFAULT ''"},
          {"created_at_unix", "INTEGER NOT NULL"}}},
        {"backup_runs",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"job_id", "INTEGER NOT NULL"},
          {"started_by", "TEXT NOT NULL"},
          {"outcome", "TEXT NOT NULL"},
          {"message", "TEXT NOT NULL"},
          {"notes", "TEXT NOT NULL DEFAULT ''"},
          {"started_at_unix", "INTEGER NOT NULL"},
          {"finished_at_unix", "INTEGER NOT NULL"},
          {"archive_name", "TEXT NOT NULL DEFAULT ''"},
          {"uploading_target_id", "INTEGER NOT NULL DEFAULT 0"}}},
        {"history_names", {{"name_key", "INTEGER PRIMARY KEY"}, {"name", "TEXT NOT NULL UNIQUE"}}},
        {"history_texts",
         {{"text_key", "INTEGER PRIMARY KEY"}, {"text", "TEXT NOT NULL UNIQUE"}, {"last_snapshot_id", "INTEGER NOT NULL"}}},
        {"history_points",
         {{"snapshot_id", "INTEGER NOT NULL"},
          {"name_key", "INTEGER NOT NULL"},
          {"position", "INTEGER NOT NULL"},
          {"status", "INTEGER NOT NULL"},
          {"late_secs", "INTEGER"},
          {"duration_ms", "INTEGER NOT NULL"},
          {"latency_ms", "INTEGER"},
          {"message_key", "INTEGER NOT NULL"},
          {"endpoint_key", "INTEGER"}}},
        {"history_blocks", {{"block_key", "INTEGER PRIMARY KEY"}, {"points", "TEXT NOT NULL"}, {"texts", "TEXT NOT NULL"}}},
        {"history_unreadable", {{"snapshot_id", "INTEGER PRIMARY KEY"}}},
        {"history_aliases",
         {{"alias_id", "INTEGER PRIMARY KEY"},
          {"old_id", "TEXT NOT NULL"},
          {"new_id", "TEXT"},
          {"last_snapshot_id", "INTEGER"}}},
        {"history_gaps", {{"first_snapshot_id", "INTEGER NOT NULL"}, {"last_snapshot_id", "INTEGER NOT NULL"}}},
        {"history_progress",
         {{"id", "INTEGER PRIMARY KEY CHECK (id = 1)"},
          {"known_through", "INTEGER NOT NULL"},
          {"fill_total", "INTEGER NOT NULL"}}},
    };
    return tables;
}

// One blank between words, none inside the brackets' edges or before commas.
std::string normalized(const std::string& sql) {
    // Has to come first: the patterns below look for exactly one blank. The text "t (\n    a
    // TEXT\n)" becomes "t ( a TEXT )" here, and "t (a TEXT)" after the two bracket steps.
    std::string text = std::regex_replace(sql, std::regex("\\s+"), " ");
    text = std::regex_replace(text, std::regex("\\( "), "(");
    text = std::regex_replace(text, std::regex(" \\)"), ")");
    // ALTER TABLE ADD COLUMN splices the new column into the stored statement ahead of the closing
    // bracket. If that bracket stood on a line of its own, the line break ends up before the new
    // comma, and this step removes it.
    text = std::regex_replace(text, std::regex(" ,"), ",");
    // Blanks are only reduced, never added, and letter case is left alone. "a,b" against "a, b",
    // or "text" against "TEXT", would therefore still count as a difference.
    return text;
}

// Writes the statement in the same form that normalized() produces, so the two can be compared as
// plain strings. For the settings table it gives "CREATE TABLE settings (key TEXT PRIMARY KEY,
// value TEXT NOT NULL)", without a closing semicolon, because sqlite_master stores none.
std::string create_statement(const std::string& table, const Columns& columns) {
    std::string sql = "CREATE TABLE " + table + " (";
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", " : "") + columns[i].first + " " + columns[i].second;
    return sql + ")";
}

// Adds two views of the file to the storage fixture: the columns of one table for the upgrade
// tests, and the whole content as one text for the test that expects no change at all.
class SchemaTest : public StorageTest {
protected:
    std::vector<std::string> column_names(const std::string& table) const {
        std::vector<std::string> names;
        for (const auto& row : raw_rows("PRAGMA table_info(" + table + ");")) names.push_back(row["name"]);
        return names;
    }
    // The dump holds the definitions as well as the rows, so one string comparison notices an
    // altered table, a changed value and an extra row alike.
    std::string whole_database() const { return raw_sql(".dump"); }
};

// Compares three things in a new file: the objects with their exact definitions and order, the
// journal mode, and the rows that the set-up itself inserts.
TEST_F(SchemaTest, NewFileGetsExactlyTheSchema) {
    auto status = init_schema(db);
    ASSERT_TRUE(status) << status.error();

    // The filter leaves out what SQLite makes by itself: sqlite_sequence, which comes with
    // AUTOINCREMENT, and the automatic indexes behind UNIQUE and TEXT PRIMARY KEY. Those indexes
    // have a NULL in the sql column, which could not be read as a string below. Sorting by rowid
    // gives the order of creation, as nothing has been dropped from a new file.
    const auto objects = raw_rows("SELECT type, name, tbl_name, sql FROM sqlite_master "
                                  "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;");
    std::vector<std::string> expected_order;
    std::map<std::string, std::string> expected_sql;
    for (const auto& [table, columns] : expected_tables()) {
        expected_order.push_back(table);
        expected_sql[table] = create_statement(table, columns);
        // Both indexes are created after system_samples, also the one on snapshots, which is the
        // table before it. The expected order has to name them at this point and not behind their
        // own tables.
        if (table == "system_samples") {
            expected_order.push_back("idx_snapshots_created_at");
            expected_order.push_back("idx_system_samples_observed_at");
        }
    }
    expected_sql["idx_snapshots_created_at"] = "CREATE INDEX idx_snapshots_created_at ON snapshots (created_at_unix, id)";
    expected_sql["idx_system_samples_observed_at"] =
        "CREATE INDEX idx_system_samples_observed_at ON system_samples (observed_at_unix, id)";
    // The per-monitor history rows lie in the order of their key, snapshot first (their work is
    // tested with them); nothing hangs on the snapshots table.
    expected_sql["history_points"].insert(expected_sql["history_points"].size() - 1,
                                          ", PRIMARY KEY (snapshot_id, name_key, position)");
    // The key clause went in ahead of the last character, the closing bracket, so the suffix may
    // only follow now; the other way round, size() - 1 would point into the suffix. The text now
    // ends in "endpoint_key INTEGER, PRIMARY KEY (snapshot_id, name_key, position)) WITHOUT
    // ROWID".
    expected_sql["history_points"] += " WITHOUT ROWID";

    std::vector<std::string> actual_order;
    for (const auto& object : objects) {
        const std::string name = object["name"];
        actual_order.push_back(name);
        // An object the list does not know ends the test here with its name. Without this check,
        // the lookup in the next line would quietly add an empty entry to the map and compare with
        // that.
        ASSERT_TRUE(expected_sql.contains(name)) << name;
        EXPECT_EQ(normalized(object["sql"]), expected_sql[name]) << name;
    }
    // The loop above only goes through objects that exist, so a table that was never created
    // passes it unnoticed. This comparison finds it, along with any difference in order.
    EXPECT_EQ(actual_order, expected_order);
    // 28 tables and two indexes. A table removed from both the set-up and the list above would
    // satisfy the other comparisons, but not this number.
    EXPECT_EQ(expected_order.size(), 30u);

    // SQLite records the WAL mode in the database file, so it also holds for connections opened
    // later, not just for the one that set it.
    EXPECT_EQ(raw_scalar("PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(raw_rows("SELECT * FROM tcp_conn_limit;"),
              nlohmann::json::parse(R"([{"id":1,"enabled":0,"target_port":443,"limit_per_ip":150,
                                          "last_status":"not_applied","updated_at_unix":0}])"));
    // The history knows of no snapshot yet, and has nothing to fill.
    EXPECT_EQ(raw_rows("SELECT * FROM history_progress;"),
              nlohmann::json::parse(R"([{"id":1,"known_through":0,"fill_total":0}])"));
    for (const auto& [table, columns] : expected_tables()) {
        // These two tables start with one fixed row each, already compared above with its values.
        // The remaining tables must be empty, which also shows that count_rows can read each of
        // them.
        if (table == "tcp_conn_limit" || table == "history_progress") continue;
        auto count = count_rows(db, table);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, 0u) << table;
    }
}

// The set-up must leave a file that is already complete as it is. The seeded tcp_conn_limit row is
// changed first, so that a second run which wrote the starting values again would show up as a
// difference.
TEST_F(SchemaTest, RunningTheSetUpAgainChangesNothing) {
    ASSERT_TRUE(init_schema(db));
    raw_sql("UPDATE tcp_conn_limit SET enabled = 1, target_port = 8443, limit_per_ip = 20, "
            "last_status = 'applied', updated_at_unix = 99;");
    const std::string before = whole_database();
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(whole_database(), before);
    // Shows that the dump really holds the changed row: last_status and updated_at_unix are the
    // last two columns and stand side by side in its INSERT. Two dumps that were both empty would
    // also have been equal.
    EXPECT_NE(before.find("'applied',99"), std::string::npos) << before;
}

// The tables below lack columns that a new file has, and some hold rows. The set-up has to add
// what is missing and keep the rows. SQLite accepts a NOT NULL column in ALTER TABLE ADD COLUMN
// only with a default other than NULL, which is why the added columns carry one in the list above.
TEST_F(SchemaTest, OlderFileGainsMissingColumnsAtTheEnd) {
    raw_sql(R"sql(
        CREATE TABLE checks (id INTEGER PRIMARY KEY AUTOINCREMENT, check_id TEXT NOT NULL UNIQUE,
            label TEXT NOT NULL, kind TEXT NOT NULL, enabled INTEGER NOT NULL, public_visible INTEGER NOT NULL,
            check_json TEXT NOT NULL, created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix,
            updated_at_unix) VALUES ('web', 'Web', 'https', 1, 1, '{}', 5, 6);
        CREATE TABLE tcp_conn_limit (id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL,
            limit_per_ip INTEGER NOT NULL, last_status TEXT NOT NULL, updated_at_unix INTEGER NOT NULL);
        INSERT INTO tcp_conn_limit VALUES (1, 1, 20, 'applied', 77);
        CREATE TABLE port_forward_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL,
            family TEXT NOT NULL, protocol TEXT NOT NULL, listen_port INTEGER NOT NULL, target_host TEXT NOT NULL,
            target_port INTEGER NOT NULL, enabled INTEGER NOT NULL, last_status TEXT NOT NULL,
            created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        CREATE TABLE source_ip_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL,
            family TEXT NOT NULL, destination_ip TEXT NOT NULL, source_ip TEXT NOT NULL, enabled INTEGER NOT NULL,
            last_status TEXT NOT NULL, created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        INSERT INTO source_ip_rules (label, family, destination_ip, source_ip, enabled, last_status,
            created_at_unix, updated_at_unix) VALUES ('r', 'ipv4', '198.51.100.1', '203.0.113.1', 1, 'x', 1, 1);
        CREATE TABLE backup_targets (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL,
            protocol TEXT NOT NULL, created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        CREATE TABLE backup_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL,
            source_paths_json TEXT NOT NULL, created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        CREATE TABLE speed_limits (id INTEGER PRIMARY KEY AUTOINCREMENT, interface_name TEXT NOT NULL,
            protocol TEXT NOT NULL, port INTEGER NOT NULL, rate_value INTEGER NOT NULL, rate_unit TEXT NOT NULL,
            enabled INTEGER NOT NULL, applied INTEGER NOT NULL, last_status TEXT NOT NULL,
            created_at_unix INTEGER NOT NULL, updated_at_unix INTEGER NOT NULL);
        INSERT INTO speed_limits VALUES (3, 'eth0', 'tcp', 80, 1, 'mbps', 1, 1, 'applied', 1, 1),
            (5000, 'eth0', 'tcp', 81, 1, 'mbps', 1, 0, 'refused', 2, 2);
        CREATE TABLE backup_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL,
            started_by TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT NOT NULL, notes TEXT NOT NULL DEFAULT '',
            started_at_unix INTEGER NOT NULL, finished_at_unix INTEGER NOT NULL);
        CREATE TABLE monitor_folders (name TEXT PRIMARY KEY, logo_url TEXT NOT NULL DEFAULT '',
            logo_shape TEXT NOT NULL DEFAULT 'rounded', created_at_unix INTEGER NOT NULL,
            updated_at_unix INTEGER NOT NULL);
        INSERT INTO monitor_folders (name, created_at_unix, updated_at_unix) VALUES ('EU', 1, 1), ('Asia', 2, 2);
    )sql");
    auto status = init_schema(db);
    ASSERT_TRUE(status) << status.error();

    using Names = std::vector<std::string>;
    // Added columns go to the end, while a new file has the same three columns ahead of
    // check_json. The position of a column thus depends on the age of the file, and statements on
    // these tables have to name their columns instead of counting on the order.
    EXPECT_EQ(column_names("checks"),
              (Names{"id", "check_id", "label", "kind", "enabled", "public_visible", "check_json", "created_at_unix",
                     "updated_at_unix", "display_group", "group_logo_url", "group_logo_shape"}));
    EXPECT_EQ(column_names("tcp_conn_limit"),
              (Names{"id", "enabled", "limit_per_ip", "last_status", "updated_at_unix", "target_port"}));
    // Two columns were missing here, interface_name and source_ip, and they are added in that
    // order.
    EXPECT_EQ(column_names("port_forward_rules").back(), "source_ip");
    EXPECT_EQ(column_names("source_ip_rules"),
              (Names{"id", "label", "family", "destination_ip", "source_ip", "enabled", "last_status",
                     "created_at_unix", "updated_at_unix", "protocol", "match_port", "interface_name",
                     "translate_ip"}));
    // The old table lacks everything from endpoint to last_status. Of these, endpoint is added
    // last, although it comes first among them in a new file.
    EXPECT_EQ(column_names("backup_targets").back(), "endpoint");
    EXPECT_EQ(column_names("backup_jobs").back(), "next_run_at_unix");
    EXPECT_EQ(column_names("speed_limits").back(), "tc_slot");
    // Eight old columns plus archive_name and uploading_target_id.
    EXPECT_EQ(column_names("backup_runs").size(), 10u);
    EXPECT_EQ(column_names("backup_runs").back(), "uploading_target_id");
    // Earlier versions placed a limit by its id, up to 4095: such a row keeps that place.
    EXPECT_EQ(raw_rows("SELECT id, tc_slot FROM speed_limits ORDER BY id;"),
              nlohmann::json::parse(R"([{"id":3,"tc_slot":3},{"id":5000,"tc_slot":0}])"));

    // The row from before the upgrade answers with the defaults of the new columns, among them
    // 'rounded', and not with NULL.
    EXPECT_EQ(raw_rows("SELECT display_group, group_logo_url, group_logo_shape FROM checks;"),
              nlohmann::json::parse(R"([{"display_group":"","group_logo_url":"","group_logo_shape":"rounded"}])"));
    // The values already in the row survive: 20 connections and the status 'applied', where a new
    // file would start with 150 and 'not_applied'. Only target_port is filled in, with its default
    // of 443.
    EXPECT_EQ(raw_rows("SELECT * FROM tcp_conn_limit;"),
              nlohmann::json::parse(R"([{"id":1,"enabled":1,"limit_per_ip":20,"last_status":"applied",
                                          "updated_at_unix":77,"target_port":443}])"));
    EXPECT_EQ(raw_rows("SELECT protocol, match_port, interface_name, translate_ip FROM source_ip_rules;"),
              nlohmann::json::parse(R"([{"protocol":"all","match_port":0,"interface_name":"","translate_ip":""}])"));
    // Each folder gets a key of its own, which tells it from a folder made later under its name.
    const auto keys = raw_rows("SELECT DISTINCT row_key FROM monitor_folders WHERE length(row_key) = 16;");
    // The column default is the empty text, which the length condition drops, so folders left
    // without a key would give no rows. One key shared by both folders would give a single row
    // because of DISTINCT. Only two different keys of 16 characters make two.
    EXPECT_EQ(keys.size(), 2u) << keys.dump();
    // The tables the old file lacked are created whole.
    EXPECT_EQ(column_names("backup_records").size(), 8u);
}

// SQLite ignores case in column names, but the check for an existing column does not.
// DISPLAY_GROUP is therefore not taken for display_group, the column is added, and SQLite rejects
// it as a duplicate. The set-up passes that error on.
TEST_F(SchemaTest, ColumnNamesCompareByteForByte) {
    raw_sql("CREATE TABLE checks (id INTEGER PRIMARY KEY, DISPLAY_GROUP TEXT);");
    auto status = init_schema(db);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("duplicate column name"), std::string::npos) << status.error();
    // The set-up stopped there: the later migrations of the same table were not attempted.
    const auto names = raw_rows("PRAGMA table_info(checks);");
    // Still only id and DISPLAY_GROUP. The upgrade test above shows that group_logo_url and
    // group_logo_shape come after display_group, and neither was added once that step had failed.
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(SchemaTest, EnsureColumnOnAMissingTableFailsWithSqlitesError) {
    // Gives the file some other table, so that the error can only be about the table that is asked
    // for.
    raw_sql("CREATE TABLE other (x);");
    auto status = ensure_column(db, "nowhere", "x", "TEXT NOT NULL DEFAULT ''");
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("no such table: nowhere"), std::string::npos) << status.error();
}

TEST_F(SchemaTest, CountRows) {
    raw_sql("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);");
    auto three = count_rows(db, "t");
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(*three, 3u);
    // A missing table is an error and not a count of 0, so a caller can tell it from an empty
    // table.
    auto missing = count_rows(db, "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such table: nowhere"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace castellavor
