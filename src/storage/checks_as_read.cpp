/*
 * Reads the monitors outside any transaction, compares each definition with the values its probe
 * uses, and gathers one script with an UPDATE for each that differs. Because a save can land
 * between the read and the write, each UPDATE that took effect notes its row id in a temp table.
 * Those ids, returned by the same script, decide what is logged and counted.
 */
#include "storage/checks_as_read.hpp"

#include "model/check_value_readings.hpp"
#include "storage/checks_table.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace castellavor {

Result<std::size_t> store_checks_as_read(const std::string& database_path, std::ostream& log) {
    auto rows = list_checks(database_path);
    if (!rows) return fail(rows.error());
    std::string script = "BEGIN IMMEDIATE;\nCREATE TEMP TABLE rewritten (id INTEGER);\n";
    std::map<std::int64_t, std::pair<std::string, std::vector<CheckValueReading>>> rewrites;
    for (const StoredCheck& row : *rows) {
        auto definition = parse_check_definition(row.check_json);
        if (!definition) continue;
        CheckValuesAsRead as_read = check_values_as_read(*definition);
        if (as_read.changed.empty()) continue;
        const std::string id = std::to_string(row.db_id);
        // Only while the row holds what was read: a save meanwhile is newer than this.
        script += "UPDATE checks SET check_json = " + sql_quote(serialize_check_definition(as_read.definition)) +
                  " WHERE id = " + id + " AND check_json = " + sql_quote(row.check_json) + ";\n" +
                  "INSERT INTO rewritten SELECT " + id + " WHERE changes() > 0;\n";
        rewrites.emplace(row.db_id, std::make_pair(row.check_id, std::move(as_read.changed)));
    }
    // Nothing differs, so the script is dropped and BEGIN IMMEDIATE never takes the write lock.
    if (rewrites.empty()) return std::size_t{0};
    auto written = query_sql_rows(database_path, script + "COMMIT;\nSELECT id FROM rewritten;");
    if (!written) return fail(written.error());
    // A row saved meanwhile is missing from these ids, so its gathered changes are neither logged
    // nor counted.
    for (const SqlRow& row : *written) {
        const auto found = rewrites.find(row_int64(row, "id"));
        if (found == rewrites.end()) continue;
        const auto& [check_id, changed] = found->second;
        for (const CheckValueReading& reading : changed)
            log << ("the stored " + reading.field + " " + reading.stored + " of monitor " + check_id + " is read as " +
                    reading.read + ": it is stored so from now on\n");
    }
    log << std::flush;
    return written->size();
}

}  // namespace castellavor
