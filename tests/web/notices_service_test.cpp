// Every form handler's answers through the real service, as the operator reads them: the kind of
// box (success, partial-outcome warning or failure) and its text, on an English and on a Persian
// page. The network controls act on the node's own namespace; backups go to a stand-in `aws`.

#include "web/panel_forms_service.hpp"

#include "backups/backup_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace castellavor::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a page shows as its notice: the box's kind and its text, markup taken out.
struct ShownNotice {
    std::string kind;  // "success", "warn" or "error"; empty without a notice
    std::string text;
    bool operator==(const ShownNotice&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShownNotice& notice) {
    return out << "[" << notice.kind << "] " << notice.text;
}

std::string plain_text(std::string markup) {
    markup = std::regex_replace(markup, std::regex("</?bdi>"), "");
    for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (std::size_t at = markup.find(entity); at != std::string::npos; at = markup.find(entity, at + 1))
            markup.replace(at, entity.size(), character);
    return markup;
}

ShownNotice notice_of(const std::string& page) {
    static const std::regex box(R"re(<div class="alert alert--(success|warn|error)" role="(?:status|alert)"(?: tabindex="-1" autofocus)?>(.*?)</div>)re");
    std::smatch found;
    if (!std::regex_search(page, found, box)) return {};
    return {found[1], plain_text(found[2])};
}

struct NoticeCase {
    std::string action;
    Fields fields;
    std::string kind;
    std::string english;
    std::string persian;
};

class NoticesService : public PanelFormsService {
protected:
    void SetUp() override {
        const nlohmann::json summary = node.init();
        username = summary["username"];
        password = summary["password"];
        write_text_file(sources.file("site.conf"), "listen 80;\n");
        // Job 1 goes to a working target and a disabled one; job 2 to the working one alone. A
        // speed limit stored before saves were checked is left out of every apply.
        node.sql("INSERT INTO backup_targets (id, label, protocol, endpoint, port, username, password, remote_path, "
                 "s3_bucket, s3_region, enabled, created_at_unix, updated_at_unix) VALUES "
                 "(1, 'bucket', 's3', '', 0, '', '', 'node', 'bk', 'eu-test-1', 1, 1, 1), "
                 "(2, 'off', 'ftp', '127.0.0.1', 21, 'u', 'p', '/', '', '', 0, 1, 1);"
                 "INSERT INTO backup_jobs (id, label, source_paths_json, compression_format, schedule_kind, "
                 "schedule_value, retention_count, enabled, next_run_at_unix, created_at_unix, updated_at_unix) VALUES "
                 "(1, 'both', " + sql_quote(nlohmann::json::array({sources.path()}).dump()) +
                 ", 'tar.gz', 'day', 1, 2, 1, 4000000000, 1, 1), (2, 'one', " +
                 sql_quote(nlohmann::json::array({sources.path()}).dump()) +
                 ", 'tar.gz', 'day', 1, 2, 1, 4000000000, 1, 1);"
                 "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1), (1, 2, 1), (2, 1, 1);"
                 "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, "
                 "last_status, created_at_unix, updated_at_unix) VALUES ('lo', 'tcp', 9, 5, 'furlongs', 1, 0, 'pending', 1, 1);");
        node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}, {"PATH", std::getenv("PATH")}});
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    // The notice the page the post leads to shows, in English and in Persian.
    std::pair<ShownNotice, ShownNotice> notices_after(const std::string& action, const Fields& fields) {
        const PostAnswer answer = post(action, fields, session);
        EXPECT_EQ(answer.status, 302) << action << " " << answer.body;
        const std::string target = answer.location.substr(node.base_url().size());
        return {notice_of(get(target + "&lang=en", session).second), notice_of(get(target + "&lang=fa", session).second)};
    }

    AwsStandIn aws;
    TempDir sources;
    std::string session;
};

TEST_F(NoticesService, EveryHandlerAnswersWithANoticeOfItsKindInBothLanguages) {
    // The page the answers lead to: any section shows the notice, and this one is read quickest.
    const std::string panel = "/admin/notifications?lang=en";
    const std::vector<NoticeCase> cases = {
        {"/admin/login", {{"username", username}, {"password", password}}, "success", "Login successful.",
         "ورود با موفقیت انجام شد."},
        // Monitors and folders.
        {"/admin/checks/save", {{"label", "Tcp"}, {"kind", "tcp"}, {"simple_target", "127.0.0.1"}, {"port", "9"}},
         "success", "Monitor saved.", "مانیتور ذخیره شد."},
        {"/admin/checks/delete", {{"check_id", "nothing-here"}}, "success", "Monitor deleted.", "مانیتور حذف شد."},
        {"/admin/folders/save", {{"folder_name", " "}}, "error", "Folder name is missing.", "نام پوشه خالی است."},
        {"/admin/folders/save", {{"folder_name", "Edge"}}, "success", "Folder saved.", "پوشه ذخیره شد."},
        {"/admin/folders/assign", {}, "success", "Folder assignments saved.", "پوشه\u200cبندی مانیتورها ذخیره شد."},
        {"/admin/folders/delete", {{"folder_name", "Edge"}}, "success", "Folder deleted.", "پوشه حذف شد."},
        {"/admin/folders/delete", {{"folder_name", "Edge"}, {"row_key", "5e1f"}}, "error",
         "The folder you meant to delete no longer exists: it was deleted or renamed since this page was opened (a "
         "folder of that name now is another one). Nothing was deleted.",
         "پوشه\u200cای که می\u200cخواستید حذف کنید دیگر وجود ندارد: پس از باز شدن این صفحه حذف یا تغییرنام داده شده "
         "است (پوشه\u200cی هم\u200cنام کنونی پوشه\u200cی دیگری است). چیزی حذف نشد."},
        // Backups: a run that reached one of its two targets is a warning that names the other.
        {"/admin/backups/target/save", {{"label", ""}, {"protocol", "ftp"}}, "error",
         "Enter a \u201cLabel\u201d for the backup target. Nothing was saved.",
         "برای مقصد بکاپ \u00abعنوان\u00bb وارد کنید. چیزی ذخیره نشد."},
        {"/admin/backups/target/save", {{"label", "spare"}, {"protocol", "s3"}, {"s3_bucket", "spare"}}, "success",
         "Backup target saved.", "مقصد بکاپ ذخیره شد."},
        {"/admin/backups/job/save", {{"label", "j"}, {"source_paths", "/srv"}}, "error",
         "Choose at least one target under \u201cTargets For This Job\u201d. Nothing was saved.",
         "دست\u200cکم یک مقصد در \u00abمقصدهای این وظیفه\u00bb انتخاب کنید. چیزی ذخیره نشد."},
        {"/admin/backups/job/save",
         {{"label", "extra"}, {"source_paths", "/srv"}, {"target_ids", "1"}, {"compression_format", "zip"},
          {"schedule_kind", "day"}},
         "success", "Backup job saved.", "وظیفه\u200cی بکاپ ذخیره شد."},
        {"/admin/backups/job/save",
         {{"label", "extra"}, {"source_paths", "/srv"}, {"target_ids", "999"}, {"compression_format", "zip"},
          {"schedule_kind", "day"}},
         "error",
         "A backup target chosen for this job no longer exists: it was deleted since this page was opened. Nothing "
         "was saved.",
         "یکی از مقصدهای بکاپی که برای این وظیفه انتخاب شده دیگر وجود ندارد: پس از باز شدن این صفحه حذف شده است. "
         "چیزی ذخیره نشد."},
        {"/admin/backups/job/run", {{"job_id", "1"}}, "warn",
         "The backup reached only some of its targets. Failed: off: disabled",
         // The target's name stays as it is; the node's word for its outcome reads in Persian.
         "بکاپ فقط به برخی از مقصدهایش رسید. ناموفق: \u2068off\u2069: غیرفعال"},
        {"/admin/backups/job/run", {{"job_id", "2"}}, "success", "Backup uploaded to every target.",
         "بکاپ در همه\u200cی مقصدها بارگذاری شد."},
        {"/admin/backups/job/run", {{"job_id", "999"}}, "error", "That backup job no longer exists.",
         "این وظیفه\u200cی بکاپ دیگر وجود ندارد."},
        {"/admin/backups/job/delete", {{"job_id", "3"}}, "success", "Backup job deleted.", "وظیفه\u200cی بکاپ حذف شد."},
        {"/admin/backups/target/delete", {{"target_id", "3"}}, "success", "Backup target deleted.",
         "مقصد بکاپ حذف شد."},
        // Settings and access, with the drawn values a page sends.
        {"/admin/settings", {{"public_title", "Ours"}}, "success", "Settings saved.", "تنظیمات ذخیره شد."},
        {"/admin/settings", {{"contact_email", "support"}}, "error",
         "\u201cContact Email\u201d needs an address such as name@example.com. Nothing was saved.",
         "\u00abایمیل تماس\u00bb باید نشانی\u200cای مانند name@example.com باشد. چیزی ذخیره نشد."},
        {"/admin/settings", {{"primary_color", "zzz"}, {"background_color", "#06110a"}}, "error",
         "\u201cPrimary Color\u201d must be # and six hexadecimal digits, such as #22c55e. Nothing was saved.",
         "\u00abرنگ اصلی\u00bb باید # و شش رقم هگزادسیمال باشد، مانند #22c55e. چیزی ذخیره نشد."},
        {"/admin/settings", {{"telegram_admin_chat_id", "111\n222 333"}}, "error",
         "\u201cTelegram Admin Numeric IDs\u201d holds \u201c222 333\u201d, which is not a numeric ID: write one number "
         "per line (a group's ID starts with -). Nothing was saved.",
         "\u00abآیدی عددی ادمین\u200cهای تلگرام\u00bb شامل \u00ab222 333\u00bb است که آیدی عددی نیست: در هر خط یک عدد "
         "بنویسید (آیدی گروه با - شروع می\u200cشود). چیزی ذخیره نشد."},
        // The title was saved as "Ours" above, after this page was drawn with "Before".
        {"/admin/settings", {{"drawn_values", "public_title=Before"}, {"public_title", "Mine"}}, "warn",
         "Saved, except \u201cPublic Title\u201d: it was changed elsewhere after this page was opened, and that change "
         "was kept.",
         "ذخیره شد، به\u200cجز \u00abعنوان عمومی\u00bb: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر "
         "نگه داشته شد."},
        {"/admin/access", {{"admin_username", " "}}, "error", "\u201cUsername\u201d must not be empty. Nothing was changed.",
         "\u00abنام کاربری\u00bb نباید خالی باشد. چیزی تغییر نکرد."},
        {"/admin/access", {{"admin_username", username}}, "success", "Access settings saved.",
         "تنظیمات دسترسی ذخیره شد."},
        {"/admin/access",
         {{"drawn_values", "admin_username=" + username + "&listen_port=1"}, {"admin_username", username},
          {"listen_port", "2"}},
         "warn",
         "Saved, except \u201cPanel Port\u201d: it was changed elsewhere after this page was opened, and that change "
         "was kept.",
         "ذخیره شد، به\u200cجز \u00abپورت پنل\u00bb: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر نگه "
         "داشته شد."},
        {"/admin/self-update", {}, "success",
         "Update started. The panel may go offline briefly while the service restarts.",
         "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود."},
        // Sockets and Telegram.
        {"/admin/socket-control", {{"pid", "4194303"}}, "error", "Choose an action: stop, start or restart.",
         "یک عملیات انتخاب کنید: \u00abتوقف\u00bb، \u00abشروع\u00bb یا \u00abری\u200cاستارت\u00bb."},
        {"/admin/socket-control", {{"action", "stop"}, {"pid", "4194303"}}, "error",
         "That process or service is no longer in the list: reload the page and try again.",
         "این پردازش یا سرویس دیگر در فهرست نیست: صفحه را دوباره باز کنید و دوباره تلاش کنید."},
        {"/admin/notifications/test", {}, "error", "Save a \u201cTelegram Bot Token\u201d first.",
         "اول \u00abتوکن ربات تلگرام\u00bb را ذخیره کنید."},
        {"/admin/notifications/test-bot", {}, "error", "Save a \u201cTelegram Bot Token\u201d first.",
         "اول \u00abتوکن ربات تلگرام\u00bb را ذخیره کنید."},
        {"/admin/notifications/test-socks", {}, "error", "Save a \u201cTelegram Bot Token\u201d first.",
         "اول \u00abتوکن ربات تلگرام\u00bb را ذخیره کنید."},
        // Network controls, applied in the node's namespace.
        {"/admin/traffic-watchers/save",
         {{"label", "web"}, {"family", "ipv4"}, {"direction", "input"}, {"protocol", "tcp"}, {"target_port", "0"}},
         "error", "\u201cPort\u201d must be a number from 1 to 65535. Nothing was saved.",
         "\u00abپورت\u00bb باید عددی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد."},
        {"/admin/traffic-watchers/save",
         {{"label", "web"}, {"family", "ipv4"}, {"direction", "input"}, {"protocol", "tcp"}, {"target_port", "443"}},
         "success", "Traffic watcher saved.", "ردیاب ترافیک ذخیره شد."},
        {"/admin/traffic-watchers/delete", {{"watcher_id", "1"}}, "success", "Traffic watcher deleted.",
         "ردیاب ترافیک حذف شد."},
        {"/admin/traffic-watchers/delete", {{"watcher_id", "1"}}, "error",
         "What you meant to delete no longer exists: it was deleted since this page was opened. Nothing was deleted.",
         "آنچه می\u200cخواستید حذف کنید دیگر وجود ندارد: پس از باز شدن این صفحه حذف شده است. چیزی حذف نشد."},
        {"/admin/speed-limits/save",
         {{"interface_name", "lo"}, {"protocol", "tcp"}, {"port", "8443"}, {"rate_value", "5"}, {"rate_unit", "parsecs"}},
         "error", "\u201cRate Unit\u201d must be Kbps, Mbps or Gbps. Nothing was saved.",
         "\u00abواحد نرخ\u00bb باید Kbps، Mbps یا Gbps باشد. چیزی ذخیره نشد."},
        {"/admin/speed-limits/save",
         {{"interface_name", "lo"}, {"protocol", "tcp"}, {"port", "8443"}, {"rate_value", "5"}, {"rate_unit", "mbps"}},
         "success", "Speed limit rule saved.", "قانون محدودیت سرعت ذخیره شد."},
        {"/admin/controls/apply-speed-limits", {}, "warn",
         "Speed limit rules applied, except those that show an error in their row.",
         "قوانین محدودیت سرعت اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
        {"/admin/speed-limits/delete", {{"rule_id", "1"}}, "success", "Speed limit rule deleted.",
         "قانون محدودیت سرعت حذف شد."},
        {"/admin/controls/apply-speed-limits", {}, "success", "Speed limit rules applied.",
         "قوانین محدودیت سرعت اعمال شدند."},
        {"/admin/controls/tcp-limit", {{"enabled", "1"}, {"target_port", "22"}, {"limit_per_ip", "abc"}}, "error",
         "\u201cPer-IP Connection Limit\u201d must be a whole number from 1 to 4294967295. Nothing was applied.",
         "\u00abحداکثر اتصال هر IP\u00bb باید عددی صحیح از ۱ تا ۴۲۹۴۹۶۷۲۹۵ باشد. چیزی اعمال نشد."},
        {"/admin/controls/tcp-limit", {{"enabled", "1"}, {"target_port", "22"}, {"limit_per_ip", "5"}}, "success",
         "TCP connection limit applied.", "محدودیت اتصال TCP اعمال شد."},
        {"/admin/controls/tcp-limit", {{"enabled", "0"}}, "success", "TCP connection limit turned off.",
         "محدودیت اتصال TCP خاموش شد."},
        {"/admin/forward-rules/save",
         {{"label", "web"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", "8080"},
          {"target_host", "backend.example"}, {"target_port", "80"}},
         "error", "\u201cTarget IP\u201d must be an IP address, not a host name. Nothing was saved.",
         "\u00abIP مقصد\u00bb باید آدرس IP باشد، نه نام هاست. چیزی ذخیره نشد."},
        {"/admin/forward-rules/save",
         {{"label", "web"}, {"protocol", "tcp"}, {"family", "ipv4"}, {"listen_port", "8080"},
          {"target_host", "10.0.0.5"}, {"target_port", "80"}},
         "success", "Forwarding rule saved.", "قانون فوروارد ذخیره شد."},
        {"/admin/controls/apply-forward-rules", {}, "success", "Forwarding rules applied.", "قوانین فوروارد اعمال شدند."},
        {"/admin/forward-rules/delete", {{"rule_id", "1"}}, "success", "Forwarding rule deleted.",
         "قانون فوروارد حذف شد."},
        {"/admin/source-ip/save", {{"source_ip_label", ""}}, "error", "Enter a \u201cLabel\u201d for the rule. Nothing was saved.",
         "برای قانون \u00abعنوان\u00bb وارد کنید. چیزی ذخیره نشد."},
        {"/admin/source-ip/save",
         {{"source_ip_label", "peer"}, {"source_ip_family", "ipv4"}, {"source_ip_protocol", "all"},
          {"source_ip_destination_ip", "198.51.100.1"}, {"source_ip_source_ip", "256.1.1.1"}},
         "error", "\u201cSource IP\u201d must be one IP address. Nothing was saved.",
         "\u00abIP مبدأ\u00bb باید یک آدرس IP باشد. چیزی ذخیره نشد."},
        {"/admin/source-ip/delete", {}, "error", "Source IP rule id is missing.", "شناسه\u200cی قانون IP مبدأ یافت نشد."},
    };
    for (NoticeCase c : cases) {
        SCOPED_TRACE(c.action + " " + c.english);
        c.fields.emplace_back("return_to", c.action == "/admin/login" ? "/admin/?lang=en" : panel);
        const auto [english, persian] = notices_after(c.action, c.fields);
        EXPECT_EQ(english, (ShownNotice{c.kind, c.english}));
        EXPECT_EQ(persian, (ShownNotice{c.kind, c.persian}));
    }
    // The run that reached only one target wrote a row that says so.
    EXPECT_EQ(node.rows("SELECT outcome FROM backup_runs WHERE job_id = 1;")[0]["outcome"], "partial");
}

}  // namespace
}  // namespace castellavor::testing
