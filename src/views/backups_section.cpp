/*
 * Builds the backups page as one HTML string: a path picker, forms and tables for targets and
 * jobs, a history table, and the script that drives the picker. render_backups_section makes one
 * BackupsView from the model, with lookups by id, and hands it to each panel; the panels only read
 * it. The small helpers join markup without escaping it, so stored text is turned into HTML where
 * a row or chip is built. The forms post with a hidden return_to field, while the script fetches
 * folder listings and copies chosen paths into the job form. It finds its elements by id, so an id
 * changed in the markup must be changed in the script too.
 */
#include "views/backups_section.hpp"

#include "backups/backup_addresses.hpp"
#include "util/text.hpp"
#include "views/form_refill.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"
#include "views/script_text.hpp"
#include "views/texts.hpp"

#include <map>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The &#10; is a line break written as a character reference, so the placeholder shows two lines.
// The constant goes into the attribute as it stands; escaping it would show the reference itself.
constexpr std::string_view kPathsPlaceholder = "/etc/nginx&#10;/var/www";

// What one render reads from the model more than once.
struct BackupsView {
    // A reference, not a copy: a view must not outlive the model it was made from.
    const AdminPageModel& model;
    UiLanguage language;
    std::string return_field;  // the hidden return_to input
    // Labels as stored, not yet HTML; job_target_labels isolates them when it writes them.
    std::map<std::int64_t, std::string> target_labels;
    std::map<std::int64_t, std::vector<std::int64_t>> job_targets;  // in link order

    // Returns a view, not a copy, so both arguments must outlive its use. The callers here pass
    // string literals, which do.
    std::string_view text(std::string_view persian, std::string_view english) const {
        return localized(language, persian, english);
    }
    // Returns a std::string because table() takes its headings as a vector of them; a result of
    // text() has to be converted by hand in the same list.
    std::string ui(std::string_view key) const { return std::string(ui_text(language, key)); }
};

// The return field is made once here and repeated in each form that posts, so after a submit every
// one of them names the same page in the same language. The path is escaped because it sits inside
// a quoted attribute.
BackupsView make_view(const AdminPageModel& model, UiLanguage language) {
    const std::string return_path = "/admin/backups?lang=" + std::string(ui_language_code(language));
    BackupsView view{model, language,
                     "<input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) + "\">", {}, {}};
    // try_emplace keeps the first label should an id come twice, which agrees with label_of_first,
    // where the first match wins as well.
    for (const BackupTarget& target : model.backup_targets) view.target_labels.try_emplace(target.id, target.label);
    // The first link of a job creates its list and later ones are appended. Links (1,7), (2,9),
    // (1,8) give job 1 the targets 7 and 8 in that order, and a job without links gets no entry at
    // all.
    for (const BackupJobTarget& link : model.backup_job_targets) view.job_targets[link.job_id].push_back(link.target_id);
    return view;
}

// Takes finished markup and escapes nothing. Stored text must go through isolated_html,
// escape_html or node_text_html first; numbers, the "-" and fixed texts can go in as they are.
std::string markup_cell(std::string_view markup) { return "<td>" + std::string(markup) + "</td>"; }

// A last status keeps whole words, whatever the table's width; the node's own sentences in it are
// in the page's language.
std::string backup_status_cell(const BackupsView& view, std::string_view text) {
    return "<td class=\"status-cell\">" + node_text_html(text, view.language) + "</td>";
}

// A job's last status. An interrupted run is told in the page's language, and so is the lead of
// a report of what it left on a target; the report's details are the engine's own words.
std::string job_status_cell(const BackupsView& view, std::string_view status) {
    // Only a status that begins with the interruption message is taken apart here, since that
    // message is replaced by a sentence in the page's language. Any other status, an empty one
    // included, goes the general way.
    if (!status.starts_with(kBackupRunInterruptedMessage)) return backup_status_cell(view, status);
    std::string out = "<td class=\"status-cell\">" +
                      escape_html(view.text("قطع شد: سرویس پیش از پایان این اجرا متوقف شد.",
                                            "Interrupted: the service stopped before this run ended."));
    // The prefix was matched above, so substr cannot run past the end; when nothing follows the
    // message, rest is empty and the cell holds the one sentence.
    const std::string_view rest = status.substr(kBackupRunInterruptedMessage.size());
    // The remainder is shown only when it starts with the leftovers lead. For message + lead + "x"
    // the cell reads: the interruption sentence, a line break, the localized lead, then "x" as
    // node_text_html renders it.
    if (rest.starts_with(kBackupLeftoversNotRemoved))
        out += "<br>" +
               escape_html(view.text("آنچه آپلود نیمه\u200cکاره روی مقصد گذاشت پاک نشد:",
                                     "What the cut upload left on the target could not be removed:")) +
               " " + node_text_html(rest.substr(kBackupLeftoversNotRemoved.size()), view.language);
    return out + "</td>";
}

// A cell of paths and addresses, which may break anywhere so the table fits its column.
std::string path_cell(std::string_view markup) { return "<td class=\"path-cell\">" + std::string(markup) + "</td>"; }

// Names are inserted as markup, so they must be fixed texts. Their order has to be the order in
// which the row functions write their cells.
std::string header_row(const std::vector<std::string>& names) {
    std::string out = "<thead><tr>";
    for (const std::string& name : names) out += "<th>" + name + "</th>";
    return out + "</tr></thead>";
}

// The column count has to equal the number of headings of the table the row goes into: 4 in the
// picker, 7 for targets, 8 for jobs, 6 for the history. With a smaller number the message would
// not span the table.
std::string empty_row(int columns, std::string_view text) {
    return "<tr><td colspan=\"" + std::to_string(columns) + "\" class=\"empty-cell\">" + std::string(text) +
           "</td></tr>";
}

// The tables fit their frame from 1280px, so their action column is on screen.
std::string table(const std::vector<std::string>& names, const std::string& body, std::string_view body_id = {}) {
    // The tbody gets an id only when one is given. The picker's table needs it because the script
    // replaces the rows inside that element; the other tables are complete when the page is sent.
    const std::string id = body_id.empty() ? "" : " id=\"" + std::string(body_id) + "\"";
    return "<div class=\"table-shell table-shell--fit\"><table>" + header_row(names) + "<tbody" + id + ">" + body +
           "</tbody></table></div>";
}

std::string subpanel_heading(std::string_view title, std::string_view paragraph) {
    return "<h3>" + std::string(title) + "</h3><p class=\"muted\">" + std::string(paragraph) + "</p>";
}

// One labelled control of a form grid.
std::string grid_field(std::string_view id, std::string_view label, const std::string& control) {
    // The id is written into the label's for attribute only; the control must carry the same id
    // itself, or a click on the label will not reach it. That is why callers name the id twice.
    return "<div><label for=\"" + std::string(id) + "\">" + std::string(label) + "</label>" + control + "</div>";
}

// The extra text is raw attribute markup placed right after a closing quote, so it has to begin
// with a space, as " required" does.
std::string backup_input(std::string_view id, std::string_view name, std::string_view type = "text",
                       std::string_view extra = {}) {
    return "<input id=\"" + std::string(id) + "\" type=\"" + std::string(type) + "\" name=\"" + std::string(name) +
           "\"" + std::string(extra) + ">";
}

// A select of (value, shown text) pairs, the first one chosen.
std::string select(std::string_view id, std::string_view name,
                   const std::vector<std::pair<std::string_view, std::string_view>>& options) {
    std::string out = "<select id=\"" + std::string(id) + "\" name=\"" + std::string(name) + "\">";
    for (const auto& [value, shown] : options)
        out += "<option value=\"" + std::string(value) + "\">" + std::string(shown) + "</option>";
    return out + "</select>";
}

// The default is set by order, because select() marks no option as selected. With yes_first the
// value "1" comes first, so a new target or job starts enabled; Include Hidden passes false and
// starts at "0".
std::string yes_no_select(const BackupsView& view, std::string_view id, std::string_view name, bool yes_first) {
    const std::pair<std::string_view, std::string_view> yes{"1", view.text("بله", "Yes")};
    const std::pair<std::string_view, std::string_view> no{"0", view.text("خیر", "No")};
    return select(id, name, yes_first ? std::vector{yes, no} : std::vector{no, yes});
}

// The content is inserted as it is, hidden fields included. The extra attributes follow the class
// attribute directly and must bring their own leading space.
std::string post_form(std::string_view action, std::string_view classes, const std::string& content,
                      std::string_view extra = {}) {
    return "<form method=\"post\" action=\"" + std::string(action) + "\" class=\"" + std::string(classes) + "\"" +
           std::string(extra) + ">" + content + "</form>";
}

// Makes a form of one button for a table row, carrying the row's id under the field name given,
// target_id or job_id. With no confirm text the button submits at once, as Run Now does; both
// delete buttons pass a question.
std::string id_form(const BackupsView& view, std::string_view action, std::string_view field, std::int64_t id,
                    std::string_view button_class, std::string_view button, std::string_view confirm = {}) {
    const std::string extra =
        confirm.empty() ? "" : confirm_before_submit(confirm);
    return post_form(action, "inline-form",
                     view.return_field + "<input type=\"hidden\" name=\"" + std::string(field) + "\" value=\"" +
                         std::to_string(id) + "\"><button type=\"submit\" class=\"" + std::string(button_class) +
                         "\">" + std::string(button) + "</button>",
                     extra);
}

// ---- picker ----

std::string picker_panel(const BackupsView& view) {
    // Nothing in this panel is inside a form and its fields have no name, so the picker's contents
    // are not posted by themselves. Paths reach the server through the source_paths field of the
    // job form, which the script fills.
    std::string out = "<div class=\"subpanel stack-form\">";
    out += subpanel_heading(view.text("انتخاب فایل و پوشه", "File & Folder Picker"),
                            view.text("از این مرورگر برای پیدا کردن مسیرها استفاده کنید و با یک کلیک آن\u200cها را به "
                                      "لیست منابع بکاپ اضافه کنید.",
                                      "Use this browser to locate paths and add them to the backup source list with "
                                      "one click."));
    // The inline handlers call two functions that the script at the end of the section puts on
    // window. The starting value "/" is also the folder the script lists first.
    out += "<div class=\"inline-form inline-form--stretch backup-browser-bar\">"
           "<input type=\"text\" id=\"backupBrowserPath\" value=\"/\" dir=\"ltr\" aria-label=\"" +
           std::string(view.text("مسیر پوشه", "Folder path")) + "\">"
           "<button type=\"button\" class=\"ghost\" "
           "onclick=\"VantorelBackupBrowserLoad(document.getElementById('backupBrowserPath').value)\">" +
           std::string(view.text("باز کردن", "Browse")) +
           "</button><button type=\"button\" class=\"ghost\" onclick=\"VantorelBackupBrowserUp()\">" +
           std::string(view.text("پوشه بالاتر", "Up")) + "</button></div>";
    // The Loading row stands only until the script's first load() replaces it, and stays if
    // scripts are off. The headings must keep the order of the cells that render() writes in the
    // script: name, kind, size, buttons.
    out += table({std::string(view.text("نام", "Name")), std::string(view.text("نوع", "Type")),
                  std::string(view.text("حجم", "Size")), view.ui("actions")},
                 empty_row(4, view.text("در حال بارگذاری...", "Loading...")), "backupBrowserRows");
    // The script reads this list line by line, trims it and drops blank lines before adding a
    // path, so paths typed here by hand are kept when another is picked, and a path already listed
    // is not added twice.
    out += "<label for=\"backupSelectedPaths\">" + std::string(view.text("مسیرهای انتخاب\u200cشده", "Selected Paths")) +
           "</label><textarea id=\"backupSelectedPaths\" rows=\"7\" dir=\"ltr\" placeholder=\"" +
           std::string(kPathsPlaceholder) + "\"></textarea>";
    out += "<div class=\"field-hint\">" +
           std::string(view.text("هر مسیر را در یک خط جدا بنویسید. می\u200cتوانید فایل و پوشه را با هم بکاپ بگیرید.",
                                 "Put each path on a separate line. You can back up files and folders together.")) +
           "</div>";
    return out + "</div>";
}

// ---- targets ----

std::string target_form(const BackupsView& view) {
    // One form serves all three protocols, so the S3 fields and the FTP or SFTP fields are shown
    // together. Only the label is required in the browser; the other text fields can arrive empty,
    // and whoever handles the post has to expect that.
    std::string grid = "<div class=\"form-grid\">";
    grid += grid_field("backupTargetLabel", view.ui("label"), backup_input("backupTargetLabel", "label", "text", " required"));
    // The first option is what an untouched form posts, here ftp, which agrees with the 21 shown
    // as the port's placeholder. The values are the lower-case names; target_row puts them in
    // capitals for the table.
    grid += grid_field("backupTargetProtocol", view.ui("protocol"),
                       select("backupTargetProtocol", "protocol", {{"ftp", "FTP"}, {"sftp", "SFTP"}, {"s3", "S3"}}));
    grid += grid_field("backupTargetEndpoint", view.ui("endpoint"),
                       backup_input("backupTargetEndpoint", "endpoint", "text", " dir=\"ltr\" placeholder=\"backup.example.com\""));
    // The placeholder is a hint and not a value: a port left blank is posted as an empty string,
    // not as 21. Because min is 0, the browser lets 0 through as well.
    grid += grid_field("backupTargetPort", view.ui("port"),
                       backup_input("backupTargetPort", "port", "number", " min=\"0\" max=\"65535\" placeholder=\"21\" dir=\"ltr\""));
    grid += grid_field("backupTargetUsername", view.ui("username"),
                       backup_input("backupTargetUsername", "username", "text", " dir=\"ltr\" autocomplete=\"off\""));
    // The new-password hint asks the browser not to fill in a saved login, which could otherwise
    // be stored as the target's password without being noticed. The secret key below has it for
    // the same reason.
    grid += grid_field("backupTargetPassword", view.ui("password"),
                       backup_input("backupTargetPassword", "password", "password", " dir=\"ltr\" autocomplete=\"new-password\""));
    grid += grid_field("backupTargetRemotePath", view.text("مسیر مقصد", "Remote Path"),
                       backup_input("backupTargetRemotePath", "remote_path", "text", " dir=\"ltr\" placeholder=\"/vantorel\""));
    grid += grid_field("backupTargetEnabled", view.ui("enabled"), yes_no_select(view, "backupTargetEnabled", "enabled", true));
    grid += grid_field("backupTargetBucket", view.text("باکت", "Bucket"),
                       backup_input("backupTargetBucket", "s3_bucket", "text", " dir=\"ltr\" placeholder=\"bucket-name\""));
    grid += grid_field("backupTargetRegion", view.text("ریجن", "Region"),
                       backup_input("backupTargetRegion", "s3_region", "text", " dir=\"ltr\" placeholder=\"eu-central-1\""));
    grid += grid_field("backupTargetS3Endpoint", view.text("آدرس سرویس S3", "S3 Endpoint"),
                       backup_input("backupTargetS3Endpoint", "s3_endpoint", "text",
                                  " dir=\"ltr\" placeholder=\"https://s3.example.com\""));
    grid += grid_field("backupTargetAccessKey", view.text("کلید دسترسی", "Access Key"),
                       backup_input("backupTargetAccessKey", "s3_access_key", "text", " dir=\"ltr\" autocomplete=\"off\""));
    grid += grid_field("backupTargetSecretKey", view.text("کلید محرمانه", "Secret Key"),
                       backup_input("backupTargetSecretKey", "s3_secret_key", "password",
                                  " dir=\"ltr\" autocomplete=\"new-password\""));
    grid += "</div>";
    // The refill takes the finished form as markup, so it has to be the outermost call; a field
    // joined on after it would not be covered. The job form is built the same way and gets the
    // same typed_form.
    return refill_typed_form(post_form("/admin/backups/target/save", "stack-form",
                                       view.return_field + grid + "<button type=\"submit\">" +
                                           std::string(view.text("ذخیره مقصد بکاپ", "Save Backup Target")) + "</button>"),
                             view.model.typed_form);
}

// Writes seven cells in the order of the headings in targets_panel. A new column means a change
// here, in those headings and in the count given to empty_row.
std::string target_row(const BackupsView& view, const BackupTarget& target) {
    std::string out = "<tr>";
    out += markup_cell(isolated_html(target.label));
    out += markup_cell(escape_html(to_upper_ascii(target.protocol)));
    // An endpoint can be long and without spaces, hence the path cell, whose text may break
    // anywhere.
    out += path_cell(isolated_address_html(backup_target_location(target)));
    out += markup_cell(target.enabled ? view.text("بله", "Yes") : view.text("خیر", "No"));
    out += backup_status_cell(view, target.last_status);
    out += markup_cell(render_utc_time(target.updated_at_unix));
    // The delete form carries only the target's id and the return field, and asks its question in
    // the page's language first.
    out += "<td class=\"actions-cell\">" +
           id_form(view, "/admin/backups/target/delete", "target_id", target.id, "ghost ghost--danger",
                   view.ui("delete"), view.text("این مقصد بکاپ حذف شود؟", "Delete this backup target?")) +
           "</td>";
    return out + "</tr>";
}

std::string targets_panel(const BackupsView& view) {
    // The rows are collected before the table is put together, so an empty string tells that the
    // model has no targets and the message row takes their place.
    std::string rows;
    for (const BackupTarget& target : view.model.backup_targets) rows += target_row(view, target);
    if (rows.empty()) rows = empty_row(7, view.text("هنوز مقصد بکاپی ثبت نشده است.", "No backup target has been created yet."));
    std::string out = "<div class=\"subpanel stack-form\">";
    out += subpanel_heading(view.text("مقصدهای بکاپ", "Backup Targets"),
                            view.text("برای یک وظیفه می\u200cتوانید چند مقصد تعریف کنید؛ مثلا هم\u200cزمان روی SFTP و S3.",
                                      "Each job can send to multiple targets, for example SFTP and S3 at the same time."));
    out += target_form(view);
    out += table({view.ui("label"), view.ui("protocol"), view.ui("endpoint"), view.ui("enabled"), view.ui("status"),
                  std::string(view.text("آخرین تغییر", "Updated")), view.ui("actions")},
                 rows);
    return out + "</div>";
}

// ---- jobs ----

std::string target_chips(const BackupsView& view) {
    // The chips share one field name, so the post repeats it: with targets 3 and 5 ticked the
    // browser sends target_ids=3 and target_ids=5. With none ticked the field is absent from the
    // post, not empty.
    std::string chips;
    for (const BackupTarget& target : view.model.backup_targets)
        chips += "<label class=\"choice-chip\"><input type=\"checkbox\" name=\"target_ids\" value=\"" +
                 std::to_string(target.id) + "\"><span>" + isolated_html(target.label) + "</span></label>";
    // Without targets there is nothing to tick, so the hint takes the place of the chips. The rest
    // of the form stays usable and posts without target_ids.
    if (chips.empty())
        return "<div class=\"field-hint\">" +
               std::string(view.text("اول باید حداقل یک مقصد بکاپ بسازید.", "Create at least one backup target first.")) +
               "</div>";
    return chips;
}

std::string job_form(const BackupsView& view) {
    std::string grid = "<div class=\"form-grid\">";
    grid += grid_field("backupJobLabel", view.ui("label"), backup_input("backupJobLabel", "label", "text", " required"));
    grid += grid_field("backupJobCompression", view.text("فرمت فشرده\u200cسازی", "Compression Format"),
                       select("backupJobCompression", "compression_format",
                              {{"tar.gz", "tar.gz"}, {"tar.xz", "tar.xz"}, {"zip", "zip"}}));
    // Kind and value are read together: "hour" with 6 stands for every 6 hours. Left untouched,
    // the two fields post "minute" and 1. The option values are the stored kinds that
    // schedule_text compares with, so a renamed value must be renamed there too.
    grid += grid_field("backupJobScheduleKind", view.text("نوع زمان\u200cبندی", "Schedule Type"),
                       select("backupJobScheduleKind", "schedule_kind",
                              {{"minute", view.text("دقیقه", "Minute")},
                               {"hour", view.text("ساعت", "Hour")},
                               {"day", view.text("روز", "Day")}}));
    // The min limits here and on the retention count are enforced by the browser alone; a post
    // made without this form can carry any number.
    grid += grid_field("backupJobScheduleValue", view.text("هر چند واحد", "Every N Units"),
                       backup_input("backupJobScheduleValue", "schedule_value", "number", " min=\"1\" value=\"1\""));
    grid += grid_field("backupJobRetention", view.text("تعداد نگهداری", "Retention Count"),
                       backup_input("backupJobRetention", "retention_count", "number", " min=\"1\" value=\"8\""));
    grid += grid_field("backupJobEnabled", view.ui("enabled"), yes_no_select(view, "backupJobEnabled", "enabled", true));
    grid += grid_field("backupJobIncludeHidden", view.text("فایل مخفی", "Include Hidden"),
                       yes_no_select(view, "backupJobIncludeHidden", "include_hidden", false));
    grid += "</div>";
    // This is the field that is posted, with one path on each line. The script looks it up as
    // backupJobSourcePaths, and every pick sets it to the picker's whole list, so after a pick
    // both boxes show the same lines.
    const std::string sources =
        "<div><label for=\"backupJobSourcePaths\">" +
        std::string(view.text("مسیرهای انتخاب\u200cشده", "Selected Paths")) +
        "</label><textarea id=\"backupJobSourcePaths\" name=\"source_paths\" rows=\"7\" dir=\"ltr\" placeholder=\"" +
        std::string(kPathsPlaceholder) + "\"></textarea><div class=\"field-hint\">" +
        std::string(view.text("اگر از مرورگر بالا استفاده می\u200cکنید، مسیرها را از آنجا کپی یا اضافه کنید.",
                              "If you use the browser above, copy or append the source paths from there.")) +
        " " +
        std::string(view.text(
            "هر مسیر انتخاب\u200cشده همیشه در بکاپ می\u200cآید، نام پوشه\u200cهای بالای آن هر چه باشد؛ «فایل مخفی» "
            "فقط درباره\u200cی موارد مخفی درون آن تصمیم می\u200cگیرد. پیوند نمادینِ انتخاب\u200cشده در هر دو قالب "
            "به\u200cصورت همان چیزی که به آن اشاره می\u200cکند بکاپ می\u200cشود؛ پیوندهای درون پوشه\u200cی "
            "انتخاب\u200cشده پیوند می\u200cمانند.",
            "A chosen path is always archived, whatever its folders are called; Include Hidden decides only "
            "about hidden entries inside it. A chosen symbolic link is archived as what it points to, in every "
            "format; links inside a chosen folder stay links.")) +
        "</div></div>";
    // This label has no for attribute because it heads a group; each checkbox is tied to its own
    // label by being wrapped in it.
    const std::string targets =
        "<div><label>" + std::string(view.text("مقصدهای این وظیفه", "Targets For This Job")) +
        "</label><div class=\"chip-cloud\">" + target_chips(view) + "</div><div class=\"field-hint\">" +
        std::string(view.text("برای یک منبع می\u200cتوانید چند مقصد را هم\u200cزمان انتخاب کنید.",
                              "You can select multiple destinations for the same source set.")) +
        "</div></div>";
    return refill_typed_form(post_form("/admin/backups/job/save", "stack-form",
                                       view.return_field + grid + sources + targets + "<button type=\"submit\">" +
                                           std::string(view.text("ذخیره وظیفه بکاپ", "Save Backup Job")) + "</button>"),
                             view.model.typed_form);
}

// Goes from job to target ids to labels through the two maps made by make_view, and keeps the link
// order. The result is markup, ready for markup_cell.
std::string job_target_labels(const BackupsView& view, std::int64_t job_id) {
    std::string out;
    const auto links = view.job_targets.find(job_id);
    if (links == view.job_targets.end()) return "-";
    for (std::int64_t target_id : links->second) {
        const auto label = view.target_labels.find(target_id);
        // A link whose target is not in the model is passed over. Links to 7, 8 and 9 with labels
        // "A" for 7 and "C" for 9 give "A, C".
        if (label == view.target_labels.end()) continue;
        // The separator depends on what has been written, not on the position in the list, so a
        // skipped first link leaves no leading comma.
        if (!out.empty()) out += ", ";
        out += isolated_html(label->second);
    }
    // Links may exist and still give no label; the cell then shows "-" just as it does for a job
    // without links.
    return out.empty() ? "-" : out;
}

// The stored kind on an English page ("hour / 6"); on a Persian one the unit's Persian word, any
// kind but minutes and hours counting as days, as the scheduler counts it.
std::string schedule_text(const BackupsView& view, const BackupJob& job) {
    // Only this branch prints the stored string, so only it has to escape; the Persian branches
    // return fixed words.
    if (view.language != UiLanguage::Persian) return escape_html(job.schedule_kind);
    if (job.schedule_kind == "minute") return "دقیقه";
    if (job.schedule_kind == "hour") return "ساعت";
    return "روز";
}

std::string job_row(const BackupsView& view, const BackupJob& job) {
    std::string sources;
    // The right side is worked out before the append, so sources is still empty for the first path
    // and no break precedes it. Two paths therefore get a single <br> between them.
    for (const std::string& path : job.source_paths) sources += (sources.empty() ? "" : "<br>") + isolated_html(path);
    std::string out = "<tr>";
    out += markup_cell(isolated_html(job.label));
    out += path_cell(sources.empty() ? "-" : sources);
    out += markup_cell(escape_html(job.compression_format));
    // The kind comes from schedule_text already as markup, and the number needs no escaping, so
    // the joined text can go straight into the cell.
    out += markup_cell(schedule_text(view, job) + " / " + std::to_string(job.schedule_value));
    out += markup_cell(std::to_string(job.retention_count));
    out += markup_cell(job_target_labels(view, job.id));
    out += job_status_cell(view, job.last_status);
    // Both forms name the job by job_id and differ in their route. Running takes no question,
    // while deleting asks first because, as the question says, the job's history goes too.
    out += "<td class=\"actions-cell\">" +
           id_form(view, "/admin/backups/job/run", "job_id", job.id, "ghost", view.text("اجرای فوری", "Run Now")) +
           id_form(view, "/admin/backups/job/delete", "job_id", job.id, "ghost ghost--danger", view.ui("delete"),
                   view.text("این وظیفه\u200cی بکاپ و سابقه\u200cی آن حذف شود؟", "Delete this backup job and its history?")) +
           "</td>";
    return out + "</tr>";
}

std::string jobs_panel(const BackupsView& view) {
    std::string rows;
    for (const BackupJob& job : view.model.backup_jobs) rows += job_row(view, job);
    // An empty string here means the model has no jobs, because each job_row returns at least its
    // own tags.
    if (rows.empty())
        rows = empty_row(8, view.text("هنوز هیچ وظیفه\u200cی بکاپی ساخته نشده است.", "No backup job has been created yet."));
    std::string out = "<div class=\"subpanel stack-form\">";
    out += subpanel_heading(view.text("وظیفه\u200cهای ثبت\u200cشده", "Saved Jobs"),
                            view.text("وظیفه\u200cها هر دقیقه توسط سرویس بررسی می\u200cشوند و در زمان مقرر اجرا خواهند شد.",
                                      "Jobs are checked every minute by the service and run automatically when their "
                                      "schedule is due."));
    // Eight headings in the order of the cells in job_row. The 8 given to empty_row has to follow
    // any change to them.
    out += table({view.ui("label"), std::string(view.text("منابع", "Sources")),
                  std::string(view.text("فرمت فشرده\u200cسازی", "Compression Format")),
                  std::string(view.text("زمان\u200cبندی", "Schedule")),
                  std::string(view.text("تعداد نگهداری", "Retention Count")),
                  std::string(view.text("مقصدها", "Targets")), view.ui("status"), view.ui("actions")},
                 rows);
    return out + "</div>";
}

std::string job_form_panel(const BackupsView& view) {
    return "<div class=\"subpanel stack-form\">" +
           subpanel_heading(view.text("وظیفه\u200cی بکاپ", "Backup Job"),
                            view.text("هر وظیفه می\u200cتواند چند مسیر و چند مقصد داشته باشد. قبل از پر شدن مقصد، "
                                      "قدیمی\u200cترین نسخه\u200cها پاک می\u200cشوند.",
                                      "Each job can include multiple paths and multiple targets. Old backups are "
                                      "removed before the destination fills up.")) +
           job_form(view) + "</div>";
}

// ---- history ----

template <class Row>
std::string label_of_first(const std::vector<Row>& rows, std::int64_t id) {
    // A template because jobs and targets are separate types that share only the id and label read
    // here. It searches the list from the start for each history row, and gives "-" for an id that
    // is not in it, so a record still shows when its job or target is no longer listed.
    for (const Row& row : rows)
        if (row.id == id) return isolated_html(row.label);
    return "-";
}

std::string history_panel(const BackupsView& view) {
    std::string rows;
    // Rows keep the order of the model's records; nothing here sorts them or cuts them short, so
    // the newest-first or any other order has to be made before rendering.
    for (const BackupRecord& record : view.model.backup_records) {
        rows += "<tr>";
        rows += markup_cell(label_of_first(view.model.backup_jobs, record.job_id));
        rows += markup_cell(label_of_first(view.model.backup_targets, record.target_id));
        rows += markup_cell(isolated_html(record.archive_name));
        rows += markup_cell(isolated_html(format_byte_size_decimal(record.archive_size_bytes)));  // "11.8 MB" on either page
        rows += markup_cell(node_text_html(record.status, view.language));
        rows += markup_cell(render_utc_time(record.created_at_unix));
        rows += "</tr>";
    }
    if (rows.empty())
        rows = empty_row(6, view.text("هنوز هیچ بکاپی اجرا نشده است.", "No backup execution has been recorded yet."));
    return "<div class=\"subpanel stack-form\">" +
           subpanel_heading(view.text("تاریخچه بکاپ", "Backup History"),
                            view.text("این جدول آخرین آرشیوهای تولیدشده و وضعیت ارسال آن\u200cها را نشان می\u200cدهد.",
                                      "This table shows the latest produced archives and their upload status.")) +
           table({view.ui("label"), std::string(view.text("مقصد", "Target")), std::string(view.text("آرشیو", "Archive")),
                  std::string(view.text("حجم", "Size")), view.ui("status"), view.ui("time")},
                 rows) +
           "</div>";
}

// ---- script ----

constexpr std::string_view kPickerScript = R"JS(
  var rows = document.getElementById('backupBrowserRows');
  var input = document.getElementById('backupBrowserPath');
  var picked = document.getElementById('backupSelectedPaths');
  if (!rows || !input || !picked) return;
  var latest = 0;
  function esc(value) {
    return String(value).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function only(markup) {
    rows.innerHTML = '<tr><td colspan="4" class="empty-cell">' + markup + '</td></tr>';
  }
  function render(data) {
    input.value = data.current_path || '/';
    var entries = Array.isArray(data.entries) ? data.entries : [];
    if (!entries.length) { only(esc(texts.empty)); return; }
    rows.innerHTML = entries.map(function (entry) {
      var actions = '<button type="button" class="ghost" data-pick="' + esc(entry.path) + '">' + esc(texts.add) + '</button>';
      if (entry.is_dir === true) {
        actions += '<button type="button" class="ghost" data-browse="' + esc(entry.path) + '">' + esc(texts.browse) + '</button>';
      }
      return '<tr><td><bdi>' + esc(entry.name) + '</bdi></td><td>' + esc(entry.is_dir === true ? texts.directory : texts.file) +
        '</td><td><bdi>' + esc(entry.size_human || '-') + '</bdi></td><td class="actions-cell">' + actions + '</td></tr>';
    }).join('');
  }
  // Only the newest request may fill the table: an older answer that arrives late is dropped.
  async function load(path) {
    var ticket = ++latest;
    only(esc(texts.loading));
    try {
      var response = await fetch('/admin/backups/browse.json?lang=' + lang + '&path=' + encodeURIComponent(path || '/'),
        { credentials: 'same-origin' });
      var data = await response.json();
      if (ticket !== latest) return;
      if (!response.ok || (data && data.error)) { only(esc((data && data.error) || 'Request failed')); return; }
      render(data || {});
    } catch (error) {
      if (ticket === latest) only(esc((error && error.message) || 'Request failed'));
    }
  }
  function append(path) {
    var lines = picked.value.split(/\r?\n/).map(function (line) { return line.trim(); })
      .filter(function (line) { return line.length > 0; });
    if (lines.indexOf(path) < 0) lines.push(path);
    picked.value = lines.join('\n');
    var jobPaths = document.getElementById('backupJobSourcePaths');
    if (jobPaths) jobPaths.value = picked.value;
  }
  window.VantorelBackupBrowserLoad = load;
  window.VantorelBackupBrowserUp = function () {
    var current = input.value || '/';
    if (current === '/') { load('/'); return; }
    var parts = current.replace(/\/+$/, '').split('/').filter(function (part) { return part.length > 0; });
    parts.pop();
    load('/' + parts.join('/'));
  };
  rows.addEventListener('click', function (event) {
    var button = event.target.closest('button');
    if (!button) return;
    if (button.hasAttribute('data-pick')) append(button.getAttribute('data-pick'));
    else if (button.hasAttribute('data-browse')) load(button.getAttribute('data-browse') || '/');
  });
  load(input.value);
)JS";

// Puts a generated start before the fixed script body, which uses lang and texts without declaring
// them. Both must therefore be declared first, in the same function.
std::string picker_script(UiLanguage language) {
    // The literal comes back with its quotes, as the plain concatenations below show, so no quotes
    // may be added around it.
    const auto text = [&](std::string_view persian, std::string_view english) {
        return script_string_literal(localized(language, persian, english));
    };
    // The wrapping function keeps rows, input, texts and the rest out of the page's global names,
    // and it makes the body's early return legal when an element is not found. Only the two
    // VantorelBackupBrowser functions are put on window, since the inline handlers run outside
    // this function.
    std::string out = "<script>\n(function () {\n";
    out += "  var lang = " + script_string_literal(ui_language_code(language)) + ";\n";
    // The six keys are the ones the body reads as texts.loading, texts.empty and so on. A key left
    // out would show the word "undefined" on the page, because esc() turns its argument into a
    // string.
    out += "  var texts = {loading: " + text("در حال بارگذاری...", "Loading...") +
           ", empty: " + text("چیزی در این مسیر پیدا نشد.", "Nothing was found in this path.") +
           ", directory: " + text("پوشه", "Directory") + ", file: " + text("فایل", "File") +
           ", add: " + text("افزودن", "Add") + ", browse: " + text("باز کردن", "Browse") + "};";
    // In the body, each load() takes a number from latest. If /etc takes 1 and /var then takes 2,
    // the answer for /etc finds latest at 2 and is dropped, whether it is a listing or an error.
    // Going up from "/etc/nginx/" splits the path into etc and nginx, drops the last part and
    // loads "/etc"; from "/etc" it loads "/". Clicks are caught on the tbody, which stays in place
    // while its rows are replaced, and the button's data-pick or data-browse attribute holds the
    // path.
    out += kPickerScript;
    // Closes and calls the function opened above. Its body ends with load(input.value), so the
    // first listing is requested as soon as the browser reaches the script.
    return out + "})();\n</script>";
}

}  // namespace

std::string render_backups_section(const AdminPageModel& model, UiLanguage language) {
    // One view serves all the panels, so the maps and the return field are built once for each
    // render. It refers to the model, which the caller keeps alive for the length of this call.
    const BackupsView view = make_view(model, language);
    std::string out = "<section class=\"page-grid page-grid--admin\"><div class=\"card section-card fade-up\">";
    out += render_section_header(view.text("بکاپ", "Backup"),
                                 view.text("از فایل\u200cها و پوشه\u200cهای مهم سرور نسخه\u200cی فشرده بگیرید، زمان\u200cبندی "
                                           "کنید و روی چند مقصد جداگانه بفرستید.",
                                           "Create compressed backups from important server files and folders, "
                                           "schedule them, and push them to multiple destinations."),
                                 "");
    // The picker is placed in the row above the job form, whose hint speaks of the browser above;
    // moving either one makes that text wrong.
    out += "<div class=\"split-columns\">" + picker_panel(view) + targets_panel(view) + "</div>";
    out += "<div class=\"split-columns\">" + job_form_panel(view) + jobs_panel(view) + "</div>";
    out += history_panel(view);
    // The div closes the card and the script follows it, still inside the section. It must come
    // after picker_panel: it looks up its elements as it runs and returns at once if the rows, the
    // path box or the list is not there yet, which would leave the Loading row in place and the
    // Browse and Up buttons without their functions.
    out += "</div>" + picker_script(language) + "</section>";
    return out;
}

}  // namespace castellavor
