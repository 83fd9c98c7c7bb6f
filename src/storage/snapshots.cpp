/*
 * Stores a snapshot with its history rows and system sample in one transaction, trims old rows in
 * the same script, and reads stored snapshots back newest first. store_snapshot joins the
 * statements of the helpers into one text and runs it once, so the parts are stored together.
 * Readers order by time and then by id, which gives snapshots of the same second a fixed order. A
 * reader that already holds some snapshots can pass their stamps and is sent no results for those
 * that still match.
 */
#include "storage/snapshots.hpp"

#include "storage/monitor_history.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <limits>

namespace castellavor {
namespace {

std::string system_sample_insert(const SystemSample& sample) {
    return "INSERT INTO system_samples (observed_at_unix, cpu_percent, ram_percent, swap_percent, disk_percent, "
           "rx_bps, tx_bps, load1, load5, load15, payload_json)\n    VALUES (" +
           std::to_string(sample.observed_at_unix) + ", " + sql_real(sample.cpu_percent) + ", " +
           sql_real(sample.ram_percent) + ", " + sql_real(sample.swap_percent) + ", " +
           sql_real(sample.disk_percent) + ", " + std::to_string(sample.rx_bps) + ", " +
           std::to_string(sample.tx_bps) + ", " + sql_real(sample.load1) + ", " + sql_real(sample.load5) + ", " +
           sql_real(sample.load15) + ", " + sql_quote(serialize_system_sample(sample)) + ");";
}

// The largest id of `table` that its trimming removes.
std::string retention_bound(std::string_view table) {
    // COALESCE counts an empty table as a largest id of 0, which puts the bound below every
    // positive id. If 100 rows were retained and the largest id were 250, the bound would be 150
    // and ids 151 to 250 would stay.
    return "(SELECT COALESCE(MAX(id), 0) - " + std::to_string(kSnapshotRetentionRows) + " FROM " + std::string(table) +
           ")";
}

// Keeps a range of ids, not a count, so gaps in the ids leave fewer rows. It must run after the
// insert for the new row to set the maximum.
std::string trim_to_newest(std::string_view table) {
    return "DELETE FROM " + std::string(table) + " WHERE id <= " + retention_bound(table) + ";";
}

// A check, inside the snapshot's transaction, that every row still carries its result's id: a
// failed CHECK ends the script before anything is stored.
std::string monitors_unmoved_sql(const std::vector<CheckResult>& results, std::span<const std::int64_t> rows) {
    // Without row ids there is nothing to compare, and the snapshot is stored without this check.
    if (rows.empty() || results.empty()) return {};
    std::string pairs;
    for (std::size_t i = 0; i < results.size() && i < rows.size(); ++i)
        pairs += (i == 0 ? "(" : ", (") + std::to_string(rows[i]) + ", " + sql_quote(results[i].id) + ")";
    // The insert yields 1 only if every pair is still found. With two pairs of which one monitor
    // was renamed, the count is 1, the comparison 1 = 2 gives 0, and the CHECK fails.
    return "    CREATE TEMP TABLE snapshot_monitors (unmoved INTEGER CHECK (unmoved = 1));\n"
           "    INSERT INTO temp.snapshot_monitors SELECT (SELECT count(*) FROM checks WHERE (id, check_id) IN (VALUES " +
           pairs + ")) = " + std::to_string(std::min(results.size(), rows.size())) + ";\n";
}

// The snapshots a reader holds, as a table of the query; an empty list still names its columns.
std::string held_snapshots_sql(std::span<const SnapshotStamp> held) {
    // VALUES needs at least one row, so an empty list becomes a select that returns none.
    if (held.empty()) return "SELECT 0, 0, 0 WHERE 0";
    std::string values = "VALUES ";
    for (std::size_t i = 0; i < held.size(); ++i) {
        values += (i == 0 ? "(" : ", (") + std::to_string(held[i].id) + ", " +
                  std::to_string(held[i].created_at_unix) + ", " + std::to_string(held[i].results_bytes) + ")";
    }
    return values;
}

SnapshotResultsRow read_snapshot_results_row(const SqlRow& row) {
    SnapshotResultsRow read;
    read.stamp = {.id = row_int64(row, "id"),
                  .created_at_unix = row_uint64(row, "created_at_unix"),
                  .results_bytes = row_uint64(row, "results_bytes")};
    // The query sends NULL for a held snapshot. Skipping it here keeps that NULL from being taken
    // for an empty list of results.
    if (!row_flag_one(row, "held")) read.results_json = row_text(row, "results_json", "[]");
    return read;
}

}  // namespace

StoredSnapshot read_snapshot_row(const SqlRow& row) {
    return StoredSnapshot{
        .id = row_int64(row, "id"),
        .created_at_unix = row_uint64(row, "created_at_unix"),
        .overall_status = row_text(row, "overall_status"),
        .system_json = row_text(row, "system_json", "{}"),
        .results_json = row_text(row, "results_json", "[]"),
        .summary_json = row_text(row, "summary_json", "{}"),
    };
}

std::string snapshot_results_json(const std::vector<CheckResult>& results) {
    std::vector<CheckResult> copies;
    copies.reserve(results.size());
    for (const CheckResult& result : results) {
        copies.push_back(clone_check_result(result));
        // Cleared on the copy only: store_snapshot still passes the caller's full results to the
        // history.
        copies.back().details.clear();
    }
    return serialize_check_results(copies, JsonLayout::compact);
}

Status store_snapshot(const std::string& database_path, std::string_view overall_status,
                      const std::optional<SystemSample>& sample, const std::vector<CheckResult>& results,
                      std::string_view summary_json, std::span<const std::int64_t> result_rows) {
    const std::string results_json = snapshot_results_json(results);
    // Read once, so the snapshot row and its history rows carry the same time.
    const std::uint64_t created_at = unix_now();
    // Without a sample the snapshot holds an empty object and system_samples gets no new row.
    const std::string system_json = sample ? serialize_system_sample(*sample) : "{}";
    std::string script = "BEGIN IMMEDIATE;\n" + monitors_unmoved_sql(results, result_rows);
    script += "    INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json)\n"
              "    VALUES (" +
              std::to_string(created_at) + ", " + sql_quote(overall_status) + ", " + sql_quote(system_json) + ", " +
              sql_quote(results_json) + ", " + sql_quote(summary_json) + ");\n";
    script += new_snapshot_history_sql(created_at, results);
    if (sample) script += system_sample_insert(*sample);
    script += "\n    " + trim_to_newest("snapshots");
    script += "\n    " + trim_to_newest("system_samples");
    // Trimming snapshots leaves its largest id in place, so this bound equals the one used above
    // and the history is cut at the same id.
    script += "\n" + trim_history_sql(retention_bound("snapshots"));
    script += "\nCOMMIT;";
    Status stored = execute_sql(database_path, script);
    // SQLite reports an unnamed CHECK by its expression, so this text must change together with
    // the column name in monitors_unmoved_sql. The fixed error lets callers tell moved monitors
    // from a database failure.
    if (!stored && stored.error().find("CHECK constraint failed: unmoved") != std::string::npos)
        return fail(std::string(kSnapshotMonitorsMoved));
    return stored;
}

Result<std::optional<StoredSnapshot>> latest_snapshot(const std::string& database_path) {
    auto snapshots = list_recent_snapshots(database_path, 1);
    if (!snapshots) return fail(snapshots.error());
    if (snapshots->empty()) return std::optional<StoredSnapshot>{};
    return std::optional<StoredSnapshot>(std::move(snapshots->front()));
}

Result<std::optional<std::string>> latest_snapshot_system_json(const std::string& database_path) {
    // The same order as in list_recent_snapshots picks the row latest_snapshot would return, but
    // the results are not read.
    auto rows = query_sql_rows(database_path,
                               "SELECT system_json FROM snapshots ORDER BY created_at_unix DESC, id DESC LIMIT 1;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(row_text(rows->front(), "system_json", "{}"));
}

Result<std::vector<StoredSnapshot>> list_recent_snapshots(const std::string& database_path, std::uint64_t limit) {
    // SQLite takes a signed 64-bit limit; anything larger means every row anyway.
    limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
    return query_records(database_path,
                         "SELECT id, created_at_unix, overall_status, system_json, results_json, summary_json\n"
                         "    FROM snapshots\n"
                         "    ORDER BY created_at_unix DESC, id DESC\n"
                         "    LIMIT " +
                             std::to_string(limit) + ";",
                         read_snapshot_row);
}

Result<std::vector<SnapshotResultsRow>> list_recent_snapshot_results(const std::string& database_path,
                                                                     std::uint64_t limit,
                                                                     std::span<const SnapshotStamp> held) {
    limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
    // A snapshot counts as held only if id, time and length all match. The length is taken of a
    // BLOB because SQLite counts characters in text: é is 1 character but 2 bytes in UTF-8. The
    // order inside `recent` decides which rows the limit keeps; the outer ORDER BY is still needed
    // to fix the order of the answer.
    return query_records(database_path,
                         "WITH held (id, created_at_unix, results_bytes) AS (" + held_snapshots_sql(held) +
                             "),\n"
                             "    recent AS (SELECT id, created_at_unix, results_json,\n"
                             "        length(CAST(results_json AS BLOB)) AS results_bytes\n"
                             "        FROM snapshots ORDER BY created_at_unix DESC, id DESC LIMIT " +
                             std::to_string(limit) +
                             "),\n"
                             "    marked AS (SELECT *, (id, created_at_unix, results_bytes) IN held AS held FROM recent)\n"
                             "SELECT id, created_at_unix, results_bytes, held,\n"
                             "    CASE WHEN held THEN NULL ELSE results_json END AS results_json\n"
                             "    FROM marked ORDER BY created_at_unix DESC, id DESC;",
                         read_snapshot_results_row);
}

}  // namespace castellavor
