#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// One row of `checks`: the columns the pages and the cycle read without parsing, plus the
// whole definition as JSON in check_json.
struct StoredCheck {
    std::int64_t db_id = 0;
    std::string check_id;
    std::string label;
    std::string kind;
    bool enabled = false;
    bool public_visible = false;
    std::string display_group;
    std::string group_logo_url;
    std::string group_logo_shape = "rounded";
    std::string check_json;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const StoredCheck&) const = default;
};

// One row of `monitor_folders`.
struct MonitorFolder {
    std::string name;
    std::string logo_url;
    std::string logo_shape = "rounded";
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;
    // Set when the row is made and never changed: tells this row from one made later under the
    // same name. Empty for a folder no row holds (a name only monitors carry).
    std::string row_key;

    bool operator==(const MonitorFolder&) const = default;
};

// Inserts the row, or updates the row with the same check_id (keeping its created_at_unix).
Status upsert_check(const std::string& database_path, const StoredCheck& check);

// Updates the monitor columns of the row with the same check_id (its folder columns and creation
// time stay as stored); false when there is no such row, which it then does not create. With a
// `row_key` (the db_id the edit was drawn from), a row of that check_id with another key (a new
// monitor that took the ID since) counts as no row too.
Result<bool> update_check(const std::string& database_path, const StoredCheck& check,
                          std::optional<std::int64_t> row_key = std::nullopt);

// Inserts a new row; an existing row with the same check_id makes it fail (kCheckIdTaken)
// rather than be replaced. Results stored under its id from now on are its own, even where a
// monitor renamed away from that id left an alias.
Status insert_new_check(const std::string& database_path, const StoredCheck& check);

// One transaction: the row of `old_id` takes its new check_id and the monitor columns of `check`
// in place (failing with kCheckIdTaken when that id is in use), so it keeps its row key, folder
// columns and creation time, and the results stored under the old id go to the new one by an
// alias (storage/history_aliases.hpp), so the monitor keeps its history without a stored result
// being rewritten. Nothing is written, and the error is kCheckGone, when no row of `old_id` is
// left (deleted or renamed since the form was drawn), or, with a `row_key`, when the row of
// `old_id` has another key (a new monitor took the ID).
Status rename_check(const std::string& database_path, const std::string& old_id, const StoredCheck& check,
                    std::optional<std::int64_t> row_key = std::nullopt);

// What an edit form was drawn from, in a few characters: it changes with the label, the two
// flags and the definition (not the folder columns), so a save can tell whether the row was
// changed elsewhere since, whatever second that happened in.
std::string check_row_stamp(const StoredCheck& check);

// The error of insert_new_check and rename_check when the check id belongs to another row.
inline constexpr std::string_view kCheckIdTaken = "check id is already in use";
// The error of rename_check when the row to rename is no longer stored.
inline constexpr std::string_view kCheckGone = "check to rename is no longer stored";

// Writes the example monitors in order. Only `init` calls it, and only on an empty checks table.
Status seed_default_checks(const std::string& database_path);

// Every row, oldest first, ties by row key.
Result<std::vector<StoredCheck>> list_checks(const std::string& database_path);

Result<std::optional<StoredCheck>> get_check(const std::string& database_path, const std::string& check_id);

// Whether a row went: deleting an ID no row has succeeds and changes nothing. With a `row_key`,
// only the row of that key goes (a new monitor that took the ID stays).
Result<bool> delete_check(const std::string& database_path, const std::string& check_id,
                          std::optional<std::int64_t> row_key = std::nullopt);

// Which monitor a row is: its row key, never reused and kept by a rename, its check id and label
// now.
struct CheckIdentity {
    std::int64_t db_id = 0;
    std::string check_id;
    std::string label;
    bool operator==(const CheckIdentity&) const = default;
};

// Every row's identity (no definitions read), in no particular order.
Result<std::vector<CheckIdentity>> list_check_identities(const std::string& database_path);

// Every folder, oldest first, ties by name.
Result<std::vector<MonitorFolder>> list_monitor_folders(const std::string& database_path);

Status delete_monitor_folder(const std::string& database_path, const std::string& name);

// The folder columns of one monitor row.
struct CheckFolderColumns {
    std::string check_id;
    std::string display_group;
    std::string group_logo_url;
    std::string group_logo_shape = "rounded";
};

// One UPDATE of the row's folder columns and updated_at_unix, nothing else, so a folder change
// never overwrites a monitor edit saved in between.
std::string check_folder_update_sql(const CheckFolderColumns& row, std::uint64_t now);

// Every row's folder update inside one BEGIN IMMEDIATE ... COMMIT script: all or nothing.
Status update_check_folders(const std::string& database_path, const std::vector<CheckFolderColumns>& rows,
                            std::uint64_t now);

}  // namespace castellavor
