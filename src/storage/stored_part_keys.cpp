#include "storage/stored_part_keys.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"

namespace castellavor {
namespace {

// sha3_query (a function of the sqlite3 program) digests what the statement returns. Rows go in a
// fixed order, so the same rows always give the same digest.
constexpr std::string_view kKeysQuery =
    "SELECT hex(sha3_query('SELECT key, value FROM settings ORDER BY key')) AS settings,\n"
    "    hex(sha3_query('SELECT * FROM checks ORDER BY id')) AS checks,\n"
    "    hex(sha3_query('SELECT * FROM history_aliases ORDER BY alias_id')) AS history_aliases,\n"
    "    (SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'snapshots'), 0) || ' ' ||\n"
    "        COALESCE(MAX(id), 0) || ' ' || COALESCE(MIN(id), 0) FROM snapshots) AS snapshots;";

}  // namespace

std::string StoredPartKeys::key_of(StoredParts parts) const {
    std::string key;
    // Each key is a fixed-width digest or a text without "|", so the joined text tells them apart.
    const auto add = [&](StoredPart part, const std::string& text) {
        if (parts.contains(part)) key += text + "|";
    };
    add(StoredPart::Settings, settings);
    add(StoredPart::Checks, checks);
    add(StoredPart::HistoryAliases, history_aliases);
    add(StoredPart::Snapshots, snapshots);
    return key;
}

Result<StoredPartKeys> read_stored_part_keys(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, kKeysQuery);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("failed to read what the kept answers read: no row");
    const SqlRow& row = rows->front();
    return StoredPartKeys{row_text(row, "settings"), row_text(row, "checks"), row_text(row, "history_aliases"),
                          row_text(row, "snapshots")};
}

}  // namespace castellavor
