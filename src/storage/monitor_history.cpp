#include "storage/monitor_history.hpp"

#include "model/check_secrets.hpp"
#include "storage/history_aliases.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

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
CREATE TABLE IF NOT EXISTS history_blocks (
    block_key INTEGER PRIMARY KEY,
    points TEXT NOT NULL,
    texts TEXT NOT NULL
);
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

// A text kept as a JSON string literal. Most need no escape: then the literal is the text in
// quotes, read without a parser.
std::string decoded_literal(std::string_view stored) {
    if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"' &&
        stored.find('\\') == std::string_view::npos)
        return std::string(stored.substr(1, stored.size() - 2));
    const auto text = nlohmann::json::parse(stored, nullptr, false);
    return text.is_string() ? text.get<std::string>() : std::string(stored);
}

std::string window_condition(const SnapshotWindow& window) {
    std::string terms;
    if (window.lower) terms = "created_at_unix >= " + std::to_string(*window.lower);
    if (window.upper) terms += (terms.empty() ? "" : " AND ") + ("created_at_unix <= " + std::to_string(*window.upper));
    return terms.empty() ? "" : "    WHERE " + terms + "\n";
}

// A block's key: its number times 2^32 plus the name key, so that the rowid itself orders blocks
// by number and one lookup finds a stored id's block. Name keys stay far below 2^32.
constexpr std::string_view kBlockKeyFactor = "4294967296";

std::string block_number_sql(std::string_view snapshot_id) {
    return "((" + std::string(snapshot_id) + ") / " + std::to_string(kHistoryBlockSnapshots) + ")";
}

// The rows of `history_points AS point`, grouped by block and stored id, as a block's `points`
// and `texts`. A point is "offset,position,status,late_secs,duration_ms,latency_ms,message_key,
// endpoint_key" (the offset within the block; an absent figure or endpoint left empty), points
// apart by a blank; the texts are "key literal" pairs apart by commas. Neither depends on the
// order SQLite concatenates them in, so blocks gathered in parts simply join.
constexpr std::string_view kGroupedPoints =
    "group_concat((point.snapshot_id % @block) || ',' || point.position || ',' || point.status || ',' || "
    "ifnull(point.late_secs, '') || ',' || point.duration_ms || ',' || ifnull(point.latency_ms, '') || ',' || "
    "point.message_key || ',' || ifnull(point.endpoint_key, ''), ' ') AS points,\n"
    "    group_concat(DISTINCT message.text_key || ' ' || message.text)\n"
    "        || ifnull(',' || group_concat(DISTINCT endpoint.text_key || ' ' || endpoint.text), '') AS texts\n";

constexpr std::string_view kPointTexts =
    "JOIN history_texts AS message ON message.text_key = point.message_key\n"
    "LEFT JOIN history_texts AS endpoint ON endpoint.text_key = point.endpoint_key\n";

std::string grouped_points_sql() {
    std::string sql(kGroupedPoints);
    sql.replace(sql.find("@block"), 6, std::to_string(kHistoryBlockSnapshots));
    return sql;
}

// The fill's progress, as two scalar expressions. Snapshots stored beyond the newest one the
// history knows of, not yet adopted as a gap, count as to be filled, as adopting them counts them.
constexpr std::string_view kUnadoptedSnapshots =
    "COALESCE((SELECT MAX((SELECT MAX(id) FROM snapshots) - known_through, 0) FROM history_progress), 0)";

std::string fill_remaining_sql() {
    return "(COALESCE((SELECT SUM(last_snapshot_id - first_snapshot_id + 1) FROM history_gaps), 0) + " +
           std::string(kUnadoptedSnapshots) + ")";
}

std::string fill_total_sql() {
    return "(COALESCE((SELECT fill_total FROM history_progress), 0) + " + std::string(kUnadoptedSnapshots) + ")";
}

// One statement for the whole history of a monitor. Its first row carries, as a JSON object, the
// monitor's checks row, the aliases that decide who owns results stored under its ids, the
// selected snapshots ("id created_at rank" triples, the rank in time order), and the counts of
// selected snapshots unreadable and not yet filled; every further row is one block of one stored
// id, from `history_blocks` or gathered on the fly from the rows not yet moved there.
std::string history_statement(const std::string& check_id, const SnapshotWindow& window, std::uint64_t limit) {
    const std::string id = sql_quote(check_id);
    const std::string block_key =
        "span.block * " + std::string(kBlockKeyFactor) + " + names.name_key";
    return "WITH selected AS (\n"
           "    SELECT id, created_at_unix FROM snapshots\n" + window_condition(window) +
           "    ORDER BY created_at_unix DESC, id DESC LIMIT " + std::to_string(limit) + "\n),\n"
           "owned_ids (id) AS (SELECT " + id + " UNION SELECT old_id FROM history_aliases WHERE new_id = " + id + "),\n"
           // Stored ids are kept as JSON literals; SQLite writes those of the check ids as this program does.
           "names AS (SELECT name_key, name FROM history_names WHERE name IN (VALUES (" + sql_quote(json_quote(check_id)) +
           ")\n    UNION SELECT json_quote(old_id) FROM history_aliases WHERE new_id = " + id + "))\n"
           "SELECT json_object(\n"
           "    'monitor', json((SELECT json_object('label', label, 'kind', kind) FROM checks WHERE check_id = " + id +
           " LIMIT 1)),\n"
           "    'aliases', json((SELECT json_group_array(json_array(alias_id, old_id, new_id, last_snapshot_id))\n"
           "        FROM history_aliases WHERE old_id IN owned_ids)),\n"
           "    'snapshots', (SELECT group_concat(id || ' ' || CASE WHEN typeof(created_at_unix) = 'integer'\n"
           "        AND created_at_unix >= 0 THEN created_at_unix ELSE 0 END || ' ' || rank, ' ')\n"
           "        FROM (SELECT id, created_at_unix, row_number() OVER (ORDER BY created_at_unix, id) AS rank FROM selected\n"
           // A snapshot that does not read has no points, whatever rows it had before it was found so.
           "            WHERE id NOT IN (SELECT snapshot_id FROM history_unreadable))),\n"
           "    'unreadable', (SELECT count(*) FROM selected WHERE id IN (SELECT snapshot_id FROM history_unreadable)),\n"
           "    'unfilled', (SELECT count(*) FROM selected WHERE id > (SELECT known_through FROM history_progress)\n"
           "        OR EXISTS (SELECT 1 FROM history_gaps AS gap\n"
           "            WHERE selected.id BETWEEN gap.first_snapshot_id AND gap.last_snapshot_id)),\n"
           "    'fill_remaining', " + fill_remaining_sql() + ",\n"
           "    'fill_total', " + fill_total_sql() + "\n"
           ") AS head, NULL AS name, NULL AS block, NULL AS points, NULL AS texts\n"
           "UNION ALL\n"
           "SELECT NULL, names.name, span.block, stored.points, stored.texts\n"
           "FROM (SELECT DISTINCT " + block_number_sql("id") + " AS block FROM selected) AS span\n"
           "CROSS JOIN names\n"
           "JOIN history_blocks AS stored ON stored.block_key = " + block_key + "\n"
           "UNION ALL\n"
           "SELECT NULL, names.name, " + block_number_sql("point.snapshot_id") + ",\n    " + grouped_points_sql() +
           "FROM selected AS snapshot\n"
           "JOIN history_points AS point ON point.snapshot_id = snapshot.id\n"
           "    AND point.name_key IN (SELECT name_key FROM names)\n"
           "JOIN names ON names.name_key = point.name_key\n" +
           std::string(kPointTexts) +
           // Only the newest snapshots still have rows of their own: the rest is not looked up.
           "WHERE snapshot.id >= (SELECT MIN(snapshot_id) FROM history_points)\n"
           "GROUP BY " + block_number_sql("point.snapshot_id") + ", point.name_key;";
}

// The number at the start of `text`, and `text` moved past it and one following separator.
template <class Number>
bool take_number(std::string_view& text, Number& out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty()) text.remove_prefix(1);
    return true;
}

// Unsigned figures keep their bits in SQLite's signed integers.
bool take_figure(std::string_view& text, std::uint64_t& out) {
    std::int64_t value = 0;
    if (!take_number(text, value)) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

// A figure that may be absent: an empty field, or the end of the point.
bool take_optional(std::string_view& text, std::optional<std::uint64_t>& out) {
    out.reset();
    if (text.empty()) return true;
    if (text.front() == ',') {
        text.remove_prefix(1);
        return true;
    }
    return take_figure(text, out.emplace());
}

std::string_view row_view(const SqlRow& row, const char* column) {
    const auto found = row.find(column);
    return found != row.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                    : std::string_view();
}

// The end of the JSON string literal that starts `text`, or npos.
std::size_t literal_end(std::string_view text) {
    if (text.empty() || text.front() != '"') return std::string_view::npos;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

using BlockTexts = std::unordered_map<std::int64_t, std::string>;

// "key literal" pairs apart by commas; false when they do not read.
bool read_block_texts(std::string_view text, BlockTexts& texts) {
    while (!text.empty()) {
        std::int64_t key = 0;
        if (!take_number(text, key)) return false;
        const std::size_t end = literal_end(text);
        if (end == std::string_view::npos) return false;
        // A message kept before the secrets it quotes were masked is read masked.
        texts.try_emplace(key, mask_quoted_secrets(decoded_literal(text.substr(0, end))));
        text.remove_prefix(end);
        if (!text.empty() && text.front() != ',') return false;
        if (!text.empty()) text.remove_prefix(1);
    }
    return true;
}

// A selected snapshot: when it was stored, and its place in time order.
struct SelectedSnapshot {
    std::uint64_t created_at_unix = 0;
    std::uint64_t rank = 0;
};

using SelectedSnapshots = std::unordered_map<std::int64_t, SelectedSnapshot>;

SelectedSnapshots read_selected(std::string_view text) {
    SelectedSnapshots selected;
    std::int64_t id = 0;
    SelectedSnapshot snapshot;
    while (take_number(text, id) && take_number(text, snapshot.created_at_unix) && take_number(text, snapshot.rank))
        selected.emplace(id, snapshot);
    return selected;
}

HistoryAliases read_aliases(const nlohmann::json& rows) {
    std::vector<std::pair<std::int64_t, HistoryAlias>> numbered;
    for (const nlohmann::json& row : rows) {
        if (!row.is_array() || row.size() != 4 || !row[0].is_number_integer() || !row[1].is_string()) continue;
        HistoryAlias alias;
        alias.old_id = row[1].get<std::string>();
        if (row[2].is_string()) alias.new_id = row[2].get<std::string>();
        if (row[3].is_number_integer()) alias.last_snapshot_id = row[3].get<std::int64_t>();
        numbered.emplace_back(row[0].get<std::int64_t>(), std::move(alias));
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    HistoryAliases aliases;
    for (auto& [number, alias] : numbered) aliases.push_back(std::move(alias));
    return aliases;
}

std::optional<HistoryMonitor> read_monitor(const nlohmann::json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto text = [&](const char* name) {
        const auto found = row.find(name);
        return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    return HistoryMonitor{text("label"), text("kind")};
}

std::uint64_t head_count(const nlohmann::json& head, const char* name) {
    const auto found = head.find(name);
    return found != head.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

const nlohmann::json& head_member(const nlohmann::json& head, const char* name) {
    static const nlohmann::json absent;
    const auto found = head.find(name);
    return found == head.end() ? absent : *found;
}

// A point with its place in the answer's order.
struct PlacedPoint {
    std::uint64_t rank = 0;
    std::int64_t position = 0;
    StoredHistoryPoint point;
};

// Reads one block of one stored id into `placed`, keeping the points of selected snapshots that
// belong to `check_id`; returns the points that do not read.
std::uint64_t read_block(const SqlRow& row, const std::string& check_id, const SelectedSnapshots& selected,
                         const HistoryAliases& aliases, std::vector<PlacedPoint>& placed) {
    const std::string stored_id = decoded_literal(row_view(row, "name"));
    const std::int64_t block = row_int64(row, "block");
    BlockTexts texts;
    if (!read_block_texts(row_view(row, "texts"), texts)) return 1;
    std::uint64_t unreadable = 0;
    std::string_view points = row_view(row, "points");
    while (!points.empty()) {
        const std::size_t gap = points.find(' ');
        std::string_view record = points.substr(0, gap);
        points.remove_prefix(gap == std::string_view::npos ? points.size() : gap + 1);
        std::int64_t offset = 0;
        std::int64_t position = 0;
        std::int64_t status = 0;
        std::optional<std::uint64_t> late;
        std::uint64_t duration = 0;
        std::optional<std::uint64_t> latency;
        std::int64_t message_key = 0;
        std::optional<std::uint64_t> endpoint_key;
        const auto text_of = [&](std::uint64_t key) { return texts.find(static_cast<std::int64_t>(key)); };
        if (!take_number(record, offset) || !take_number(record, position) || !take_number(record, status) ||
            !take_optional(record, late) || !take_figure(record, duration) || !take_optional(record, latency) ||
            !take_number(record, message_key) || !take_optional(record, endpoint_key) ||
            !texts.contains(message_key) || (endpoint_key && text_of(*endpoint_key) == texts.end())) {
            ++unreadable;
            continue;
        }
        const std::int64_t snapshot_id = block * kHistoryBlockSnapshots + offset;
        const auto found = selected.find(snapshot_id);
        if (found == selected.end() || history_owner(aliases, stored_id, snapshot_id) != check_id) continue;
        placed.push_back(PlacedPoint{
            .rank = found->second.rank,
            .position = position,
            .point = {.snapshot_id = snapshot_id,
                      .stored_id = stored_id,
                      .status = status_of_code(status),
                      .observed_at_unix = found->second.created_at_unix + late.value_or(0),
                      .duration_ms = duration,
                      .latency_ms = latency,
                      .message = texts.at(message_key),
                      .endpoint = endpoint_key ? std::optional<std::string>(text_of(*endpoint_key)->second)
                                               : std::nullopt},
        });
    }
    return unreadable;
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
           "DELETE FROM history_unreadable WHERE snapshot_id <= " + limit + ";\n"
           "DELETE FROM history_blocks WHERE block_key < " + block_number_sql(limit + " + 1") + " * " +
           std::string(kBlockKeyFactor) + ";\n";
}

std::int64_t complete_blocks_end(std::int64_t known_through) {
    return (known_through + 1) / kHistoryBlockSnapshots * kHistoryBlockSnapshots;
}

std::string gather_blocks_sql(std::int64_t first, std::int64_t last) {
    const std::string range = "point.snapshot_id BETWEEN " + std::to_string(first) + " AND " + std::to_string(last);
    return "INSERT INTO history_blocks (block_key, points, texts)\n"
           "    SELECT " + block_number_sql("point.snapshot_id") + " * " + std::string(kBlockKeyFactor) +
           " + point.name_key,\n    " + grouped_points_sql() +
           "FROM history_points AS point\n" + std::string(kPointTexts) +
           "WHERE " + range + "\n"
           "GROUP BY 1\n"
           "ON CONFLICT (block_key) DO UPDATE SET points = points || ' ' || excluded.points,\n"
           "    texts = texts || ',' || excluded.texts;\n"
           "DELETE FROM history_points AS point WHERE " + range + ";\n";
}

Result<StoredMonitorHistory> read_monitor_history(const std::string& database_path, const std::string& check_id,
                                                  const SnapshotWindow& window, std::uint64_t snapshot_limit) {
    auto rows = query_sql_rows(database_path, history_statement(check_id, window, snapshot_limit));
    if (!rows) return fail(rows.error());
    StoredMonitorHistory history;
    const auto is_head = [](const SqlRow& row) { return !row_view(row, "head").empty(); };
    const auto head_row = std::find_if(rows->begin(), rows->end(), is_head);
    if (head_row == rows->end()) return history;
    const auto head = nlohmann::json::parse(row_view(*head_row, "head"), nullptr, false);
    if (!head.is_object()) return history;
    history.monitor = read_monitor(head_member(head, "monitor"));
    history.unreadable_snapshots = head_count(head, "unreadable");
    history.unfilled_snapshots = head_count(head, "unfilled");
    history.fill = {head_count(head, "fill_remaining"), head_count(head, "fill_total")};
    if (history.unfilled_snapshots != 0) return history;

    const HistoryAliases aliases = read_aliases(head_member(head, "aliases"));
    const nlohmann::json& snapshots = head_member(head, "snapshots");
    const SelectedSnapshots selected =
        read_selected(snapshots.is_string() ? snapshots.get_ref<const std::string&>() : std::string());
    std::vector<PlacedPoint> placed;
    for (const SqlRow& row : *rows)
        if (!is_head(row)) history.unreadable_snapshots += read_block(row, check_id, selected, aliases, placed);
    std::sort(placed.begin(), placed.end(), [](const PlacedPoint& a, const PlacedPoint& b) {
        return std::tie(a.rank, a.position) < std::tie(b.rank, b.position);
    });
    history.points.reserve(placed.size());
    for (PlacedPoint& point : placed) history.points.push_back(std::move(point.point));
    return history;
}

unsigned HistoryFillProgress::percent_done() const {
    if (total == 0) return 100;
    return static_cast<unsigned>((total - std::min(remaining, total)) * 100 / total);
}

Result<HistoryFillProgress> history_fill_progress(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT " + fill_remaining_sql() + " AS remaining, " +
                                                  fill_total_sql() + " AS total;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return HistoryFillProgress{};
    return HistoryFillProgress{row_uint64(rows->front(), "remaining"), row_uint64(rows->front(), "total")};
}

}  // namespace castellavor
