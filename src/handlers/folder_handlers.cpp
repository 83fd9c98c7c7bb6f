#include "handlers/folder_handlers.hpp"

#include "handlers/flash_notices.hpp"
#include "storage/checks_table.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <map>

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

std::string folder_upsert_sql(const MonitorFolder& folder) {
    return "INSERT INTO monitor_folders\n"
           "                (name, logo_url, logo_shape, created_at_unix, updated_at_unix)\n"
           "             VALUES\n"
           "                (" +
           sql_quote(folder.name) + ", " + sql_quote(folder.logo_url) + ", " + sql_quote(folder.logo_shape) + ", " +
           std::to_string(folder.created_at_unix) + ", " + std::to_string(folder.updated_at_unix) +
           ")\n"
           "             ON CONFLICT(name) DO UPDATE SET\n"
           "                logo_url = excluded.logo_url,\n"
           "                logo_shape = excluded.logo_shape,\n"
           "                created_at_unix = excluded.created_at_unix,\n"
           "                updated_at_unix = excluded.updated_at_unix;";
}

}  // namespace

std::string folder_logo_shape(std::string_view text) {
    const std::string shape = to_lower_ascii(trim(text));
    if (shape == "rect" || shape == "rectangle" || shape == "rectangular") return "rect";
    if (shape == "circle") return "circle";
    return "rounded";
}

// The folder row, its members' folder columns and the old row of a rename change together. The
// upsert also writes the creation time, so a folder renamed onto an existing name keeps the
// renamed folder's place in the list (the time found below is the row's own otherwise).
HttpResponse handle_save_folder(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    MonitorFolder folder;
    folder.name = trimmed_field(request, "folder_name");
    if (folder.name.empty()) return back_to_folders(request, "missing_folder_name");
    const std::string previous = trimmed_field(request, "original_folder_name");

    auto folders = list_monitor_folders(context.db_path);
    if (!folders) return back_to_folders(request, folders.error());
    folder.created_at_unix = folder_created_at(*folders, previous, folder.name, now);
    folder.updated_at_unix = now;
    folder.logo_url = trimmed_field(request, "folder_logo_url");
    folder.logo_shape = folder_logo_shape(lookup_form_value(request.form, "folder_logo_shape"));

    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    std::string script = "BEGIN IMMEDIATE;\n" + folder_upsert_sql(folder) + "\n";
    for (const StoredCheck& check : *checks) {
        const std::string_view group = trim(check.display_group);
        if (group.empty() || (group != folder.name && (previous.empty() || group != previous))) continue;
        script += check_folder_update_sql({check.check_id, folder.name, folder.logo_url, folder.logo_shape}, now) + "\n";
    }
    if (!previous.empty() && previous != folder.name)
        script += "DELETE FROM monitor_folders WHERE name = " + sql_quote(previous) + ";\n";
    script += "COMMIT;";
    if (auto saved = execute_sql(context.db_path, script); !saved) return back_to_folders(request, saved.error());
    return back_to_folders(request, "folder_saved");
}

HttpResponse handle_delete_folder(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    const std::string name = trimmed_field(request, "folder_name");
    if (name.empty()) return back_to_folders(request, "missing_folder_name");

    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    std::string script = "BEGIN IMMEDIATE;\n";
    for (const StoredCheck& check : *checks)
        if (trim(check.display_group) == name) script += check_folder_update_sql({check.check_id, "", "", "rounded"}, now) + "\n";
    script += "DELETE FROM monitor_folders WHERE name = " + sql_quote(name) + ";\nCOMMIT;";
    if (auto deleted = execute_sql(context.db_path, script); !deleted) return back_to_folders(request, deleted.error());
    return back_to_folders(request, "folder_deleted");
}

HttpResponse handle_assign_folders(AppContext& context, const HttpRequest& request) {
    const uint64_t now = unix_now();
    auto folder_list = list_monitor_folders(context.db_path);
    if (!folder_list) return back_to_folders(request, folder_list.error());
    std::map<std::string, MonitorFolder, std::less<>> folders;
    for (MonitorFolder& folder : *folder_list) folders.emplace(folder.name, std::move(folder));

    auto checks = list_checks(context.db_path);
    if (!checks) return back_to_folders(request, checks.error());
    std::vector<CheckFolderColumns> rows;
    rows.reserve(checks->size());
    for (const StoredCheck& check : *checks) {
        CheckFolderColumns row{check.check_id, trimmed_field(request, "folder_for_" + check.check_id), "", "rounded"};
        if (!row.display_group.empty()) {
            const auto folder = folders.find(row.display_group);
            row.group_logo_url = folder != folders.end() ? folder->second.logo_url : check.group_logo_url;
            row.group_logo_shape = folder != folders.end() ? folder->second.logo_shape : check.group_logo_shape;
        }
        rows.push_back(std::move(row));
    }
    if (auto saved = update_check_folders(context.db_path, rows, now); !saved) return back_to_folders(request, saved.error());
    return back_to_folders(request, "folder_assignments_saved");
}

}  // namespace castellavor
