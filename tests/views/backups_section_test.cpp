/*
 * Builds an AdminPageModel by hand, renders the backups section to one HTML string and checks that
 * string for exact fragments. Where a table row matters, the row helper cuts it out by a marker
 * text and splits it into cells, so expectations are written per column index. The model joins by
 * id: link entries tie a job to its targets, and records name a job and a target, so the ids
 * chosen in a test decide which labels appear. Stored statuses are the engine's English text, and
 * the tests check how rendering turns them into the page language. The final test reaches the
 * section through the whole admin page.
 */
#include "views/backups_section.hpp"

#include "backups/backup_transfer.hpp"

#include "views/admin_page.hpp"
#include "views/admin_section_bodies.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

// The cells of the table body whose rows carry `marker`, one vector per such row.
std::vector<std::string> row_with(const std::string& html, const std::string& marker) {
    // The first occurrence decides the row, so a marker must not appear earlier in the page than
    // the row that is wanted. Markers are matched against rendered HTML and therefore have to be
    // given in escaped form, such as "site &amp; db".
    const std::size_t at = html.find(marker);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves by hand with an empty vector.
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos) return {};
    // Searching backwards from the marker gives the opening of the row around it, and searching
    // forwards gives that row's end. The substring stops before the closing tag.
    const std::size_t start = html.rfind("<tr>", at);
    const std::size_t end = html.find("</tr>", at);
    const std::string row = html.substr(start, end - start);
    std::vector<std::string> cells;
    // The lazy group ends each cell at its first closing tag; a greedy one would swallow the whole
    // row as one cell. The dot does not match a line break in this grammar, so a cell's content
    // has to stay on one line.
    const std::regex cell("<td[^>]*>(.*?)</td>");
    for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator(); ++it)
        cells.push_back((*it)[1]);
    return cells;
}

// Fills only what the caller names. The enabled flag, the last status and the update time keep
// their defaults, which the row tests rely on for "No" and "-". Most parameters are strings, so a
// swapped pair still compiles: the order is label, protocol, endpoint, port, path, bucket.
BackupTarget target(std::int64_t id, std::string label, std::string protocol, std::string endpoint,
                    std::uint16_t port, std::string remote_path, std::string bucket = "") {
    BackupTarget row;
    row.id = id;
    row.label = std::move(label);
    row.protocol = std::move(protocol);
    row.endpoint = std::move(endpoint);
    row.port = port;
    row.remote_path = std::move(remote_path);
    row.s3_bucket = std::move(bucket);
    return row;
}

TEST(BackupsSection, AnEmptyModelShowsTheThreeEmptyTablesAndNoChips) {
    // With a default model each of the three tables falls back to a single cell. Its colspan has
    // to equal the table's column count (7 for targets, 8 for jobs, 6 for records), so adding a
    // column means changing it here as well.
    const std::string html = render_backups_section(AdminPageModel{}, UiLanguage::English);
    EXPECT_TRUE(contains(html, "<td colspan=\"7\" class=\"empty-cell\">No backup target has been created yet.</td>"));
    EXPECT_TRUE(contains(html, "<td colspan=\"8\" class=\"empty-cell\">No backup job has been created yet.</td>"));
    EXPECT_TRUE(contains(html, "<td colspan=\"6\" class=\"empty-cell\">No backup execution has been recorded yet.</td>"));
    EXPECT_TRUE(contains(html, "<div class=\"chip-cloud\"><div class=\"field-hint\">Create at least one backup target "
                               "first.</div></div>"));
    // The target checkboxes are drawn one per target, so without targets the field is absent and
    // the hint checked above stands in its place.
    EXPECT_FALSE(contains(html, "name=\"target_ids\""));
    // The source paths' hint says what an archive holds of them.
    EXPECT_TRUE(contains(html, "</textarea><div class=\"field-hint\">If you use the browser above, copy or append the "
                               "source paths from there. A chosen path is always archived, whatever its folders are "
                               "called; Include Hidden decides only about hidden entries inside it. A chosen symbolic "
                               "link is archived as what it points to, in every format; links inside a chosen folder "
                               "stay links.</div>"));
    // This is the table body as served, before any script has run; the id is what the final test
    // also looks for.
    EXPECT_TRUE(contains(html, "<tbody id=\"backupBrowserRows\"><tr><td colspan=\"4\" class=\"empty-cell\">Loading..."
                               "</td></tr></tbody>"));
    EXPECT_TRUE(contains(html, "<input type=\"text\" id=\"backupBrowserPath\" value=\"/\" dir=\"ltr\" aria-label=\"Folder path\">"));
    // These checks only look for the script's text in the page; nothing executes it. Renaming one
    // of the window functions has to be matched here.
    EXPECT_TRUE(contains(html, "window.VantorelBackupBrowserLoad = load;"));
    EXPECT_TRUE(contains(html, "window.VantorelBackupBrowserUp = function"));
    EXPECT_TRUE(contains(html, "var lang = \"en\";"));
    EXPECT_TRUE(contains(html, "load(input.value);"));
    EXPECT_TRUE(html.starts_with("<section class=\"page-grid page-grid--admin\"><div class=\"card section-card fade-up\">"));
}

TEST(BackupsSection, FormsCarryTheFieldsTheHandlersRead) {
    AdminPageModel model;
    // One target and no jobs fix the counts below. The target's row brings the third return_to
    // field through its delete form, and its id 4 becomes the value of the chip's checkbox. A job
    // in the model would add forms of its own and change the count.
    model.backup_targets = {target(4, "ftp box", "ftp", "h", 21, "/")};
    const std::string html = render_backups_section(model, UiLanguage::Persian);
    // The loop variable is a std::string rather than a pointer to characters, because the
    // concatenation below needs a string object on one side.
    for (const std::string action : {"/admin/backups/target/save", "/admin/backups/job/save"})
        EXPECT_TRUE(contains(html, "action=\"" + action + "\" class=\"stack-form\"")) << action;
    for (const std::string name : {"label", "protocol", "endpoint", "port", "username", "password", "remote_path",
                                   "enabled", "s3_bucket", "s3_region", "s3_endpoint", "s3_access_key",
                                   "s3_secret_key", "compression_format", "schedule_kind", "schedule_value",
                                   "retention_count", "include_hidden", "source_paths"})
        EXPECT_TRUE(contains(html, "name=\"" + name + "\"")) << name;
    EXPECT_EQ(count_of(html, "name=\"return_to\" value=\"/admin/backups?lang=fa\""), 3u);  // two save forms, one delete form
    EXPECT_TRUE(contains(html, "<label class=\"choice-chip\"><input type=\"checkbox\" name=\"target_ids\" value=\"4\">"));
    EXPECT_TRUE(contains(html, "type=\"password\" name=\"password\""));
    EXPECT_TRUE(contains(html, "type=\"password\" name=\"s3_secret_key\""));
    // The order matters: no option here is marked as selected, so a browser starts on the first
    // one of such a list.
    EXPECT_TRUE(contains(html, "<option value=\"tar.gz\">tar.gz</option><option value=\"tar.xz\">tar.xz</option>"));
    // The job's enabled select offers yes first; include-hidden offers no first.
    EXPECT_TRUE(contains(html, "name=\"include_hidden\"><option value=\"0\">خیر</option><option value=\"1\">بله</option>"));
    EXPECT_TRUE(contains(html, "name=\"enabled\"><option value=\"1\">بله</option><option value=\"0\">خیر</option>"));
    // The character reference is a line break inside the attribute, so the example shows one path
    // per line, the way the text area is filled in.
    EXPECT_TRUE(contains(html, "placeholder=\"/etc/nginx&#10;/var/www\""));
    EXPECT_TRUE(contains(html, "id=\"backupJobSourcePaths\" name=\"source_paths\" rows=\"7\""));
    EXPECT_TRUE(contains(html, "مسیرهای انتخاب\u200cشده"));
    EXPECT_TRUE(contains(html, "var lang = \"fa\";"));
    EXPECT_TRUE(contains(html, "\"چیزی در این مسیر پیدا نشد.\""));
}

TEST(BackupsSection, RowsJoinJobsTargetsAndRecords) {
    AdminPageModel model;
    BackupTarget s3 = target(2, "<b>s3</b>", "s3", "", 0, "/node", "bk");
    s3.enabled = true;
    s3.last_status = "uploaded";
    s3.updated_at_unix = 1700000000;
    // Target 2 stands before target 1 here, the reverse of the link order below, so the job's
    // target list can show which of the two orders it follows. With port 0 the second address is
    // written without a port, as h/x.
    model.backup_targets = {s3, target(1, "ftp", "ftp", "h", 0, "/x")};
    BackupJob linked;
    linked.id = 7;
    linked.label = "site & db";
    linked.source_paths = {"/etc/<nginx>", "/var/www"};
    linked.compression_format = "zip";
    linked.schedule_kind = "hour";
    linked.schedule_value = 6;
    linked.retention_count = 3;
    linked.last_status = "backup uploaded to 2 target(s)";
    BackupJob orphan;
    orphan.id = 8;
    orphan.label = "orphan";
    model.backup_jobs = {linked, orphan};
    // In each entry the second number is the job and the third the target. Job 7 links to 1, 99
    // and 2, and no target has id 99; job 8 links to 99 alone, which leaves its target cell with
    // nothing to show.
    model.backup_job_targets = {{1, 7, 1, 0}, {2, 7, 99, 0}, {3, 7, 2, 0}, {4, 8, 99, 0}};
    // The first record points at job 7 and target 2, so both labels can be looked up. The second
    // names job 70 and target 20, which do not exist, and has time 0, so its row must still appear
    // with "-" in those three cells.
    model.backup_records = {{1, 7, 2, "site-1.zip", 13002342, "uploaded", "s3://bk/node/site-1.zip", 1700000100},
                            {2, 70, 20, "old.zip", 512, "uploaded", "", 0}};
    const std::string html = render_backups_section(model, UiLanguage::English);

    // The last expected cell is taken from the page itself, so this compares the first six cells
    // and the number of cells. The form in the seventh is checked on its own below.
    EXPECT_EQ(row_with(html, "s3://bk/node"),
              (std::vector<std::string>{"<bdi>&lt;b&gt;s3&lt;/b&gt;</bdi>", "S3", "<bdi class=\"address\">s3://bk/node</bdi>", "Yes",
                                        "<bdi class=\"node-text\">uploaded</bdi>", "<time datetime=\"2023-11-14T22:13:20Z\" dir=\"ltr\"><span>2023-11-14</span> <span>22:13 UTC</span></time>", row_with(html, "s3://bk/node")[6]}));
    EXPECT_TRUE(contains(row_with(html, "s3://bk/node")[6], "name=\"target_id\" value=\"2\""));
    // Neither the enabled flag nor the update time was set for this target: the defaults read as
    // "No" and as "-" instead of a date in 1970.
    EXPECT_EQ(row_with(html, "<bdi class=\"address\">h/x</bdi>")[3], "No");
    EXPECT_EQ(row_with(html, "<bdi class=\"address\">h/x</bdi>")[5], "-");

    const auto job = row_with(html, "site &amp; db");
    // ASSERT stops the test here if the row is missing or has another shape, before the cells are
    // indexed.
    ASSERT_EQ(job.size(), 8u);
    // Each path is escaped and isolated on its own and the break sits between them. Escaping the
    // joined text instead would turn the break into visible characters.
    EXPECT_EQ(job[1], "<bdi>/etc/&lt;nginx&gt;</bdi><br><bdi>/var/www</bdi>");
    EXPECT_EQ(job[2], "zip");
    EXPECT_EQ(job[3], "hour / 6");
    // A Persian page names the unit in Persian; any other kind counts as days.
    EXPECT_EQ(row_with(render_backups_section(model, UiLanguage::Persian), "site &amp; db")[3], "ساعت / 6");
    // Only renders made after this change see it; the html string and the job row were taken
    // earlier and still hold "hour". The kind is put back afterwards.
    model.backup_jobs[0].schedule_kind = "daily";
    EXPECT_EQ(row_with(render_backups_section(model, UiLanguage::Persian), "site &amp; db")[3], "روز / 6");
    model.backup_jobs[0].schedule_kind = "hour";
    EXPECT_EQ(job[4], "3");
    EXPECT_EQ(job[5], "<bdi>ftp</bdi>, <bdi>&lt;b&gt;s3&lt;/b&gt;</bdi>");  // link order; the missing target skipped
    EXPECT_TRUE(contains(job[7], "action=\"/admin/backups/job/run\""));
    // Compares positions inside the cell: the run form has to come before the delete form.
    EXPECT_LT(job[7].find("/admin/backups/job/run"), job[7].find("/admin/backups/job/delete"));
    EXPECT_TRUE(contains(job[7], "Run Now"));
    const auto lone = row_with(html, "<bdi>orphan</bdi>");
    // This job was given no source paths, and its only link leads to a missing target, so both
    // cells fall back to the dash.
    EXPECT_EQ(lone[1], "-");
    EXPECT_EQ(lone[5], "-");

    // 13002342 bytes divided by 1048576 is just under 12.4, shown as 12.4 MB. The time lies 100
    // seconds after the target's 22:13:20, hence 22:15:00.
    EXPECT_EQ(row_with(html, "site-1.zip"),
              (std::vector<std::string>{"<bdi>site &amp; db</bdi>", "<bdi>&lt;b&gt;s3&lt;/b&gt;</bdi>",
                                        "<bdi>site-1.zip</bdi>", "<bdi>12.4 MB</bdi>", "<bdi class=\"node-text\">uploaded</bdi>",
                                        "<time datetime=\"2023-11-14T22:15:00Z\" dir=\"ltr\"><span>2023-11-14</span> <span>22:15 UTC</span></time>"}));
    // Sizes below one kilobyte keep the byte unit but still get one decimal, so 512 reads 512.0 B.
    EXPECT_EQ(row_with(html, "old.zip"),
              (std::vector<std::string>{"-", "-", "<bdi>old.zip</bdi>", "<bdi>512.0 B</bdi>",
                                        "<bdi class=\"node-text\">uploaded</bdi>", "-"}));
    // Searches the whole page, not one row, because the label is also printed in the job's target
    // list and in the record row.
    EXPECT_FALSE(contains(html, "<b>s3</b>"));
    EXPECT_FALSE(contains(html, "<nginx>"));
}

// A run cut by a stop is told in the page's language; a report of what it left on a target keeps
// its details as the engine wrote them.
TEST(BackupsSection, AnInterruptedRunShowsInThePagesLanguage) {
    const std::string interrupted(kBackupRunInterruptedMessage);
    // Three parts make up this status: the interruption message, the leftovers phrase and free
    // details. The first two are translated, with a break between them; the details stay as
    // written, and their angle brackets must come out escaped.
    const std::string report = interrupted + std::string(kBackupLeftoversNotRemoved) + "cut-1.tar.gz on <ftp>: denied";
    // The cell member holds the complete expected HTML of the status cell, since the comparison is
    // for equality.
    struct Case {
        UiLanguage language;
        std::string status, cell;
    };
    // The plain interruption appears without a node-text wrapper because it is the page's own
    // wording. In the last case "ftp: " stands before the message, so nothing is recognised and
    // the whole status stays one isolated text.
    const std::vector<Case> cases = {
        {UiLanguage::English, interrupted, "Interrupted: the service stopped before this run ended."},
        {UiLanguage::Persian, interrupted, "قطع شد: سرویس پیش از پایان این اجرا متوقف شد."},
        {UiLanguage::English, report,
         "Interrupted: the service stopped before this run ended.<br>What the cut upload left on the target could not "
         "be removed: <bdi class=\"node-text\">cut-1.tar.gz on &lt;ftp&gt;: denied</bdi>"},
        {UiLanguage::Persian, report,
         "قطع شد: سرویس پیش از پایان این اجرا متوقف شد.<br>آنچه آپلود نیمه\u200cکاره روی مقصد گذاشت پاک نشد: "
         "<bdi class=\"node-text\">cut-1.tar.gz on &lt;ftp&gt;: denied</bdi>"},
        // Only the engine's own words at the start mean an interruption.
        {UiLanguage::English, "ftp: " + interrupted, "<bdi class=\"node-text\">ftp: " + interrupted + "</bdi>"},
    };
    for (const Case& c : cases) {
        AdminPageModel model;
        BackupJob job;
        job.id = 3;
        job.label = "nightly";
        job.last_status = c.status;
        model.backup_jobs = {job};
        const auto row = row_with(render_backups_section(model, c.language), "<bdi>nightly</bdi>");
        ASSERT_EQ(row.size(), 8u);
        EXPECT_EQ(row[6], c.cell);
    }
}

// The node's own sentences for a refused rename or delete read in the page's language on the
// target's row, the job's row and in a report of what a cut upload left; the names before them and
// a program's words beside them stay as they are, isolated.
TEST(BackupsSection, TheNodesOwnSentencesShowInThePagesLanguage) {
    // Each pair holds the sentence as it is stored in a status and the Persian wording the page
    // has to show for it.
    const std::vector<std::pair<std::string, std::string>> sentences = {
        {std::string(kBackupRenameRefused),
         "سرور کل آرشیو را گرفت اما نگذاشت نام خودش را بگیرد: این حساب در آنجا اجازه\u200cی تغییر نام فایل\u200cها را "
         "ندارد؛ به آن اجازه\u200cی تغییر نام فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این "
         "اجازه را دارد"},
        {std::string(kBackupDeleteRefused),
         "سرور اجازه\u200cی حذف یک نسخه را نداد: این حساب در آنجا اجازه\u200cی حذف فایل\u200cها را ندارد؛ به آن اجازه\u200cی "
         "حذف فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از حسابی استفاده کنید که این اجازه را دارد"},
    };
    for (const auto& [english, persian] : sentences)
        for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
            const bool in_persian = language == UiLanguage::Persian;
            const std::string shown = in_persian ? persian : english;
            // U+2068 and U+2069 open and close a directional isolate. They keep a Latin name from
            // reordering the right-to-left sentence around it; the English page adds none.
            const auto named = [&](const std::string& name) { return in_persian ? "\u2068" + name + "\u2069" : name; };
            // Curl's own words remain in English on both pages; only the lead-in before them is
            // translated.
            const std::string curl_said =
                in_persian ? "پیام curl: \u2068(7) Failed\u2069" : std::string("curl: (7) Failed");
            AdminPageModel model;
            BackupTarget ftp = target(4, "offsite", "ftp", "ftp.example.org", 21, "/copies");
            // The stored status is English whichever language is being tested, so any translation
            // has to happen while rendering.
            ftp.last_status = english;
            model.backup_targets = {ftp};
            BackupJob job;
            job.id = 3;
            job.label = "nightly";
            // A job's status joins one "name: message" part per target with " | ". Here one part
            // is a known sentence and the other a program's message, so each has to be handled
            // separately.
            job.last_status = "offsite: " + english + " | s3: curl: (7) Failed";
            // Starts as a copy of the first job; id, label and status are all replaced, so the two
            // rows can be told apart.
            BackupJob cut = job;
            cut.id = 5;
            cut.label = "weekly";
            cut.last_status = std::string(kBackupRunInterruptedMessage) + std::string(kBackupLeftoversNotRemoved) +
                              "w-1.zip on offsite: " + english;
            model.backup_jobs = {job, cut};
            const std::string html = render_backups_section(model, language);
            EXPECT_EQ(row_with(html, "<bdi>offsite</bdi>").at(4), "<bdi class=\"node-text\">" + shown + "</bdi>");
            EXPECT_EQ(row_with(html, "<bdi>nightly</bdi>").at(6),
                      "<bdi class=\"node-text\">" + named("offsite") + ": " + shown + " | " + named("s3") + ": " + curl_said +
                          "</bdi>");
            // A containment check is enough, because the cell begins with the interruption text
            // that the previous test compares in full.
            EXPECT_TRUE(contains(row_with(html, "<bdi>weekly</bdi>").at(6),
                                 "<bdi class=\"node-text\">" + named("w-1.zip on offsite") + ": " + shown + "</bdi>"));
            // On the Persian page the English sentence must not survive in any of the three
            // places; on the English page it has to be there.
            EXPECT_EQ(contains(html, english), language == UiLanguage::English);
        }
}

// Goes through render_admin_page, so it fails if that page stops drawing this section for
// AdminSection::Backups, even while the tests that call the section directly still pass. The
// heading is accepted with its ampersand escaped or plain.
TEST(BackupsSection, TheAdminPageDrawsItForTheBackupsSection) {
    AdminPageModel model;
    const std::string page = render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Backups);
    EXPECT_TRUE(contains(page, "File &amp; Folder Picker") || contains(page, "File & Folder Picker"));
    EXPECT_TRUE(contains(page, "id=\"backupBrowserRows\""));
}

}  // namespace
}  // namespace castellavor
