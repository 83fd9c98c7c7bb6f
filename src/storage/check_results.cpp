#include "storage/check_results.hpp"

#include "storage/sql_runner.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Kept in the order of its key, so one monitor's results over a span lie side by side. A row with
// an empty check_id and no result_json marks a snapshot whose results text is not a JSON array of
// objects: such a snapshot is read whole, from `snapshots`, by the history query.
constexpr std::string_view kCreateTable = R"sql(CREATE TABLE IF NOT EXISTS check_results (
    check_id TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    snapshot_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    result_json TEXT,
    PRIMARY KEY (check_id, created_at_unix, snapshot_id, position)
) WITHOUT ROWID;
)sql";

// For removing a snapshot's rows. Created after the first fill, so that it is built once from
// sorted keys rather than grown row by row.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_check_results_snapshot ON check_results (snapshot_id);\n";

constexpr std::string_view kInsertTrigger = "snapshots_add_check_results";

// The members of a result that the history reads, in the order it writes them.
constexpr std::array<std::string_view, 9> kResultMembers = {
    "id", "kind", "status", "message", "observed_at_unix", "duration_ms", "latency_ms", "ip_version", "endpoint"};

// One result as a one-element results array, its details empty.
std::string result_array(std::string_view result_value) {
    std::string members;
    for (std::string_view name : kResultMembers)
        members += "'" + std::string(name) + "', json_extract(" + std::string(result_value) + ", '$." +
                   std::string(name) + "'), ";
    return "json_array(json_object(" + members + "'details', json('{}')))";
}

// True when a results text is a JSON array of objects: only then can every element be split off
// and looked into without an error. A CASE, so that no JSON function sees text that does not parse.
std::string readable_results(std::string_view results) {
    const std::string text(results);
    return "CASE WHEN typeof(" + text + ") = 'text' AND json_valid(" + text +
           ") THEN NOT EXISTS (SELECT 1 FROM json_each(" + text +
           ") WHERE type <> 'object' OR typeof(key) <> 'integer') ELSE 0 END";
}

// The rows of the snapshot named `snapshot`: one per result with a text id, or the one marker.
// `source` is the snapshots table with that alias, or empty inside a trigger (NEW);
// `condition` is prefixed to both statements' conditions; `order` ends the results' statement.
std::string fill_rows(std::string_view snapshot, std::string_view source, std::string_view condition,
                      std::string_view order = "") {
    const std::string row(snapshot);
    const std::string readable = readable_results(row + ".results_json");
    const std::string insert =
        "INSERT INTO check_results (snapshot_id, position, check_id, created_at_unix, result_json)\n    SELECT " +
        row + ".id, ";
    const std::string from = source.empty() ? "" : "FROM " + std::string(source) + " ";
    const std::string joined = source.empty() ? "FROM " : "FROM " + std::string(source) + ", ";
    return insert + "result.id, json_extract(result.value, '$.id'), " + row + ".created_at_unix, result.value\n    " +
           joined + "json_each(CASE WHEN " + readable + " THEN " + row + ".results_json ELSE '[]' END) AS result\n" +
           "    WHERE " + std::string(condition) + "typeof(json_extract(result.value, '$.id')) = 'text'" +
           std::string(order) + ";\n" + insert + "0, '', " + row + ".created_at_unix, NULL\n    " + from + "WHERE " +
           std::string(condition) + "NOT (" + readable + ");\n";
}

std::string create_triggers() {
    const std::string remove = "DELETE FROM check_results WHERE snapshot_id = OLD.id;\n";
    // An insert that replaces a row of the same id fires no delete trigger: its rows go here.
    return "CREATE TRIGGER IF NOT EXISTS " + std::string(kInsertTrigger) +
           " AFTER INSERT ON snapshots BEGIN\n"
           "DELETE FROM check_results WHERE snapshot_id = NEW.id;\n" +
           fill_rows("NEW", "", "") +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS snapshots_remove_check_results AFTER DELETE ON snapshots BEGIN\n" +
           remove +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS snapshots_replace_check_results\n"
           "    AFTER UPDATE OF id, created_at_unix, results_json ON snapshots BEGIN\n" +
           remove + fill_rows("NEW", "", "") + "END;\n";
}

// Without the insert trigger the rows cannot be trusted (a first run, or a snapshots table made
// anew, which takes its triggers with it): they are all written again from the snapshots.
std::string first_fill() {
    const std::string untracked = "NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = '" +
                                  std::string(kInsertTrigger) + "') AND ";
    // In key order: a table of a day's results is filled in seconds rather than minutes.
    return "DELETE FROM check_results WHERE " + untracked + "1;\n" +
           fill_rows("snapshot", "snapshots AS snapshot", untracked, "\n    ORDER BY 3, 4, 1, 2");
}

std::string window_terms(std::string_view column, const SnapshotWindow& window) {
    std::string terms;
    if (window.lower) terms = std::string(column) + " >= " + std::to_string(*window.lower);
    if (window.upper) {
        if (!terms.empty()) terms += " AND ";
        terms += std::string(column) + " <= " + std::to_string(*window.upper);
    }
    return terms;
}

}  // namespace

std::string check_results_setup_script() {
    return "BEGIN IMMEDIATE;\n" + std::string(kCreateTable) + first_fill() + create_triggers() +
           std::string(kCreateIndex) + "COMMIT;";
}

std::string check_history_statement(std::string_view check_id, const SnapshotWindow& window,
                                     std::uint64_t snapshot_limit) {
    const std::string quoted = sql_quote(check_id);
    const std::string selected_window = window_terms("created_at_unix", window);
    const std::string stored_window = window_terms("stored.created_at_unix", window);
    // The unary + keeps the planner on the monitor's own rows rather than on the snapshot index.
    return "WITH selected AS (\n"
           "    SELECT id FROM snapshots\n" +
           (selected_window.empty() ? "" : "    WHERE " + selected_window + "\n") +
           "    ORDER BY created_at_unix DESC, id DESC\n"
           "    LIMIT " +
           std::to_string(snapshot_limit) +
           "\n)\n"
           "SELECT stored.snapshot_id AS id, stored.created_at_unix AS created_at_unix,\n    " +
           result_array("stored.result_json") +
           " AS results_json, stored.position AS position\n"
           "FROM check_results AS stored\n"
           "WHERE stored.check_id = " +
           quoted + (stored_window.empty() ? "" : " AND " + stored_window) +
           " AND stored.result_json IS NOT NULL AND +stored.snapshot_id IN selected\n"
           "UNION ALL\n"
           "SELECT snapshot.id, snapshot.created_at_unix, " +
           result_array("result.value") +
           ", result.id\n"
           "FROM check_results AS unreadable\n"
           "JOIN snapshots AS snapshot ON snapshot.id = unreadable.snapshot_id\n"
           "JOIN json_each(snapshot.results_json) AS result\n"
           "WHERE unreadable.check_id = '' AND unreadable.result_json IS NULL AND +unreadable.snapshot_id IN selected\n"
           "    AND json_extract(result.value, '$.id') = " +
           quoted +
           "\n"
           "ORDER BY created_at_unix ASC, id ASC, position ASC;";
}

std::string rename_check_history_sql(std::string_view old_id, std::string_view new_id) {
    const std::string old_quoted = sql_quote(old_id);
    const std::string new_quoted = sql_quote(new_id);
    // One snapshot's results again, in their order, each passed through `entry`, those for which
    // `keep` holds; json() keeps every element a JSON value rather than a text.
    const auto rewrite = [](const std::string& entry, const std::string& keep, const std::string& holding) {
        return "UPDATE snapshots SET results_json = (\n"
               "    SELECT json_group_array(json(kept.value)) FROM (\n"
               "        SELECT " + entry + " AS value FROM json_each(snapshots.results_json) AS item\n"
               "        WHERE " + keep + " ORDER BY item.key) AS kept)\n"
               "WHERE id IN (SELECT snapshot_id FROM check_results WHERE check_id = " + holding + ");\n";
    };
    const std::string item_id = "json_extract(item.value, '$.id')";
    return rewrite("item.value", item_id + " IS NOT " + new_quoted, new_quoted) +
           rewrite("CASE WHEN " + item_id + " = " + old_quoted + " THEN json_set(item.value, '$.id', " + new_quoted +
                       ") ELSE item.value END",
                   "1", old_quoted);
}

}  // namespace castellavor
