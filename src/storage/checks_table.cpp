/*
 * Builds the SQL for the monitor and folder rows and turns result rows back into records. Values
 * go into the statements as quoted literals, and each call hands over one script, so a transaction
 * or a changes() query has to sit in the same text as the write it belongs to. Edits split the
 * columns in two: monitor saves leave the folder columns alone, and folder updates leave the
 * definition alone. Creating or renaming a monitor also carries the history statements in its
 * transaction. Constraint errors are recognised by SQLite's message and become the fixed texts for
 * a taken id or a vanished row.
 */
#include "storage/checks_table.hpp"

#include "model/check_definition.hpp"
#include "model/default_checks.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"

#include "storage/history_aliases.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"

namespace castellavor {
namespace {

// Callers append their own WHERE or ORDER BY, with a leading space. The alias db_id keeps the
// numeric row key apart from check_id, the monitor's textual id.
constexpr const char* kCheckColumns =
    "SELECT id AS db_id, check_id, label, kind, enabled, public_visible, display_group, group_logo_url, "
    "group_logo_shape, check_json, created_at_unix, updated_at_unix FROM checks";

// Looks columns up by the names kCheckColumns selects, so a column added there needs its line here
// as well.
StoredCheck read_check_row(const SqlRow& row) {
    StoredCheck check;
    check.db_id = row_int64(row, "db_id");
    check.check_id = row_text(row, "check_id");
    check.label = row_text(row, "label");
    check.kind = row_text(row, "kind");
    check.enabled = row_flag_nonzero(row, "enabled");
    check.public_visible = row_flag_nonzero(row, "public_visible");
    check.display_group = row_text(row, "display_group");
    check.group_logo_url = row_text(row, "group_logo_url");
    check.group_logo_shape = row_text(row, "group_logo_shape", "rounded");
    check.check_json = row_text(row, "check_json");
    check.created_at_unix = row_uint64(row, "created_at_unix");
    check.updated_at_unix = row_uint64(row, "updated_at_unix");
    return check;
}

MonitorFolder read_folder_row(const SqlRow& row) {
    MonitorFolder folder;
    folder.name = row_text(row, "name");
    folder.logo_url = row_text(row, "logo_url");
    folder.logo_shape = row_text(row, "logo_shape", "rounded");
    folder.created_at_unix = row_uint64(row, "created_at_unix");
    folder.updated_at_unix = row_uint64(row, "updated_at_unix");
    folder.row_key = row_text(row, "row_key");
    return folder;
}

// Has no conflict clause, so a duplicate check_id fails instead of overwriting another monitor.
// The closing semicolon is left to the caller.
std::string insert_check_sql(const StoredCheck& check) {
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url, "
           "group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(check.check_id) + ", " + sql_quote(check.label) + ", " + sql_quote(check.kind) + ", " +
           (check.enabled ? "1" : "0") + ", " + (check.public_visible ? "1" : "0") + ", " +
           sql_quote(check.display_group) + ", " + sql_quote(check.group_logo_url) + ", " +
           sql_quote(check.group_logo_shape) + ", " + sql_quote(check.check_json) + ", " +
           std::to_string(check.created_at_unix) + ", " + std::to_string(check.updated_at_unix) + ")";
}

// A plain INSERT that met the unique check_id: the id is someone else's.
Status as_taken_when_unique(Status written) {
    // Recognised by SQLite's own wording; other errors pass through unchanged.
    if (!written && written.error().find("UNIQUE constraint failed") != std::string::npos)
        return fail(std::string(kCheckIdTaken));
    return written;
}

// " AND id = <key>" when the edit names the row it was drawn from.
std::string row_key_condition(std::optional<std::int64_t> row_key) {
    // Key 7 gives " AND id = 7", so a monitor deleted and created again under the same check_id
    // with another key is not matched. Without a key, check_id alone selects the row.
    return row_key ? " AND id = " + std::to_string(*row_key) : std::string();
}

// The SET list shared by update_check and rename_check. Folder columns and created_at_unix are
// left out, so saving a monitor keeps its folder and its place in the list; check_id is left out
// because only a rename changes it.
std::string monitor_columns_sql(const StoredCheck& check) {
    return "label = " + sql_quote(check.label) + ", kind = " + sql_quote(check.kind) +
           ", enabled = " + (check.enabled ? "1" : "0") + ", public_visible = " + (check.public_visible ? "1" : "0") +
           ", check_json = " + sql_quote(check.check_json) + ", updated_at_unix = " + std::to_string(check.updated_at_unix);
}

}  // namespace

// Covers what an edit can change in label, flags and definition, not the folder columns or times,
// so moving a monitor to another folder keeps its stamp. An enabled, hidden monitor "Web" hashes
// "Web", a newline, "10", a newline and the JSON; the first 16 hex digits are kept.
std::string check_row_stamp(const StoredCheck& check) {
    return sha256_hex(check.label + '\n' + (check.enabled ? "1" : "0") + (check.public_visible ? "1" : "0") + '\n' +
                      check.check_json)
        .substr(0, 16);
}

// The row and its claim on the history id stand or fall together: a taken id stops the script at
// the INSERT, before the claim and the COMMIT.
Status insert_new_check(const std::string& database_path, const StoredCheck& check) {
    return as_taken_when_unique(execute_sql(database_path, "BEGIN IMMEDIATE;\n" + insert_check_sql(check) + ";\n" +
                                                               claim_history_id_sql(check.check_id) + "COMMIT;"));
}

Status rename_check(const std::string& database_path, const std::string& old_id, const StoredCheck& check,
                    std::optional<std::int64_t> row_key) {
    // The presence check and the writes share one transaction, so a row deleted in between is
    // never brought back under the new id; a failed CHECK ends the run before COMMIT.
    const std::string source = "check_id = " + sql_quote(old_id) + row_key_condition(row_key);
    // count(*) gives 1 when the source row is there and 0 when it is not, and 0 breaks the CHECK.
    // An UPDATE that matches no row would succeed, and the history would then move without its
    // monitor.
    const std::string source_present =
        "CREATE TEMP TABLE rename_source (present INTEGER CHECK (present = 1));\n"
        "INSERT INTO temp.rename_source SELECT count(*) FROM checks WHERE " + source + ";\n";
    // The UPDATE comes before the history statements, so a new id that is already taken fails on
    // the unique check_id while the history still belongs to the old one.
    Status renamed = as_taken_when_unique(execute_sql(
        database_path, "BEGIN IMMEDIATE;\n" + source_present + "UPDATE checks SET check_id = " +
                           sql_quote(check.check_id) + ", " + monitor_columns_sql(check) + " WHERE " + source + ";\n" +
                           rename_history_sql(old_id, check.check_id) + "COMMIT;"));
    if (!renamed && renamed.error().find("CHECK constraint failed") != std::string::npos)
        return fail(std::string(kCheckGone));
    return renamed;
}

// On a conflict the existing row keeps its id and created_at_unix, and so its place in
// list_checks. Unlike update_check, this overwrites the folder columns too.
Status upsert_check(const std::string& database_path, const StoredCheck& check) {
    const std::string sql =
        "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url, "
        "group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES (" +
        sql_quote(check.check_id) + ", " + sql_quote(check.label) + ", " + sql_quote(check.kind) + ", " +
        (check.enabled ? "1" : "0") + ", " + (check.public_visible ? "1" : "0") + ", " +
        sql_quote(check.display_group) + ", " + sql_quote(check.group_logo_url) + ", " +
        sql_quote(check.group_logo_shape) + ", " + sql_quote(check.check_json) + ", " +
        std::to_string(check.created_at_unix) + ", " + std::to_string(check.updated_at_unix) +
        ") ON CONFLICT(check_id) DO UPDATE SET label = excluded.label, kind = excluded.kind, "
        "enabled = excluded.enabled, public_visible = excluded.public_visible, "
        "display_group = excluded.display_group, group_logo_url = excluded.group_logo_url, "
        "group_logo_shape = excluded.group_logo_shape, check_json = excluded.check_json, "
        "updated_at_unix = excluded.updated_at_unix;";
    return execute_sql(database_path, sql);
}

// False means that no row matched, which is not an error. SQLite counts matched rows even when the
// values stay the same, so saving an unchanged monitor still gives true.
Result<bool> update_check(const std::string& database_path, const StoredCheck& check,
                          std::optional<std::int64_t> row_key) {
    auto changed = query_sql_rows(database_path, "UPDATE checks SET " + monitor_columns_sql(check) +
                                                     " WHERE check_id = " + sql_quote(check.check_id) +
                                                     row_key_condition(row_key) + ";\nSELECT changes() AS changed;");
    if (!changed) return fail(changed.error());
    return !changed->empty() && row_int64(changed->front(), "changed") > 0;
}

Result<std::vector<StoredCheck>> list_checks(const std::string& database_path) {
    // The id settles ties: monitors created within the same second keep a fixed order.
    auto rows = query_sql_rows(database_path, std::string(kCheckColumns) + " ORDER BY created_at_unix ASC, id ASC;");
    if (!rows) return fail(rows.error());
    std::vector<StoredCheck> checks;
    checks.reserve(rows->size());
    for (const SqlRow& row : *rows) checks.push_back(read_check_row(row));
    return checks;
}

Result<std::optional<StoredCheck>> get_check(const std::string& database_path, const std::string& check_id) {
    auto rows = query_sql_rows(database_path,
                               std::string(kCheckColumns) + " WHERE check_id = " + sql_quote(check_id) + " LIMIT 1;");
    if (!rows) return fail(rows.error());
    // An unknown id is a success holding an empty optional; an error means that the query itself
    // failed.
    if (rows->empty()) return std::optional<StoredCheck>();
    return std::optional<StoredCheck>(read_check_row(rows->front()));
}

// Gives false when nothing matched, as update_check does. The script deletes from checks alone and
// holds no history statement.
Result<bool> delete_check(const std::string& database_path, const std::string& check_id,
                          std::optional<std::int64_t> row_key) {
    auto changed = query_sql_rows(database_path, "DELETE FROM checks WHERE check_id = " + sql_quote(check_id) +
                                                     row_key_condition(row_key) + ";\nSELECT changes() AS changed;");
    if (!changed) return fail(changed.error());
    return !changed->empty() && row_int64(changed->front(), "changed") > 0;
}

Result<std::vector<CheckIdentity>> list_check_identities(const std::string& database_path) {
    // The unary + turns the lambda into a plain function pointer. The query has no ORDER BY, so
    // callers must not rely on the order of the identities.
    return query_records(database_path, "SELECT id, check_id, label FROM checks;", +[](const SqlRow& row) {
        return CheckIdentity{row_int64(row, "id"), row_text(row, "check_id"), row_text(row, "label")};
    });
}

Result<std::vector<MonitorFolder>> list_monitor_folders(const std::string& database_path) {
    auto rows = query_sql_rows(database_path,
                               "SELECT name, logo_url, logo_shape, created_at_unix, updated_at_unix, row_key "
                               "FROM monitor_folders ORDER BY created_at_unix ASC, name ASC;");
    if (!rows) return fail(rows.error());
    std::vector<MonitorFolder> folders;
    folders.reserve(rows->size());
    for (const SqlRow& row : *rows) folders.push_back(read_folder_row(row));
    return folders;
}

// Monitors keep their display_group, since only the folder's row is deleted. A name that matches
// no folder still succeeds.
Status delete_monitor_folder(const std::string& database_path, const std::string& name) {
    return execute_sql(database_path, "DELETE FROM monitor_folders WHERE name = " + sql_quote(name) + ";");
}

// A complete statement with its semicolon, so it can be joined into a larger script.
std::string check_folder_update_sql(const CheckFolderColumns& row, std::uint64_t now) {
    return "UPDATE checks SET display_group = " + sql_quote(row.display_group) +
           ", group_logo_url = " + sql_quote(row.group_logo_url) + ", group_logo_shape = " +
           sql_quote(row.group_logo_shape) + ", updated_at_unix = " + std::to_string(now) +
           " WHERE check_id = " + sql_quote(row.check_id) + ";";
}

// One transaction, so a failing row leaves no monitor moved. A check_id without a row changes
// nothing and is not reported.
Status update_check_folders(const std::string& database_path, const std::vector<CheckFolderColumns>& rows,
                            std::uint64_t now) {
    std::string script = "BEGIN IMMEDIATE;\n";
    for (const CheckFolderColumns& row : rows) script += check_folder_update_sql(row, now) + "\n";
    script += "COMMIT;";
    return execute_sql(database_path, script);
}

// Each default is written by its own upsert, so a failure midway leaves the earlier ones stored.
// Running it again resets a default's label, flags, folder columns and definition to the seed's
// values, undoing edits made under the same check_id.
Status seed_default_checks(const std::string& database_path) {
    for (const DefaultCheck& seed : default_checks()) {
        auto definition = parse_check_definition(seed.definition);
        if (!definition) return fail("failed to seed default check: " + definition.error());
        StoredCheck row;
        // The id and kind come from the parsed definition rather than from separate seed fields,
        // so these columns agree with the JSON stored beside them.
        row.check_id = check_id(*definition);
        row.label = seed.label;
        row.kind = std::string(check_kind_name(*definition));
        row.enabled = seed.enabled;
        row.public_visible = seed.public_visible;
        row.group_logo_shape = "rounded";
        row.check_json = seed.definition;
        row.created_at_unix = unix_now();
        row.updated_at_unix = unix_now();
        if (auto written = upsert_check(database_path, row); !written) return written;
    }
    return ok();
}

}  // namespace castellavor
