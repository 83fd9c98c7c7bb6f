#include "storage/monitor_history.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/json_text.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Texts (stored ids, messages, endpoints) are kept as JSON string literals, as the snapshots
// hold them: any byte a result carries, NUL included, goes into SQL and comes back unchanged.
constexpr std::string_view kCreateTables = R"sql(CREATE TABLE IF NOT EXISTS history_names (
    name_key INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS history_texts (
    text_key INTEGER PRIMARY KEY,
    text TEXT NOT NULL UNIQUE,
    last_snapshot_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS history_points (
    snapshot_id INTEGER NOT NULL,
    name_key INTEGER NOT NULL,
    position INTEGER NOT NULL,
    status INTEGER NOT NULL,
    late_secs INTEGER,
    duration_ms INTEGER NOT NULL,
    latency_ms INTEGER,
    message_key INTEGER NOT NULL,
    endpoint_key INTEGER,
    PRIMARY KEY (snapshot_id, name_key, position)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_unreadable (
    snapshot_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS history_aliases (
    alias_id INTEGER PRIMARY KEY,
    old_id TEXT NOT NULL,
    new_id TEXT,
    last_snapshot_id INTEGER
);
CREATE TABLE IF NOT EXISTS history_gaps (
    first_snapshot_id INTEGER NOT NULL,
    last_snapshot_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS history_progress (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    known_through INTEGER NOT NULL,
    fill_total INTEGER NOT NULL
);
)sql";

// The first start with these tables: every snapshot already stored is one gap.
constexpr std::string_view kFirstGap = R"sql(INSERT INTO history_gaps (first_snapshot_id, last_snapshot_id)
    SELECT lowest, highest FROM (SELECT MIN(id) AS lowest, MAX(id) AS highest FROM snapshots)
    WHERE lowest IS NOT NULL AND NOT EXISTS (SELECT 1 FROM history_progress);
INSERT OR IGNORE INTO history_progress (id, known_through, fill_total)
    SELECT 1, COALESCE(MAX(id), 0), COALESCE(MAX(id) - MIN(id) + 1, 0) FROM snapshots;
)sql";

constexpr std::string_view kEarlierTriggers = R"sql(DROP TRIGGER IF EXISTS snapshots_add_check_results;
DROP TRIGGER IF EXISTS snapshots_remove_check_results;
DROP TRIGGER IF EXISTS snapshots_replace_check_results;
)sql";

constexpr std::string_view kIncomingTable =
    "CREATE TEMP TABLE IF NOT EXISTS history_incoming (snapshot_id INTEGER, position INTEGER, name TEXT, "
    "status INTEGER, late_secs INTEGER, duration_ms INTEGER, latency_ms INTEGER, message TEXT, endpoint TEXT);\n";

// The id the same transaction gave the snapshot it inserted.
constexpr std::string_view kNewSnapshotId = "(SELECT seq FROM sqlite_sequence WHERE name = 'snapshots')";

// After the incoming rows are in place: their stored ids and texts get keys, then the rows go in.
constexpr std::string_view kAddIncoming = R"sql(INSERT OR IGNORE INTO history_names (name) SELECT name FROM temp.history_incoming;
INSERT INTO history_texts (text, last_snapshot_id)
    SELECT text, MAX(snapshot_id) FROM (
        SELECT message AS text, snapshot_id FROM temp.history_incoming
        UNION ALL SELECT endpoint, snapshot_id FROM temp.history_incoming WHERE endpoint IS NOT NULL)
    WHERE true GROUP BY text
    ON CONFLICT (text) DO UPDATE SET last_snapshot_id = excluded.last_snapshot_id
    WHERE excluded.last_snapshot_id > history_texts.last_snapshot_id + @lag;
INSERT OR IGNORE INTO history_points (snapshot_id, name_key, position, status, late_secs, duration_ms, latency_ms,
    message_key, endpoint_key)
    SELECT incoming.snapshot_id, stored.name_key, incoming.position, incoming.status, incoming.late_secs,
        incoming.duration_ms, incoming.latency_ms, message.text_key, endpoint.text_key
    FROM temp.history_incoming AS incoming
    JOIN history_names AS stored ON stored.name = incoming.name
    JOIN history_texts AS message ON message.text = incoming.message
    LEFT JOIN history_texts AS endpoint ON endpoint.text = incoming.endpoint
    ORDER BY 1, 2, 3;
DROP TABLE temp.history_incoming;
)sql";

int status_code(CheckStatus status) {
    switch (status) {
        case CheckStatus::up: return 0;
        case CheckStatus::degraded: return 1;
        case CheckStatus::down: return 2;
    }
    return 2;
}

CheckStatus status_of_code(std::int64_t code) {
    if (code == 0) return CheckStatus::up;
    if (code == 1) return CheckStatus::degraded;
    return CheckStatus::down;
}

std::string sql_text(std::string_view text) { return sql_quote(json_quote(text)); }

// Unsigned figures keep their bits in SQLite's signed integers.
std::string sql_unsigned(std::uint64_t value) { return std::to_string(static_cast<std::int64_t>(value)); }

std::string incoming_row(const std::string& snapshot_id, std::size_t position, std::uint64_t created_at_unix,
                         const CheckResult& result) {
    const std::string late = result.observed_at_unix > created_at_unix
                                 ? sql_unsigned(result.observed_at_unix - created_at_unix)
                                 : "NULL";
    return "(" + snapshot_id + ", " + std::to_string(position) + ", " + sql_text(result.id) + ", " +
           std::to_string(status_code(result.status)) + ", " + late + ", " + sql_unsigned(result.duration_ms) + ", " +
           (result.latency_ms ? sql_unsigned(*result.latency_ms) : "NULL") + ", " + sql_text(result.message) + ", " +
           (result.endpoint ? sql_text(*result.endpoint) : "NULL") + ")";
}

std::string add_incoming_sql() {
    std::string sql(kAddIncoming);
    sql.replace(sql.find("@lag"), 4, std::to_string(kHistoryTextLag));
    return sql;
}

std::string decoded_text(const SqlRow& row, std::string_view column) {
    const std::string stored = row_text(row, column);
    // Most texts need no escape: then the literal is the text in quotes, read without a parser.
    if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"' &&
        stored.find('\\') == std::string::npos)
        return stored.substr(1, stored.size() - 2);
    const auto text = nlohmann::json::parse(stored, nullptr, false);
    return text.is_string() ? text.get<std::string>() : stored;
}

std::optional<std::uint64_t> row_unsigned(const SqlRow& row, std::string_view column) {
    const auto found = row.find(std::string(column));
    if (found == row.end() || !found->is_number_integer()) return std::nullopt;
    return static_cast<std::uint64_t>(row_int64(row, column));
}

std::string window_condition(const SnapshotWindow& window) {
    std::string terms;
    if (window.lower) terms = "created_at_unix >= " + std::to_string(*window.lower);
    if (window.upper) terms += (terms.empty() ? "" : " AND ") + ("created_at_unix <= " + std::to_string(*window.upper));
    return terms.empty() ? "" : "    WHERE " + terms + "\n";
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + sql_text(name);
    return list;
}

// What a row of the history query is: a stored result, or a mark on a selected snapshot.
enum class RowMark { point = 0, unreadable = 1, unfilled = 2 };

StoredHistoryPoint point_of_row(const SqlRow& row) {
    const std::uint64_t created_at = row_uint64(row, "created_at_unix");
    return StoredHistoryPoint{
        .snapshot_id = row_int64(row, "snapshot_id"),
        .stored_id = decoded_text(row, "name"),
        .status = status_of_code(row_int64(row, "status")),
        .observed_at_unix = created_at + row_unsigned(row, "late_secs").value_or(0),
        .duration_ms = row_unsigned(row, "duration_ms").value_or(0),
        .latency_ms = row_unsigned(row, "latency_ms"),
        .message = decoded_text(row, "message"),
        .endpoint = row.contains("endpoint") && row["endpoint"].is_string()
                        ? std::optional<std::string>(decoded_text(row, "endpoint"))
                        : std::nullopt,
    };
}

}  // namespace

std::string monitor_history_schema_script() {
    return "BEGIN IMMEDIATE;\n" + std::string(kCreateTables) + std::string(kEarlierTriggers) + std::string(kFirstGap) +
           "COMMIT;";
}

std::string history_rows_sql(const std::vector<SnapshotResults>& snapshots) {
    // A statement of a hundred rows on one line each: sqlite3 looks at the whole statement so far
    // after every line it reads, and compiles one long VALUES list far slower than short ones.
    constexpr std::size_t kRowsPerStatement = 100;
    std::string inserts;
    std::size_t rows = 0;
    bool awaits_new_id = false;
    for (const SnapshotResults& snapshot : snapshots) {
        const std::string id = snapshot.snapshot_id ? std::to_string(*snapshot.snapshot_id) : "NULL";
        awaits_new_id = awaits_new_id || !snapshot.snapshot_id;
        for (std::size_t position = 0; position < snapshot.results->size(); ++position, ++rows) {
            if (rows % kRowsPerStatement != 0)
                inserts += ", ";
            else
                inserts += (rows == 0 ? "" : ";\n") + std::string("INSERT INTO temp.history_incoming VALUES ");
            inserts += incoming_row(id, position, snapshot.created_at_unix, (*snapshot.results)[position]);
        }
    }
    if (rows == 0) return "";
    std::string sql = std::string(kIncomingTable) + inserts + ";\n";
    if (awaits_new_id)
        sql += "UPDATE temp.history_incoming SET snapshot_id = " + std::string(kNewSnapshotId) +
               " WHERE snapshot_id IS NULL;\n";
    return sql + add_incoming_sql();
}

std::string adopt_snapshots_sql(std::string_view through) {
    const std::string newest(through);
    return "INSERT INTO history_gaps (first_snapshot_id, last_snapshot_id)\n"
           "    SELECT known_through + 1, " + newest + " FROM history_progress WHERE known_through < " + newest + ";\n"
           "UPDATE history_progress SET fill_total = fill_total + MAX(" + newest + " - known_through, 0),\n"
           "    known_through = MAX(known_through, " + newest + ");\n";
}

std::string new_snapshot_history_sql(std::uint64_t created_at_unix, const std::vector<CheckResult>& results) {
    return history_rows_sql({{std::nullopt, created_at_unix, &results}}) +
           adopt_snapshots_sql(std::string(kNewSnapshotId) + " - 1") +
           "UPDATE history_progress SET known_through = " + std::string(kNewSnapshotId) + ";\n";
}

std::string trim_history_sql(std::string_view bound) {
    const std::string limit(bound);
    return "DELETE FROM history_points WHERE snapshot_id <= " + limit + ";\n"
           "DELETE FROM history_unreadable WHERE snapshot_id <= " + limit + ";\n";
}

Result<StoredMonitorHistory> read_monitor_history(const std::string& database_path,
                                                  const std::vector<std::string>& stored_ids,
                                                  const SnapshotWindow& window, std::uint64_t snapshot_limit) {
    const std::string sql =
        "WITH selected AS (\n"
        "    SELECT id, created_at_unix FROM snapshots\n" +
        window_condition(window) +
        "    ORDER BY created_at_unix DESC, id DESC LIMIT " + std::to_string(snapshot_limit) + "\n)\n"
        "SELECT snapshot.id AS snapshot_id, snapshot.created_at_unix AS created_at_unix, 0 AS mark,\n"
        "    stored.name AS name, point.position AS position, point.status AS status, point.late_secs AS late_secs,\n"
        "    point.duration_ms AS duration_ms, point.latency_ms AS latency_ms, message.text AS message,\n"
        "    endpoint.text AS endpoint\n"
        "FROM selected AS snapshot\n"
        // The keys as a list, so that each snapshot's rows of the monitor are one lookup of the key,
        // not a pass over every monitor's row of that snapshot.
        "JOIN history_points AS point ON point.snapshot_id = snapshot.id\n"
        "    AND point.name_key IN (SELECT name_key FROM history_names WHERE name IN (" + quoted_names(stored_ids) + "))\n"
        "JOIN history_names AS stored ON stored.name_key = point.name_key\n"
        "JOIN history_texts AS message ON message.text_key = point.message_key\n"
        "LEFT JOIN history_texts AS endpoint ON endpoint.text_key = point.endpoint_key\n"
        "UNION ALL\n"
        "SELECT id, created_at_unix, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM selected\n"
        "    WHERE id IN (SELECT snapshot_id FROM history_unreadable)\n"
        "UNION ALL\n"
        "SELECT id, created_at_unix, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM selected\n"
        "    WHERE EXISTS (SELECT 1 FROM history_gaps AS gap\n"
        "        WHERE selected.id BETWEEN gap.first_snapshot_id AND gap.last_snapshot_id)\n"
        "    OR id > (SELECT known_through FROM history_progress)\n"
        "ORDER BY 2, 1, 5;";
    auto rows = query_sql_rows(database_path, sql);
    if (!rows) return fail(rows.error());
    StoredMonitorHistory history;
    for (const SqlRow& row : *rows) {
        switch (static_cast<RowMark>(row_int64(row, "mark"))) {
            case RowMark::point: history.points.push_back(point_of_row(row)); break;
            case RowMark::unreadable: ++history.unreadable_snapshots; break;
            case RowMark::unfilled: ++history.unfilled_snapshots; break;
        }
    }
    return history;
}

unsigned HistoryFillProgress::percent_done() const {
    if (total == 0) return 100;
    return static_cast<unsigned>((total - std::min(remaining, total)) * 100 / total);
}

Result<HistoryFillProgress> history_fill_progress(const std::string& database_path) {
    auto rows = query_sql_rows(
        database_path,
        "SELECT COALESCE((SELECT SUM(last_snapshot_id - first_snapshot_id + 1) FROM history_gaps), 0) AS remaining,\n"
        "    COALESCE((SELECT fill_total FROM history_progress), 0) AS total;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return HistoryFillProgress{};
    return HistoryFillProgress{row_uint64(rows->front(), "remaining"), row_uint64(rows->front(), "total")};
}

}  // namespace castellavor
