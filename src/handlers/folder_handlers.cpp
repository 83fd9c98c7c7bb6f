#include "handlers/folder_handlers.hpp"

#include "handlers/flash_notices.hpp"
#include "http/drawn_values.hpp"
#include "pages/admin_page_model.hpp"
#include "storage/checks_table.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "views/folders_section.hpp"
#include "views/formatters.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace castellavor {
namespace {

constexpr std::string_view kFoldersPage = "/admin/folders";

HttpResponse back_to_folders(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kFoldersPage, flash);
}

std::string trimmed_field(const HttpRequest& request, std::string_view key) {
    return std::string(trim(lookup_form_value(request.form, key)));
}

// The creation time of the folder being saved: its previous name's, else its own, else now.
uint64_t folder_created_at(const std::vector<MonitorFolder>& folders, const std::string& previous,
                           const std::string& name, uint64_t now) {
    for (const MonitorFolder& folder : folders) {
        const std::string_view stored = trim(folder.name);
        if (stored == previous || stored == name) return folder.created_at_unix;
    }
    return now;
}

// The folder's row. A new folder is only inserted: one of its name made meanwhile by another
// request fails the script on the name's uniqueness (kFolderNameTakenError) rather than be written over.
std::string folder_upsert_sql(const MonitorFolder& folder, bool new_folder) {
    const std::string insert = "INSERT INTO monitor_folders\n"
                               "                (name, logo_url, logo_shape, created_at_unix, updated_at_unix, row_key)\n"
                               "             VALUES\n"
                               "                (" +
                               sql_quote(folder.name) + ", " + sql_quote(folder.logo_url) + ", " +
                               sql_quote(folder.logo_shape) + ", " + std::to_string(folder.created_at_unix) + ", " +
                               std::to_string(folder.updated_at_unix) + ", lower(hex(randomblob(8))))";
    if (new_folder) return insert + ";";
    return insert +
           "\n"
           "             ON CONFLICT(name) DO UPDATE SET\n"
           "                logo_url = excluded.logo_url,\n"
           "                logo_shape = excluded.logo_shape,\n"
           "                created_at_unix = excluded.created_at_unix,\n"
           "                updated_at_unix = excluded.updated_at_unix;";
}

constexpr std::string_view kFolderNameTakenError = "UNIQUE constraint failed: monitor_folders.name";

// The stored folder of that (trimmed) name; nothing when no row holds it.
const MonitorFolder* stored_folder(const std::vector<MonitorFolder>& folders, std::string_view name) {
    for (const MonitorFolder& folder : folders)
        if (trim(folder.name) == name) return &folder;
    return nullptr;
}

// Whether the folder a page drew under `name` is still the one of that name: a form that names
// the row key it was drawn with (`key_field` of `form`) is for that row alone, so a folder deleted since, or
// deleted and made again under the same name, is not the one it meant. A folder no row holds is
// drawn with an empty key and stays itself while a monitor carries its name. A post without a key
// (a script's) names the folder by its name.
bool drawn_folder_is_current(const TextMap& form, std::string_view key_field, const MonitorFolder* stored,
                             bool carried_by_monitor) {
    if (!form.contains(key_field)) return true;
    const std::string drawn_key(trim(lookup_form_value(form, key_field)));
    if (stored) return stored->row_key == drawn_key;
    return drawn_key.empty() && carried_by_monitor;
}

// The folder of that name a page shows: a stored one, or one no row holds that monitors name.
const MonitorFolder* shown_folder(const std::vector<MonitorFolder>& shown, std::string_view name) {
    for (const MonitorFolder& folder : shown)
        if (folder.name == name) return &folder;
    return nullptr;
}

// The folder an edit form was drawn for, when it is still the one of its name: the stored row, or,
// for a folder no row holds, the folder the monitors naming it make up. Nothing when it is gone.
const MonitorFolder* edited_folder(const std::vector<MonitorFolder>& stored, const std::vector<MonitorFolder>& shown,
                                   std::string_view previous, const TextMap& drawn) {
    if (const MonitorFolder* row = stored_folder(stored, previous))
        return drawn_folder_is_current(drawn, "row_key", row, false) ? row : nullptr;
    const MonitorFolder* carried = shown_folder(shown, previous);
    return carried && drawn_folder_is_current(drawn, "row_key", nullptr, true) ? carried : nullptr;
}

// Why the save may not take the name `name`; nothing when it may. A new folder never takes the
// name of one there is (its logo and its monitors' logos would be written over), nor does a
// rename posted from a page drawn before the folders changed: the folder of that name may be one
// the page never showed. Renamed onto a folder the page showed, a folder merges into it. A post
// without drawn values (a script's) names what it means.
std::optional<std::string> folder_name_refusal(const std::vector<MonitorFolder>& shown, const MonitorFolder* edited,
                                               const std::string& name, const std::optional<TextMap>& drawn) {
    if ((edited && trim(edited->name) == name) || !shown_folder(shown, name)) return std::nullopt;
    if (!edited) return "folder_name_taken:" + name;
    if (drawn && lookup_form_value(*drawn, kFoldersStampField) != folder_list_stamp(shown))
        return "folder_rename_onto_unseen:" + name;
    return std::nullopt;
}

// The folder a save writes. A new folder takes the form as posted; an edit takes what its page
// changed (http/drawn_values.hpp) and keeps what it left alone, so two pages editing the same
// folder keep each other's changes, and a script changes the fields it names.
struct FolderSave {
    MonitorFolder folder;
    std::string stored_name;  // the edited folder's row as stored; empty for a new folder
    std::vector<std::string> kept;
    bool changes = true;
};

FolderSave read_folder_save(const TextMap& form, const MonitorFolder* edited) {
    FolderSave save;
    if (!edited) {
        save.folder.name = trim(lookup_form_value(form, "folder_name"));
        save.folder.logo_url = trim(lookup_form_value(form, "folder_logo_url"));
        save.folder.logo_shape = folder_logo_shape(lookup_form_value(form, "folder_logo_shape"));
        return save;
    }
    DrawnPost post(form);
    save.stored_name = edited->name;
    save.folder.name = post.choose("folder_name", std::string(trim(edited->name)), trimmed_text_reader("folder_name"));
    save.folder.logo_url = post.choose("folder_logo_url", std::string(trim(edited->logo_url)), trimmed_text_reader("folder_logo_url"));
    save.folder.logo_shape = post.choose("folder_logo_shape", folder_logo_shape(edited->logo_shape), [](const TextMap& fields) {
        return folder_logo_shape(lookup_form_value(fields, "folder_logo_shape"));
    });
    save.kept = post.kept();
    save.changes = !post.changed().empty();
    return save;
}

std::string assignment_field(const StoredCheck& check) { return "folder_for_" + check.check_id; }

// Whether the folder `name`, chosen on an assignment page, is one that page offered (`offered`:
// names and row keys) and still the one of that name: the same row, or still no row while
// monitors name it (`carried`: the folders the monitors name).
bool offered_folder_is_current(const TextMap& offered_folders, const std::vector<MonitorFolder>& stored,
                               const std::set<std::string, std::less<>>& carried, std::string_view name) {
    const auto offered = offered_folders.find(name);
    if (offered == offered_folders.end()) return false;
    return drawn_folder_is_current({{"row_key", offered->second}}, "row_key", stored_folder(stored, name),
                                   carried.contains(name));
}

}  // namespace

std::string folder_logo_shape(std::string_view text) { return std::string(normalize_logo_shape(text)); }

// The folder row, its members' folder columns and the old row of a rename change together. The
// upsert also writes the creation time, so a folder renamed onto an existing name keeps the
// renamed folder's place in the list (the time found below is the row's own otherwise). An edit
// of a folder renamed away or deleted since its page was drawn writes nothing, nor does a save
// onto a name it may not take (folder_name_refusal).
HttpResponse handle_save_folder(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    const std::string previous = trimmed_field(request, "original_folder_name");
    if (previous.empty() && trimmed_field(request, "folder_name").empty()) return back_to_folders(request, "missing_folder_name");

    auto folders = list_monitor_folders(context.db_path);
    if (!folders) return back_to_folders(request, folders.error());
    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    const std::vector<MonitorFolder> shown = merge_monitor_folders(*folders, *checks);
    const std::optional<TextMap> drawn = posted_drawn_values(request.form);
    const MonitorFolder* edited = nullptr;
    if (!previous.empty()) {
        edited = edited_folder(*folders, shown, previous, drawn.value_or(TextMap{}));
        if (!edited) return back_to_folders(request, "folder_edit_gone");
    }
    FolderSave save = read_folder_save(request.form, edited);
    MonitorFolder& folder = save.folder;
    if (folder.name.empty()) return back_to_folders(request, "missing_folder_name");
    if (auto refusal = folder_name_refusal(shown, edited, folder.name, drawn)) return back_to_folders(request, *refusal);
    const std::string done = save.kept.empty() ? "folder_saved" : kept_values_flash(save.kept);
    if (!save.changes) return back_to_folders(request, done);
    folder.created_at_unix = folder_created_at(*folders, previous, folder.name, now);
    folder.updated_at_unix = now;

    std::string script = "BEGIN IMMEDIATE;\n" + folder_upsert_sql(folder, !edited) + "\n";
    for (const StoredCheck& check : *checks) {
        const std::string_view group = trim(check.display_group);
        if (group.empty() || (group != folder.name && (previous.empty() || group != previous))) continue;
        script += check_folder_update_sql({check.check_id, folder.name, folder.logo_url, folder.logo_shape}, now) + "\n";
    }
    if (edited && save.stored_name != folder.name)
        script += "DELETE FROM monitor_folders WHERE name = " + sql_quote(save.stored_name) + ";\n";
    script += "COMMIT;";
    if (auto saved = execute_sql(context.db_path, script); !saved) {
        if (!edited && saved.error().find(kFolderNameTakenError) != std::string::npos)
            return back_to_folders(request, "folder_name_taken:" + folder.name);
        return back_to_folders(request, saved.error());
    }
    return back_to_folders(request, done);
}

HttpResponse handle_delete_folder(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    const std::string name = trimmed_field(request, "folder_name");
    if (name.empty()) return back_to_folders(request, "missing_folder_name");

    auto folders = list_monitor_folders(context.db_path);
    if (!folders) return back_to_folders(request, folders.error());
    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    const bool carried = std::ranges::any_of(*checks, [&](const StoredCheck& check) { return trim(check.display_group) == name; });
    if (!drawn_folder_is_current(request.form, "row_key", stored_folder(*folders, name), carried))
        return back_to_folders(request, "folder_delete_gone");
    std::string script = "BEGIN IMMEDIATE;\n";
    for (const StoredCheck& check : *checks)
        if (trim(check.display_group) == name) script += check_folder_update_sql({check.check_id, "", "", "rounded"}, now) + "\n";
    script += "DELETE FROM monitor_folders WHERE name = " + sql_quote(name) + ";\nCOMMIT;";
    if (auto deleted = execute_sql(context.db_path, script); !deleted) return back_to_folders(request, deleted.error());
    return back_to_folders(request, "folder_deleted");
}

// Only the monitors whose folder the page changed are written: one the post does not name stays
// in its folder, and one moved elsewhere since the page was drawn, or whose ID another monitor
// holds now, keeps what it has and is named in the warning.
HttpResponse handle_assign_folders(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    auto folder_list = list_monitor_folders(context.db_path);
    if (!folder_list) return back_to_folders(request, folder_list.error());
    std::map<std::string, MonitorFolder, std::less<>> folders;
    for (const MonitorFolder& folder : *folder_list) folders.emplace(folder.name, folder);

    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    DrawnPost post(request.form);
    const TextMap& drawn = post.drawn();
    // A drawn row that is gone, or taken by another monitor, counts when the page changed its folder.
    const auto changed_on_page = [&](std::string_view field) {
        const auto was = drawn.find(field);
        return was != drawn.end() && request.form.contains(field) &&
               trim(was->second) != trim(lookup_form_value(request.form, field));
    };
    std::vector<std::string> kept;
    std::vector<CheckFolderColumns> rows;
    std::set<std::string, std::less<>> stored_fields;
    for (const StoredCheck& check : *checks) {
        const std::string field = assignment_field(check);
        stored_fields.insert(field);
        const auto drawn_row = drawn.find(folder_assignment_row_field(check.check_id));
        if (drawn_row != drawn.end() && drawn_row->second != std::to_string(check.db_id)) {
            if (changed_on_page(field)) kept.push_back(check.check_id);
            continue;
        }
        const std::string group = post.choose(field, std::string(trim(check.display_group)), trimmed_text_reader(field), check.check_id);
        if (!post.changed(field)) continue;
        CheckFolderColumns row{check.check_id, group, "", "rounded"};
        if (!row.display_group.empty()) {
            const auto folder = folders.find(row.display_group);
            row.group_logo_url = folder != folders.end() ? folder->second.logo_url : check.group_logo_url;
            row.group_logo_shape = folder != folders.end() ? folder->second.logo_shape : check.group_logo_shape;
        }
        rows.push_back(std::move(row));
    }
    // A folder chosen on the page must still be the one the page offered: one renamed or deleted
    // since (or made again under its name) refuses the whole save, as its monitors would otherwise
    // land in a folder there is no more.
    if (request.form.contains(kOfferedFoldersField)) {
        const TextMap offered = parse_urlencoded_form(lookup_form_value(request.form, kOfferedFoldersField));
        std::set<std::string, std::less<>> carried;
        for (const StoredCheck& check : *checks) carried.emplace(trim(check.display_group));
        for (const CheckFolderColumns& row : rows)
            if (!row.display_group.empty() && !offered_folder_is_current(offered, *folder_list, carried, row.display_group))
                return back_to_folders(request, "folder_assignment_folder_gone:" + row.display_group);
    }
    kept.insert(kept.end(), post.kept().begin(), post.kept().end());
    for (const auto& [field, value] : drawn)
        if (field.starts_with("folder_for_") && !stored_fields.contains(field) && changed_on_page(field))
            kept.push_back(field.substr(std::string_view("folder_for_").size()));
    if (!rows.empty())
        if (auto saved = update_check_folders(context.db_path, rows, now); !saved) return back_to_folders(request, saved.error());
    if (kept.empty()) return back_to_folders(request, "folder_assignments_saved");
    std::string flash = "folder_assignments_kept:";
    for (std::size_t i = 0; i < kept.size(); ++i) flash += (i == 0 ? "" : ", ") + kept[i];
    return back_to_folders(request, flash);
}

}  // namespace castellavor
