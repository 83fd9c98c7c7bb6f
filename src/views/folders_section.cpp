/*
 * Draws the admin page body on which monitor folders are created, edited, deleted and given their
 * monitors, as one HTML string in two cards. Forms are first built from the stored model; the
 * create, edit and assignment forms then pass through refill_typed_form, which puts the values of
 * a refused post back. A monitor belongs to a folder by name alone, through its display_group, and
 * the counts and selects both follow from that comparison. Hidden fields carry what the page
 * showed when it was drawn, so that a later post can be held against it.
 */
#include "views/folders_section.hpp"

#include "http/drawn_values.hpp"
#include "util/text.hpp"
#include "views/admin_page.hpp"
#include "views/form_refill.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/texts.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace castellavor {
namespace {

// Shown as a hint in the create form and in every edit row; it is a placeholder only, so leaving
// the field empty posts an empty string.
constexpr std::string_view kLogoPlaceholder = "https://cdn.example.com/logos/folder.png";

// The value is escaped but the name goes in as it stands, so callers must pass a field name that
// needs no escaping.
std::string hidden_field(std::string_view name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + escape_html(value) + "\">";
}

// The stored word is normalized before it is compared, and whatever is neither "rect" nor "circle"
// after that is labelled as rounded.
std::string_view shape_label(std::string_view shape, UiLanguage language) {
    const std::string_view canonical = normalize_logo_shape(shape);
    if (canonical == "rect") return localized(language, "مستطیلی", "Rectangle");
    if (canonical == "circle") return localized(language, "دایره\u200cای", "Circle");
    return localized(language, "گرد", "Rounded");
}

// Surrounding whitespace is ignored on both sides but letter case counts: " Europe " is in the
// folder "Europe", "europe" is not.
bool in_folder(const StoredCheck& check, const MonitorFolder& folder) {
    return trim(check.display_group) == trim(folder.name);
}

std::string_view folder_name_placeholder(UiLanguage language) { return localized(language, "اروپا", "Europe"); }

// A refused new folder comes back typed; a refused rename came from a row's own form, which
// shows its stored folder again, so it does not fill this one.
std::optional<TypedForm> typed_new_folder(const std::optional<TypedForm>& typed) {
    // Creating and editing post to the same action, which is what refill_typed_form goes by, so
    // the action cannot tell the two apart. Only an edit row sends original_folder_name; its
    // presence alone decides here, whatever its value.
    if (!typed || std::ranges::any_of(typed->fields, [](const auto& field) { return field.first == "original_folder_name"; }))
        return std::nullopt;
    return typed;
}

// Builds the form with empty text fields and the rounded shape chosen, then lets the refill
// overwrite those defaults when a refused new folder is being shown again. The return path goes
// along as a hidden field.
std::string create_form(const std::optional<TypedForm>& typed, UiLanguage language, std::string_view return_path) {
    // Wraps one control with its label and a hint below. The control is finished markup and the
    // hint is inserted unescaped, so neither may hold raw user text.
    const auto group = [](std::string_view label, std::string_view control, std::string_view hint) {
        return "<div>" + labelled_control(label, control) + "<div class=\"field-hint\">" +
               std::string(hint) + "</div></div>\n";
    };
    std::string out = "<form method=\"post\" action=\"/admin/folders/save\" class=\"stack-form\">" +
                      hidden_field("return_to", return_path) + "\n<div class=\"form-grid\">\n";
    out += group(ui_text(language, "folder_name"),
                 "<input type=\"text\" name=\"folder_name\" required placeholder=\"" +
                     std::string(folder_name_placeholder(language)) + "\">",
                 localized(language, "این نام در سربرگ پوشه عمومی نمایش داده می\u200cشود.",
                           "This name is shown in the public folder header."));
    out += group(ui_text(language, "folder_logo_url"),
                 "<input type=\"text\" name=\"folder_logo_url\" dir=\"ltr\" placeholder=\"" + std::string(kLogoPlaceholder) + "\">",
                 localized(language, "می\u200cتوانید از URL مستقیم یا مسیر فایل محلی داخل /var/www استفاده کنید.",
                           "You can use a direct URL or a local file path under /var/www."));
    out += group(ui_text(language, "folder_logo_shape"),
                 "<select name=\"folder_logo_shape\">" + render_logo_shape_options("rounded", language) + "</select>",
                 localized(language, "لوگوی پوشه در پنل عمومی با همین شکل نمایش داده می\u200cشود.",
                           "The public folder will use this logo shape."));
    out += "</div>\n<button type=\"submit\">" + std::string(localized(language, "ساخت پوشه", "Create Folder")) +
           "</button>\n</form>\n";
    // The refill works on the finished markup, so it has to come after the last field has been
    // added.
    return refill_typed_form(out, typed_new_folder(typed));
}

// A refused edit comes back in the row it was posted from.
std::optional<TypedForm> typed_edit_of(const std::optional<TypedForm>& typed, const MonitorFolder& folder) {
    // The name is compared exactly with the stored one. If the folder was renamed or deleted in
    // the meantime, no row matches and every edit row shows its stored values.
    if (!typed || std::ranges::none_of(typed->fields, [&](const auto& field) {
            return field.first == "original_folder_name" && field.second == folder.name;
        }))
        return std::nullopt;
    return typed;
}

// Builds the edit form and the delete form of one row. The edit form carries the stored name apart
// from the editable one, so that a rename still says which folder it started from, and its drawn
// values repeat what the visible fields hold at first.
std::string folder_actions(const MonitorFolder& folder, std::string_view folders_stamp, const std::optional<TypedForm>& typed,
                           UiLanguage language, std::string_view return_path) {
    std::string out = "<div class=\"actions-wrap actions-wrap--admin\">";
    // The same normalized word goes to the drawn values and to the select's options, so that a
    // stored variant spelling does not make the two differ from the start.
    const std::string shape(normalize_logo_shape(folder.logo_shape));
    std::string edit =
        "<form method=\"post\" action=\"/admin/folders/save\" class=\"inline-form inline-form--stretch\">" +
           hidden_field("return_to", return_path) + hidden_field("original_folder_name", folder.name) +
           // The row key among the drawn values: a refused edit comes back for the row it was drawn from.
           // The folders' stamp tells whether a name typed here is one of the folders this page shows.
           drawn_values_input({{"folder_name", folder.name}, {"folder_logo_url", folder.logo_url}, {"folder_logo_shape", shape},
                               {"row_key", folder.row_key}, {std::string(kFoldersStampField), std::string(folders_stamp)}}) +
           with_accessible_name("<input type=\"text\" name=\"folder_name\" value=\"" + escape_html(folder.name) +
                                    "\" placeholder=\"" + std::string(folder_name_placeholder(language)) + "\" required>",
                                ui_text(language, "folder_name")) +
           with_accessible_name("<input type=\"text\" name=\"folder_logo_url\" dir=\"ltr\" value=\"" +
                                    escape_html(folder.logo_url) + "\" placeholder=\"" + std::string(kLogoPlaceholder) + "\">",
                                ui_text(language, "folder_logo_url")) +
           with_accessible_name("<select name=\"folder_logo_shape\">" + render_logo_shape_options(shape, language) +
                                    "</select>",
                                ui_text(language, "folder_logo_shape")) +
           "<button type=\"submit\">" + std::string(ui_text(language, "save")) + "</button></form>";
    // Only the edit form is passed to the refill, which scans its markup to the end; the delete
    // form is added afterwards and stays as drawn.
    out += refill_typed_form(edit, typed_edit_of(typed, folder));
    // The confirmation text stands unescaped in a single-quoted script string inside a
    // double-quoted attribute, so its translations must contain neither kind of quote. The row key
    // is posted beside the name to tell which row the button was drawn for.
    out += "<form method=\"post\" action=\"/admin/folders/delete\" onsubmit=\"return confirm('" +
           std::string(ui_text(language, "delete_confirm")) + "');\">" + hidden_field("return_to", return_path) +
           hidden_field("folder_name", folder.name) + hidden_field("row_key", folder.row_key) + "<button type=\"submit\" class=\"ghost ghost--danger\">" +
           std::string(ui_text(language, "delete")) + "</button></form>";
    return out + "</div>";
}

// Draws one table row per folder in model order, or a single cell across all five columns when
// there are none. The typed form is offered to every row, and typed_edit_of lets it through only
// where the original name matches.
std::string folder_rows(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    if (model.folders.empty())
        return "<tr><td class=\"empty-cell\" colspan=\"5\">" +
               std::string(localized(language, "هنوز پوشه\u200cای ساخته نشده است.",
                                     "No monitor folders have been created yet.")) +
               "</td></tr>\n";
    std::string out;
    // The stamp covers the whole folder list, so it is computed once and the same value goes into
    // each row's edit form.
    const std::string stamp = folder_list_stamp(model.folders);
    for (const MonitorFolder& folder : model.folders) {
        // Each folder goes through all the checks again, so the work grows with folders times
        // checks. A check whose group names no folder is counted in no row.
        std::size_t assigned = 0;
        for (const StoredCheck& check : model.checks) assigned += in_folder(check, folder) ? 1 : 0;
        const std::string logo = is_blank(folder.logo_url) ? "-" : isolated_html(folder.logo_url);
        out += "<tr><td><div class=\"table-primary\">" + isolated_html(folder.name) + "</div></td><td>" +
               std::to_string(assigned) + "</td><td><code>" + logo + "</code></td><td>" +
               std::string(shape_label(folder.logo_shape, language)) +
               "</td><td class=\"actions-cell actions-cell--wide\">" +
               folder_actions(folder, stamp, model.typed_form, language, return_path) +
               "</td></tr>\n";
    }
    return out;
}

// Draws the folder select of one monitor, named after its check ID so that a single form can post
// the choices of all monitors. The option that matches the stored group is selected, and a blank
// group selects "No folder", whose value is empty.
std::string folder_select(const StoredCheck& check, const AdminPageModel& model, UiLanguage language) {
    std::string out = "<select name=\"folder_for_" + escape_html(check.check_id) + "\" aria-label=\"" +
                      std::string(localized(language, "پوشه\u200cی ", "Folder of ")) + escape_html(isolated_text(check.label)) +
                      "\"><option value=\"\" " +
                      (is_blank(check.display_group) ? "selected" : "") + ">" +
                      std::string(localized(language, "بدون پوشه", "No folder")) + "</option>";
    // Tells whether the stored group already has an option. A blank one has "No folder", so it
    // starts as true. With the group "Asia" and only a folder "Europe", it stays false through the
    // loop and "Asia" is added as a selected option.
    bool shown = is_blank(check.display_group);
    for (const MonitorFolder& folder : model.folders) {
        shown = shown || in_folder(check, folder);
        out += "<option value=\"" + escape_html(folder.name) + "\" " + (in_folder(check, folder) ? "selected" : "") +
               ">" + escape_html(folder.name) + "</option>";
    }
    // A folder typed by hand, with no folder row, is offered too: left as drawn, the select sends
    // back what is stored rather than "No folder".
    if (!shown) {
        const std::string group(trim(check.display_group));
        out += "<option value=\"" + escape_html(group) + "\" selected>" + escape_html(group) + "</option>";
    }
    return out + "</select>";
}

// Records two values per monitor: the group its select started with and the database row it was
// drawn for. A check "web" in row 7 with the group " Europe " gives folder_for_web = "Europe" and
// folder_row_web = "7". The first key must stay the same as the select's name in folder_select.
std::vector<std::pair<std::string, std::string>> assignment_drawn_values(const AdminPageModel& model) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const StoredCheck& check : model.checks) {
        values.emplace_back("folder_for_" + check.check_id, std::string(trim(check.display_group)));
        values.emplace_back(folder_assignment_row_field(check.check_id), std::to_string(check.db_id));
    }
    return values;
}

// The folders the selects offer, each with its row key ("" for a folder typed by hand, which no
// row holds): a choice of one renamed or deleted since is refused. Not among the drawn values, so
// a refused form, whose selects are drawn afresh, offers what there is now.
std::string offered_folders_input(const AdminPageModel& model) {
    std::vector<std::pair<std::string, std::string>> offered;
    // Names already listed, shared by both loops. Folders go first so that a name held by a row
    // keeps its row key when monitors use it too. With a folder "Europe" and monitors in "Europe",
    // "Asia" and "Asia", the result is "Europe" with its key and one "Asia" with an empty key.
    std::set<std::string, std::less<>> names;
    for (const MonitorFolder& folder : model.folders)
        if (names.insert(folder.name).second) offered.emplace_back(folder.name, folder.row_key);
    for (const StoredCheck& check : model.checks)
        if (const std::string group(trim(check.display_group)); !group.empty() && names.insert(group).second)
            offered.emplace_back(group, "");
    return hidden_field(kOfferedFoldersField, encode_drawn_values(offered));
}

// Draws one row per monitor, with its select, or one cell across the three columns when there are
// no monitors. Every select lists all folders, so the markup grows with monitors times folders.
std::string assignment_rows(const AdminPageModel& model, UiLanguage language) {
    if (model.checks.empty())
        return "<tr><td class=\"empty-cell\" colspan=\"3\">" +
               std::string(localized(language, "هنوز مانیتوری برای انتساب وجود ندارد.",
                                     "There are no monitors available to assign yet.")) +
               "</td></tr>\n";
    std::string out;
    for (const StoredCheck& check : model.checks)
        out += "<tr><td><div class=\"table-primary\">" + isolated_html(check.label) +
               "</div><div class=\"table-secondary\"><code>" + escape_html(check.check_id) + "</code></div></td><td>" +
               escape_html(check_kind_label(check.kind, language)) + "</td><td>" + folder_select(check, model, language) +
               "</td></tr>\n";
    return out;
}

}  // namespace

// Puts the two cards together: the create form above the folder table, then the assignment form.
// All forms get the same return path, made from the section and the language.
std::string render_folders_section(const AdminPageModel& model, UiLanguage language) {
    const std::string return_path = section_return_path(AdminSection::Folders, language);
    std::string out = "<section class=\"page-grid page-grid--admin\">\n<div class=\"card section-card fade-up\">\n";
    out += render_section_header(
        localized(language, "پوشه مانیتور\u200cها", "Monitor Folders"),
        localized(language,
                  "از این صفحه پوشه بسازید، لوگو و شکل آن را عوض کنید، و پوشه\u200cهای قدیمی را پاک یا ویرایش کنید.",
                  "Create folders, change their logo and shape, and edit or remove old folders from this page."),
        "");
    out += create_form(model.typed_form, language, return_path);
    out += "<div class=\"section-divider\"></div>\n<div class=\"table-shell\"><table><thead><tr><th>" +
           std::string(localized(language, "پوشه", "Folder")) + "</th><th>" +
           std::string(localized(language, "مانیتورهای منتسب", "Assigned Monitors")) + "</th><th>" +
           std::string(localized(language, "لوگو", "Logo")) + "</th><th>" +
           std::string(localized(language, "شکل", "Shape")) + "</th><th>" + std::string(ui_text(language, "actions")) +
           "</th></tr></thead><tbody>\n" + folder_rows(model, language, return_path) + "</tbody></table></div>\n</div>\n";
    out += "<div class=\"card section-card fade-up\">\n";
    out += render_section_header(
        localized(language, "انتساب مانیتورها به پوشه", "Assign Monitors to Folders"),
        localized(language,
                  "هر مانیتور را به یک پوشه وصل کنید تا در پنل عمومی به\u200cصورت تاشو و مرتب کنار هم دیده شوند.",
                  "Attach each monitor to a folder so the public page shows them in clean collapsible groups."),
        "");
    // The table lies inside the form, so that one submit button sends every select along with the
    // drawn values and the offered folders.
    std::string assign = "<form method=\"post\" action=\"/admin/folders/assign\" class=\"stack-form\">" +
           hidden_field("return_to", return_path) + drawn_values_input(assignment_drawn_values(model)) +
           offered_folders_input(model) +
           "\n<div class=\"table-shell\"><table><thead><tr><th>" +
           std::string(localized(language, "مانیتور", "Monitor")) + "</th><th>" + std::string(ui_text(language, "kind")) +
           "</th><th>" + std::string(localized(language, "پوشه", "Folder")) + "</th></tr></thead><tbody>\n" +
           assignment_rows(model, language) + "</tbody></table></div>\n<button type=\"submit\">" +
           std::string(localized(language, "ذخیره انتساب\u200cها", "Save Assignments")) + "</button>\n</form>\n";
    // No filter is needed here as for the folder forms: no other form in this section posts to the
    // assign action, so comparing the action is enough.
    out += refill_typed_form(assign, model.typed_form) + "</div>\n";
    return out + "</section>";
}

// No input bears this name; it is used as a key within the encoded drawn values. For the check
// "web" it is "folder_row_web".
std::string folder_assignment_row_field(std::string_view check_id) { return "folder_row_" + std::string(check_id); }

}  // namespace castellavor
