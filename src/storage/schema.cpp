/*
 * Brings a database file to the current schema and offers two small helpers on its tables.
 * init_schema runs the create script, reads the columns the file really has, adds the ones that
 * are lacking, and ends with a script that fills in rows and sets up the history tables. The order
 * matters, because the create script leaves a table that exists as it is, and the closing script
 * uses columns that an older table gets only from the step before. All state lives in the file: a
 * start that fails part way is picked up by the next one, which looks at the columns again.
 */
#include "storage/schema.hpp"

#include "storage/monitor_history.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"

#include <array>
#include <set>
#include <utility>

namespace castellavor {
namespace {

// The file outlives the program: names, types, constraints and defaults are binding.
constexpr std::string_view kCreateScript = R"sql(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS admin_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS admin_sessions (
    token TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL,
    expires_at_unix INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS admin_sign_in_networks (
    network TEXT PRIMARY KEY,
    signed_in_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    check_id TEXT NOT NULL UNIQUE,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    public_visible INTEGER NOT NULL,
    display_group TEXT NOT NULL DEFAULT '',
    group_logo_url TEXT NOT NULL DEFAULT '',
    group_logo_shape TEXT NOT NULL DEFAULT 'rounded',
    check_json TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS monitor_folders (
    name TEXT PRIMARY KEY,
    logo_url TEXT NOT NULL DEFAULT '',
    logo_shape TEXT NOT NULL DEFAULT 'rounded',
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    row_key TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at_unix INTEGER NOT NULL,
    overall_status TEXT NOT NULL,
    system_json TEXT NOT NULL,
    results_json TEXT NOT NULL,
    summary_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS system_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    observed_at_unix INTEGER NOT NULL,
    cpu_percent REAL NOT NULL,
    ram_percent REAL NOT NULL,
    swap_percent REAL NOT NULL,
    disk_percent REAL NOT NULL,
    rx_bps INTEGER NOT NULL,
    tx_bps INTEGER NOT NULL,
    load1 REAL NOT NULL,
    load5 REAL NOT NULL,
    load15 REAL NOT NULL,
    payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_snapshots_created_at ON snapshots (created_at_unix, id);
CREATE INDEX IF NOT EXISTS idx_system_samples_observed_at ON system_samples (observed_at_unix, id);
CREATE TABLE IF NOT EXISTS free_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at_unix INTEGER NOT NULL,
    status TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    response_text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traffic_watchers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    direction TEXT NOT NULL,
    protocol TEXT NOT NULL,
    source_ip TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    enabled INTEGER NOT NULL,
    last_packets INTEGER NOT NULL,
    last_bytes INTEGER NOT NULL,
    total_packets INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    current_bps INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    last_status TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS speed_limits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    interface_name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    port INTEGER NOT NULL,
    rate_value INTEGER NOT NULL,
    rate_unit TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    applied INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    tc_slot INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tcp_conn_limit (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL,
    target_port INTEGER NOT NULL DEFAULT 443,
    limit_per_ip INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS port_forward_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    protocol TEXT NOT NULL,
    interface_name TEXT NOT NULL DEFAULT '',
    source_ip TEXT NOT NULL DEFAULT '',
    listen_port INTEGER NOT NULL,
    target_host TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    enabled INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS source_ip_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'all',
    match_port INTEGER NOT NULL DEFAULT 0,
    interface_name TEXT NOT NULL DEFAULT '',
    destination_ip TEXT NOT NULL,
    source_ip TEXT NOT NULL,
    translate_ip TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS speed_limit_roots (
    interface_name TEXT PRIMARY KEY,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    protocol TEXT NOT NULL,
    endpoint TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 0,
    username TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    remote_path TEXT NOT NULL DEFAULT '',
    s3_bucket TEXT NOT NULL DEFAULT '',
    s3_region TEXT NOT NULL DEFAULT '',
    s3_endpoint TEXT NOT NULL DEFAULT '',
    s3_access_key TEXT NOT NULL DEFAULT '',
    s3_secret_key TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    last_status TEXT NOT NULL DEFAULT 'pending',
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    source_paths_json TEXT NOT NULL,
    include_hidden INTEGER NOT NULL DEFAULT 0,
    compression_format TEXT NOT NULL DEFAULT 'tar.gz',
    schedule_kind TEXT NOT NULL DEFAULT 'daily',
    schedule_value INTEGER NOT NULL DEFAULT 1,
    retention_count INTEGER NOT NULL DEFAULT 8,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_status TEXT NOT NULL DEFAULT 'pending',
    last_run_at_unix INTEGER NOT NULL DEFAULT 0,
    next_run_at_unix INTEGER NOT NULL DEFAULT 0,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_job_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    archive_name TEXT NOT NULL,
    archive_size_bytes INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    remote_locator TEXT NOT NULL DEFAULT '',
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    started_by TEXT NOT NULL,
    outcome TEXT NOT NULL,
    message TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    started_at_unix INTEGER NOT NULL,
    finished_at_unix INTEGER NOT NULL,
    archive_name TEXT NOT NULL DEFAULT '',
    uploading_target_id INTEGER NOT NULL DEFAULT 0
);
)sql";

// One column to add to a table that was created without it. The create script holds the same
// column with the same definition for new files, so a change to one has to be made in both, or new
// and old files would drift apart.
struct ColumnMigration {
    // Table, column and definition are joined into the SQL text as they stand, without quoting, so
    // they have to be plain identifiers and valid SQL.
    std::string_view table;
    std::string_view column;
    // SQLite refuses to add a NOT NULL column without a default other than NULL, so each
    // definition carries one. Rows already stored take that default: an old row in checks reads
    // 'rounded' for group_logo_shape.
    std::string_view definition;
};

// Columns that files of earlier versions may lack, in the order they are added.
constexpr std::array<ColumnMigration, 17> kColumnMigrations{{
    {"tcp_conn_limit", "target_port", "INTEGER NOT NULL DEFAULT 443"},
    {"checks", "display_group", "TEXT NOT NULL DEFAULT ''"},
    {"checks", "group_logo_url", "TEXT NOT NULL DEFAULT ''"},
    {"checks", "group_logo_shape", "TEXT NOT NULL DEFAULT 'rounded'"},
    {"port_forward_rules", "interface_name", "TEXT NOT NULL DEFAULT ''"},
    {"port_forward_rules", "source_ip", "TEXT NOT NULL DEFAULT ''"},
    {"source_ip_rules", "protocol", "TEXT NOT NULL DEFAULT 'all'"},
    {"source_ip_rules", "match_port", "INTEGER NOT NULL DEFAULT 0"},
    {"source_ip_rules", "interface_name", "TEXT NOT NULL DEFAULT ''"},
    {"source_ip_rules", "translate_ip", "TEXT NOT NULL DEFAULT ''"},
    {"backup_targets", "endpoint", "TEXT NOT NULL DEFAULT ''"},
    {"backup_jobs", "next_run_at_unix", "INTEGER NOT NULL DEFAULT 0"},
    {"traffic_watchers", "last_status", "TEXT NOT NULL DEFAULT ''"},
    {"speed_limits", "tc_slot", "INTEGER NOT NULL DEFAULT 0"},
    {"backup_runs", "archive_name", "TEXT NOT NULL DEFAULT ''"},
    {"backup_runs", "uploading_target_id", "INTEGER NOT NULL DEFAULT 0"},
    {"monitor_folders", "row_key", "TEXT NOT NULL DEFAULT ''"},
}};

// OR IGNORE leaves a row 1 that is already there untouched, so saved settings survive each start.
// The values match the member initialisers of TcpConnLimit (off, port 443, limit 150,
// 'not_applied', time 0), so a reader sees the same record whether the row is missing or freshly
// made; keep the two in step. The statement names target_port, which an older table gets from the
// migrations, so it can run only after them.
constexpr std::string_view kDefaultTcpConnLimitRow =
    "INSERT OR IGNORE INTO tcp_conn_limit (id, enabled, target_port, limit_per_ip, last_status, updated_at_unix)\n"
    "    VALUES (1, 0, 443, 150, 'not_applied', 0);";

// Speed limits stored before rows kept their traffic-control slot had it derived from the id
// (ids 1 to 4095); they keep that slot, so a delete finds the class and filter they installed.
constexpr std::string_view kLegacySpeedLimitSlots =
    "UPDATE speed_limits SET tc_slot = id WHERE tc_slot = 0 AND id BETWEEN 1 AND 4095\n"
    "    AND id NOT IN (SELECT tc_slot FROM speed_limits);";

// A folder is named by its name, which a new folder may take again: its key tells a page's row
// from one made since under the same name. Rows stored before folders had keys get theirs here.
constexpr std::string_view kFolderRowKeys =
    "UPDATE monitor_folders SET row_key = lower(hex(randomblob(8))) WHERE row_key = '';";

// Every column of every table, in one run: the migrations need only look them up.
Result<std::set<std::pair<std::string, std::string>>> table_columns(const std::string& database_path) {
    auto rows = query_sql_rows(database_path,
                               "SELECT m.name AS table_name, c.name AS column_name FROM sqlite_master AS m\n"
                               "    JOIN pragma_table_info(m.name) AS c WHERE m.type = 'table';");
    if (!rows) return fail(rows.error());
    std::set<std::pair<std::string, std::string>> columns;
    // A row whose names cannot be read gives empty texts, and such a pair matches no migration.
    // The column then counts as absent here, and ensure_column looks at the table itself before it
    // alters anything.
    for (const auto& row : *rows) columns.emplace(row_text(row, "table_name"), row_text(row, "column_name"));
    return columns;
}

}  // namespace

// Each start of a process sets up the file, so the steps go in as few sqlite3 runs as they can:
// the modes and the tables, one look at the columns, and the rows and the history tables together.
// A new file keeps the pages it frees apart, so the history's upkeep can give them back a few at a
// time (PRAGMA incremental_vacuum); for a file that has tables already the mode changes nothing
// (the upkeep converts such a file itself, storage/history_upkeep.hpp).
Status init_schema(const std::string& database_path) {
    if (auto status = execute_sql(database_path, "PRAGMA auto_vacuum=INCREMENTAL;\nPRAGMA journal_mode=WAL;\n" +
                                                     std::string(kCreateScript));
        !status)
        return status;
    // Read after the create script, so that every table named in the migrations exists by now. In
    // a new file the script has made all their columns too, and the loop below finds nothing to
    // do.
    auto columns = table_columns(database_path);
    if (!columns) return fail(columns.error());
    for (const auto& migration : kColumnMigrations) {
        // This lookup saves runs: a file that is up to date skips all 17 entries without touching
        // the database. Each column that is lacking costs a query and an ALTER TABLE in
        // ensure_column, so a file lacking two of them needs four more runs. The set is not
        // refreshed in between, which is fine as long as no column is listed twice.
        if (columns->contains({std::string(migration.table), std::string(migration.column)})) continue;
        if (auto status = ensure_column(database_path, migration.table, migration.column, migration.definition);
            !status)
            return status;
    }
    // Has to follow the migrations, since it uses target_port, tc_slot and row_key. In the slot
    // update, a row with id 7 and slot 0 gets slot 7 unless another row already holds 7; a row
    // with id 5000 is out of range and stays at 0, to be served by claim_speed_limit_slot. Each
    // folder without a key gets 8 random bytes written as 16 hex digits. The updates pick only
    // rows still holding 0 or an empty key, so values given earlier do not change at the next
    // start.
    return execute_sql(database_path, std::string(kDefaultTcpConnLimitRow) + "\n" +
                                          std::string(kLegacySpeedLimitSlots) + "\n" + std::string(kFolderRowKeys) + "\n" +
                                          monitor_history_schema_script());
}

Status ensure_column(const std::string& database_path, std::string_view table, std::string_view column,
                     std::string_view definition) {
    // SQL has no bound parameters for table or column names, which is why they are joined into the
    // text.
    auto columns = query_sql_rows(database_path, "PRAGMA table_info(" + std::string(table) + ");");
    if (!columns) return fail(columns.error());
    for (const auto& row : *columns) {
        if (!row.is_object()) continue;
        const auto name = row.find("name");
        // The type test has to come before get_ref, which throws when the value is not a string.
        // The comparison is exact, including case, while SQLite ignores case in column names, so
        // callers must use the spelling of the create script.
        if (name != row.end() && name->is_string() && name->get_ref<const std::string&>() == column) return ok();
    }
    // SQLite puts the new column last, so its position can differ between an old file and a new
    // one. Rows are therefore read by column name, and an INSERT should list its columns.
    return execute_sql(database_path, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                                          " " + std::string(definition) + ";");
}

// The alias fixes the member name that row_uint64 looks up; without it the name would be the
// expression's text.
Result<std::uint64_t> count_rows(const std::string& database_path, std::string_view table) {
    auto rows = query_sql_rows(database_path, "SELECT COUNT(*) AS count FROM " + std::string(table) + ";");
    if (!rows) return fail(rows.error());
    // COUNT(*) without grouping yields one row even for an empty table, so this guards front(),
    // which must not be called on an empty vector.
    if (rows->empty()) return std::uint64_t{0};
    return row_uint64(rows->front(), "count", 0);
}

}  // namespace castellavor
