/*
 * Carries the outcome of an admin request across a redirect as a short code, and turns that code
 * into a notice in English or Persian on the page that follows. Both directions read one constant
 * table. On the way out, redirect_with_flash lets flash_code_for replace a known sentence by its
 * code and appends the result to the target as the "flash" query parameter. On the way in,
 * admin_notice_for_flash tries an exact code, then a code with an argument, and shows any other
 * text as a failure. The table is constant, so no call depends on an earlier one having changed
 * anything.
 */
#include "handlers/flash_notices.hpp"

#include "storage/sql_runner.hpp"
#include "util/text.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"
#include "views/texts.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace castellavor {
namespace {

using enum NoticeKind;

// A row holds the code, the kind, the English text, the Persian text, then optionally the wording
// that is translated into the code and the way the argument is shown. A code that ends in ':' is
// followed by its argument; any other code must match as a whole. Arguments fill "{}" marks by
// position, so both languages of a row need the same number of marks, in the same order of
// meaning. Lookups run from the top, so of two rows that fit, the upper one wins.
constexpr auto kFlashNotices = std::to_array<FlashNotice>({
    {"login_ok", Success, "Login successful.", "ورود با موفقیت انجام شد."},
    {"logout_ok", Success, "You have been logged out.", "با موفقیت خارج شدید."},
    {"check_saved", Success, "Monitor saved.", "مانیتور ذخیره شد."},
    {"check_deleted", Success, "Monitor deleted.", "مانیتور حذف شد."},
    {"check_saved_tunnel_key_generated", Success,
     "Monitor saved. Its TUN tunnel got a generated key, which both ends must share: open "
     "\u201cPeer Keys\u201d in its row below and enter that key as the \u201cTunnel Key / IF-ID\u201d of the peer's "
     "monitor.",
     "مانیتور ذخیره شد. برای تونل TUN آن کلیدی ساخته شد که هر دو سر باید همان را داشته باشند: "
     "\u00abکلیدهای طرف مقابل\u00bb را در ردیف آن در "
     "پایین باز کنید و همان کلید را در \u00abکلید تونل / IF-ID\u00bb مانیتور طرف مقابل وارد کنید."},
    {"check_saved_tunnel_removing", Success,
     "Monitor saved. Its old tunnel is being taken down in the background; the list below shows it until that is done.",
     "مانیتور ذخیره شد. تونل قبلی آن در پس\u200cزمینه برچیده می\u200cشود و تا پایان کار در فهرست پایین نشان داده می\u200cشود."},
    {"check_deleted_tunnel_removing", Success,
     "Monitor deleted. Its tunnel is being taken down in the background; the list below shows it until that is done.",
     "مانیتور حذف شد. تونل آن در پس\u200cزمینه برچیده می\u200cشود و تا پایان کار در فهرست پایین نشان داده می\u200cشود."},
    {"monitor_edit_gone", Error,
     "The monitor you were editing no longer exists: it was deleted or renamed since this page was opened. Nothing "
     "was saved.",
     "مانیتوری که ویرایش می\u200cکردید دیگر وجود ندارد: پس از باز شدن این صفحه حذف یا تغییرنام داده شده است. چیزی ذخیره "
     "نشد."},
    {"monitor_delete_gone", Error,
     "The monitor you meant to delete was renamed or deleted since this page was opened, and another monitor has "
     "its ID now. Nothing was deleted.",
     "مانیتوری که می\u200cخواستید حذف کنید پس از باز شدن این صفحه تغییرنام داده یا حذف شده است و اکنون مانیتور دیگری "
     "همان شناسه را دارد. چیزی حذف نشد."},
    {"missing_check_fields", Error, "Monitor fields are incomplete.", "فیلدهای مانیتور کامل نیست."},
    {"access_saved", Success, "Access settings saved.", "تنظیمات دسترسی ذخیره شد."},
    {"current_password_wrong", Error, "The current password is not correct; nothing was changed.",
     "رمز عبور فعلی درست نیست؛ چیزی تغییر نکرد."},
    {"password_too_short", Error,
     "The new password must be at least 8 characters long, not counting blanks at its ends; nothing was changed.",
     "رمز عبور جدید باید بدون فاصله\u200cهای ابتدا و انتهایش دست\u200cکم ۸ نویسه باشد؛ چیزی تغییر نکرد."},
    {"admin_base_url_invalid", Error,
     "The admin address must be a full http:// or https:// address, such as https://panel.example.com:8443/admin; "
     "nothing was changed.",
     "آدرس مدیریت باید یک نشانی کامل http:// یا https:// باشد، مانند https://panel.example.com:8443/admin؛ چیزی "
     "تغییر نکرد."},
    {"bind_addr_invalid", Error,
     "The listen address must be a host and a port, such as 0.0.0.0:6060 or [::]:6060; nothing was changed.",
     "آدرس شنود باید یک میزبان و یک پورت باشد، مانند 0.0.0.0:6060 یا [::]:6060؛ چیزی تغییر نکرد."},
    {"telegram_socks5_host_invalid", Error,
     "\u201cSOCKS5 Host\u201d must be a host name or an IP address (an IPv6 address with or without brackets). Nothing "
     "was saved.",
     "\u00abهاست SOCKS5\u00bb باید نام هاست یا آدرس IP باشد (آدرس IPv6 با کروشه یا بدون آن). چیزی ذخیره نشد."},
    {"telegram_socks5_port_invalid", Error,
     "\u201cSOCKS5 Port\u201d must be a whole number from 1 to 65535. Nothing was saved.",
     "\u00abپورت SOCKS5\u00bb باید عددی صحیح از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد."},
    {"settings_saved", Success, "Settings saved.", "تنظیمات ذخیره شد."},
    {"settings_saved_proxy_password_cleared", Warning,
     "Settings saved. The SOCKS5 password was cleared, since it was given for another proxy host; enter it again "
     "if the new host needs one.",
     "تنظیمات ذخیره شد. رمز عبور SOCKS5 پاک شد، چون برای هاست پراکسی دیگری وارد شده بود؛ اگر هاست جدید رمز "
     "می‌خواهد، آن را دوباره وارد کنید."},
    {"update_started", Success, "Update started. The panel may go offline briefly while the service restarts.",
     "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود."},
    {"watcher_saved", Success, "Traffic watcher saved.", "ردیاب ترافیک ذخیره شد."},
    {"watcher_deleted", Success, "Traffic watcher deleted.", "ردیاب ترافیک حذف شد."},
    {"speed_limit_saved", Success, "Speed limit rule saved.", "قانون محدودیت سرعت ذخیره شد."},
    {"speed_limit_saved_waiting", Success,
     "Speed limit rule saved. Its interface is not there yet: the limit applies as soon as it appears.",
     "قانون محدودیت سرعت ذخیره شد. رابط آن هنوز وجود ندارد؛ محدودیت به\u200cمحض پیدا شدن رابط اعمال می\u200cشود."},
    {"speed_limit_deleted", Success, "Speed limit rule deleted.", "قانون محدودیت سرعت حذف شد."},
    {"forward_rule_saved", Success, "Forwarding rule saved.", "قانون فوروارد ذخیره شد."},
    {"forward_rule_deleted", Success, "Forwarding rule deleted.", "قانون فوروارد حذف شد."},
    {"forward_rules_applied", Success, "Forwarding rules applied.", "قوانین فوروارد اعمال شدند."},
    {"source_ip_saved", Success, "Source IP rule saved.", "قانون IP مبدأ ذخیره شد."},
    {"source_ip_deleted", Success, "Source IP rule deleted.", "قانون IP مبدأ حذف شد."},
    {"source_ip_applied", Success, "Source IP rules applied.", "قوانین IP مبدأ اعمال شدند."},
    {"missing_source_ip_id", Error, "Source IP rule id is missing.", "شناسه\u200cی قانون IP مبدأ یافت نشد."},
    {"missing_source_ip_label", Error, "Enter a \u201cLabel\u201d for the rule. Nothing was saved.",
     "برای قانون \u00abعنوان\u00bb وارد کنید. چیزی ذخیره نشد."},
    {"source_ip_destination_is_local", Error,
     "Destination IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP مقصد نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"source_ip_translate_is_local", Error,
     "Return Translate IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP ترجمه برگشت نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"source_ip_destination_unjudged:", Error,
     "Could not tell whether \u201cDestination IP\u201d is one of this server's own IPs ({}). Nothing was saved.",
     "معلوم نشد که \u00abIP مقصد\u00bb یکی از IPهای همین سرور است یا نه ({}). چیزی ذخیره نشد."},
    {"source_ip_translate_unjudged:", Error,
     "Could not tell whether \u201cReturn Translate IP\u201d is one of this server's own IPs ({}). Nothing was saved.",
     "معلوم نشد که \u00abIP ترجمه برگشت\u00bb یکی از IPهای همین سرور است یا نه ({}). چیزی ذخیره نشد."},
    {"backup target saved", Success, "Backup target saved.", "مقصد بکاپ ذخیره شد."},
    {"backup target deleted", Success, "Backup target deleted.", "مقصد بکاپ حذف شد."},
    {"backup job saved", Success, "Backup job saved.", "وظیفه\u200cی بکاپ ذخیره شد."},
    {"backup job deleted", Success, "Backup job deleted.", "وظیفه\u200cی بکاپ حذف شد."},
    {"folder_saved", Success, "Folder saved.", "پوشه ذخیره شد."},
    {"folder_deleted", Success, "Folder deleted.", "پوشه حذف شد."},
    {"missing_folder_name", Error, "Folder name is missing.", "نام پوشه خالی است."},
    {"folder_assignments_saved", Success, "Folder assignments saved.", "پوشه\u200cبندی مانیتورها ذخیره شد."},
    {"folder_delete_gone", Error,
     "The folder you meant to delete no longer exists: it was deleted or renamed since this page was opened (a folder "
     "of that name now is another one). Nothing was deleted.",
     "پوشه\u200cای که می\u200cخواستید حذف کنید دیگر وجود ندارد: پس از باز شدن این صفحه حذف یا تغییرنام داده شده است "
     "(پوشه\u200cی هم\u200cنام کنونی پوشه\u200cی دیگری است). چیزی حذف نشد."},
    {"delete_gone", Error,
     "What you meant to delete no longer exists: it was deleted since this page was opened. Nothing was deleted.",
     "آنچه می\u200cخواستید حذف کنید دیگر وجود ندارد: پس از باز شدن این صفحه حذف شده است. چیزی حذف نشد."},
    {"backup_job_target_gone", Error,
     "A backup target chosen for this job no longer exists: it was deleted since this page was opened. Nothing was "
     "saved.",
     "یکی از مقصدهای بکاپی که برای این وظیفه انتخاب شده دیگر وجود ندارد: پس از باز شدن این صفحه حذف شده است. چیزی "
     "ذخیره نشد."},
    {"folder_edit_gone", Error,
     "The folder you were editing no longer exists: it was deleted or renamed since this page was opened. Nothing was "
     "saved.",
     "پوشه\u200cای که ویرایش می\u200cکردید دیگر وجود ندارد: پس از باز شدن این صفحه حذف یا تغییرنام داده شده است. چیزی "
     "ذخیره نشد."},
    {"speed_limits_applied", Success, "Speed limit rules applied.", "قوانین محدودیت سرعت اعمال شدند."},
    {"speed_limits_waiting", Success,
     "Speed limit rules applied; those whose interface is not there yet apply as soon as it appears.",
     "قوانین محدودیت سرعت اعمال شدند؛ قوانینی که رابطشان هنوز وجود ندارد به\u200cمحض پیدا شدن رابط اعمال می\u200cشوند."},
    // An apply that left rows out: each of them shows its error in its own row.
    {"speed_limits_skipped", Warning, "Speed limit rules applied, except those that show an error in their row.",
     "قوانین محدودیت سرعت اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"forward_rules_skipped", Warning, "Forwarding rules applied, except those that show an error in their row.",
     "قوانین فوروارد اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"source_ip_rules_skipped", Warning, "Source IP rules applied, except those that show an error in their row.",
     "قوانین IP مبدأ اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"telegram_test_sent", Success, "Telegram test message sent.", "پیام آزمایشی تلگرام ارسال شد."},

    // Refusals of the handlers' own checks, sent under their English text.
    {"no admin user exists yet", Error, "No admin user exists yet.", "هنوز هیچ کاربر مدیری ساخته نشده است."},
    {"username cannot be empty", Error, "\u201cUsername\u201d must not be empty. Nothing was changed.",
     "\u00abنام کاربری\u00bb نباید خالی باشد. چیزی تغییر نکرد."},
    {"new password and confirmation do not match", Error,
     "\u201cNew Password\u201d and \u201cConfirm Password\u201d differ. Nothing was changed.",
     "\u00abرمز عبور جدید\u00bb و \u00abتکرار رمز عبور\u00bb یکسان نیستند. چیزی تغییر نکرد."},
    {"socket action is required", Error, "Choose an action: stop, start or restart.",
     "یک عملیات انتخاب کنید: \u00abتوقف\u00bb، \u00abشروع\u00bb یا \u00abری\u200cاستارت\u00bb."},
    {"backup target label is required", Error, "Enter a \u201cLabel\u201d for the backup target. Nothing was saved.",
     "برای مقصد بکاپ \u00abعنوان\u00bb وارد کنید. چیزی ذخیره نشد."},
    {"backup target protocol is invalid", Error, "\u201cProtocol\u201d must be FTP, SFTP or S3. Nothing was saved.",
     "\u00abپروتکل\u00bb باید FTP، SFTP یا S3 باشد. چیزی ذخیره نشد."},
    {"backup target endpoint is required", Error, "FTP and SFTP targets need an \u201cEndpoint\u201d. Nothing was saved.",
     "مقصدهای FTP و SFTP به \u00abمقصد\u00bb نیاز دارند. چیزی ذخیره نشد."},
    {"s3 bucket is required", Error, "S3 targets need a \u201cBucket\u201d. Nothing was saved.",
     "مقصد S3 به \u00abباکت\u00bb نیاز دارد. چیزی ذخیره نشد."},
    {"backup target endpoint must be a host name or an IP address, with the port in its own field", Error,
     "\u201cEndpoint\u201d must be a host name or an IP address (an IPv6 address with or without brackets), with the "
     "port in its own field. Nothing was saved.",
     "\u00abمقصد\u00bb باید نام هاست یا آدرس IP باشد (آدرس IPv6 با کروشه یا بدون آن) و پورت در فیلد خودش. چیزی ذخیره "
     "نشد."},
    {"backup target endpoint names another port than the port field", Error,
     "\u201cEndpoint\u201d names a port other than the one in \u201cPort\u201d: keep the port in its own field only. "
     "Nothing was saved.",
     "\u00abمقصد\u00bb پورتی جز پورت فیلد \u00abپورت\u00bb دارد: پورت را فقط در فیلد خودش بنویسید. چیزی ذخیره نشد."},
    {"backup target port must be a whole number from 1 to 65535", Error,
     "\u201cPort\u201d must be a whole number from 1 to 65535, or blank for the protocol's own. Nothing was saved.",
     "\u00abپورت\u00bb باید عددی صحیح از ۱ تا ۶۵۵۳۵ باشد، یا خالی برای پورت خود پروتکل. چیزی ذخیره نشد."},
    {"s3 bucket must be a bucket name (letters, digits, \".\", \"-\" and \"_\") or an access point ARN, before any "
     "\"/\" and key prefix",
     Error,
     "\u201cBucket\u201d must be a bucket name (letters, digits, \u201c.\u201d, \u201c-\u201d and \u201c_\u201d) or an "
     "access point ARN; a key prefix may follow after \u201c/\u201d. Nothing was saved.",
     "\u00abباکت\u00bb باید نام باکت (حرف، رقم، \u00ab.\u00bb، \u00ab-\u00bb و \u00ab_\u00bb) یا ARN یک access point "
     "باشد؛ پس از \u00ab/\u00bb می\u200cتوان پیشوند کلید نوشت. چیزی ذخیره نشد."},
    {"backup target address must not hold control characters", Error,
     "\u201cRemote Path\u201d must not hold control characters. Nothing was saved.",
     "\u00abمسیر مقصد\u00bb نباید نویسه\u200cی کنترلی داشته باشد. چیزی ذخیره نشد."},
    {"an ftp login must not hold a line break", Error,
     "An FTP \u201cUsername\u201d or \u201cPassword\u201d must not hold a line break: FTP sends each as one command "
     "line. Nothing was saved.",
     "\u00abنام کاربری\u00bb یا \u00abرمز عبور\u00bb FTP نباید شکست خط داشته باشد: FTP هر کدام را یک خط فرمان "
     "می\u200cفرستد. چیزی ذخیره نشد."},
    {"s3 region must be one word, such as us-east-1", Error,
     "\u201cRegion\u201d must be one word, such as us-east-1. Nothing was saved.",
     "\u00abریجن\u00bb باید یک کلمه باشد، مانند us-east-1. چیزی ذخیره نشد."},
    {"s3 endpoint must be an http:// or https:// address of a host name or an IP address (IPv6 in brackets)", Error,
     "\u201cS3 Endpoint\u201d must be an http:// or https:// address of a host name or an IP address (an IPv6 address "
     "in brackets). Nothing was saved.",
     "\u00abآدرس سرویس S3\u00bb باید نشانی http:// یا https:// با نام هاست یا آدرس IP باشد (آدرس IPv6 در کروشه). چیزی "
     "ذخیره نشد."},
    {"backup target id is missing", Error, "Backup target id is missing.", "شناسه\u200cی مقصد بکاپ یافت نشد."},
    {"backup job id is missing", Error, "Backup job id is missing.", "شناسه\u200cی وظیفه\u200cی بکاپ یافت نشد."},
    {"backup job label is required", Error, "Enter a \u201cLabel\u201d for the backup job. Nothing was saved.",
     "برای وظیفه\u200cی بکاپ \u00abعنوان\u00bb وارد کنید. چیزی ذخیره نشد."},
    {"at least one backup source path is required", Error,
     "Enter at least one path under \u201cSelected Paths\u201d. Nothing was saved.",
     "دست\u200cکم یک مسیر در \u00abمسیرهای انتخاب\u200cشده\u00bb وارد کنید. چیزی ذخیره نشد."},
    {"select at least one backup target", Error,
     "Choose at least one target under \u201cTargets For This Job\u201d. Nothing was saved.",
     "دست\u200cکم یک مقصد در \u00abمقصدهای این وظیفه\u00bb انتخاب کنید. چیزی ذخیره نشد."},
    {"backup compression format is invalid", Error,
     "\u201cCompression Format\u201d must be tar.gz, tar.xz or zip. Nothing was saved.",
     "\u00abفرمت فشرده\u200cسازی\u00bb باید tar.gz، tar.xz یا zip باشد. چیزی ذخیره نشد."},
    {"backup schedule type is invalid", Error, "\u201cSchedule Type\u201d must be minute, hour or day. Nothing was saved.",
     "\u00abنوع زمان\u200cبندی\u00bb باید دقیقه، ساعت یا روز باشد. چیزی ذخیره نشد."},
    {"source ip rule port must be a whole number from 0 to 65535 (0 for every port)", Error,
     "\u201cPort\u201d must be a whole number from 0 to 65535 (0 for every port). Nothing was saved.",
     "\u00abپورت\u00bb باید عددی صحیح از ۰ تا ۶۵۵۳۵ باشد (۰ برای همه\u200cی پورت\u200cها). چیزی ذخیره نشد."},
    {"monitor type is required", Error, "Choose a \u201cMonitor Type\u201d. Nothing was saved.",
     "\u00abنوع مانیتور\u00bb را انتخاب کنید. چیزی ذخیره نشد."},
    {"check id or label is required", Error, "Enter a \u201cLabel\u201d or a \u201cMonitor ID\u201d. Nothing was saved.",
     "\u00abعنوان\u00bb یا \u00abشناسه مانیتور\u00bb را وارد کنید. چیزی ذخیره نشد."},
    {"telegram bot token is not configured", Error,
     "Save a \u201cTelegram Bot Token\u201d first.", "اول \u00abتوکن ربات تلگرام\u00bb را ذخیره کنید."},
    {"telegram admin numeric ids are not configured", Error,
     "Save at least one \u201cTelegram Admin Numeric ID\u201d first.",
     "اول دست\u200cکم یک \u00abآیدی عددی ادمین\u200cهای تلگرام\u00bb را ذخیره کنید."},
    {"telegram socks5 host is not configured", Error, "Save a \u201cSOCKS5 Host\u201d first.",
     "اول \u00abهاست SOCKS5\u00bb را ذخیره کنید."},
    {"telegram test message could not be delivered", Error, "The Telegram test message could not be delivered.",
     "پیام آزمایشی تلگرام ارسال نشد."},
    {"telegram bot test succeeded", Success, "The Telegram bot answered.", "ربات تلگرام پاسخ داد."},
    {"telegram socks5 proxy test succeeded", Success, "Telegram answered through the SOCKS5 proxy.",
     "تلگرام از راه پراکسی SOCKS5 پاسخ داد."},
    {"uploaded image must be submitted as a data URL", Error, "uploaded image must be submitted as a data URL",
     "تصویر باید به شکل نشانی داده\u200cی درون\u200cخطی فرستاده شود."},
    {"uploaded image data URL is invalid", Error, "uploaded image data URL is invalid", "نشانی داده\u200cی درون\u200cخطی تصویر نامعتبر است."},
    {"uploaded image must use base64 encoding", Error, "uploaded image must use base64 encoding",
     "تصویر باید با base64 کدگذاری شده باشد."},
    {"uploaded image is empty", Error, "uploaded image is empty", "تصویر فرستاده\u200cشده خالی است."},
    {"uploaded image is too large (max 8 MB)", Error, "uploaded image is too large (max 8 MB)",
     "تصویر فرستاده\u200cشده بیش از حد بزرگ است (حداکثر ۸ مگابایت)."},

    // Outcomes the handlers word as codes.
    {"tcp_conn_limit_applied", Success, "TCP connection limit applied.", "محدودیت اتصال TCP اعمال شد."},
    {"tcp_conn_limit_cleared", Success, "TCP connection limit turned off.", "محدودیت اتصال TCP خاموش شد."},
    {"socket_stop_requested", Success, "Stop requested.", "درخواست توقف فرستاده شد."},
    {"socket_start_requested", Success, "Start requested.", "درخواست شروع فرستاده شد."},
    {"socket_restart_requested", Success, "Restart requested.", "درخواست ری\u200cاستارت فرستاده شد."},
    {"backup_run_uploaded", Success, "Backup uploaded to every target.", "بکاپ در همه\u200cی مقصدها بارگذاری شد."},
    {"contact_email_invalid", Error, "\u201cContact Email\u201d needs an address such as name@example.com. Nothing was saved.",
     "\u00abایمیل تماس\u00bb باید نشانی\u200cای مانند name@example.com باشد. چیزی ذخیره نشد."},

    // The node's own wording of refusals, from the checks the network controls apply at every use.
    {"watcher_family_invalid", Error, "\u201cFamily\u201d must be ipv4, ipv6 or any. Nothing was saved.",
     "\u00abخانواده IP\u00bb باید ipv4، ipv6 یا \u00abهر کدام\u00bb باشد. چیزی ذخیره نشد.",
     "traffic watcher family must be ipv4, ipv6 or any"},
    {"watcher_direction_invalid", Error, "\u201cDirection\u201d must be input or output. Nothing was saved.",
     "\u00abجهت\u00bb باید \u00abورودی\u00bb یا \u00abخروجی\u00bb باشد. چیزی ذخیره نشد.", "traffic watcher direction must be input or output"},
    {"watcher_protocol_invalid", Error, "\u201cProtocol\u201d must be tcp, udp or any. Nothing was saved.",
     "\u00abپروتکل\u00bb باید tcp، udp یا \u00abهر کدام\u00bb باشد. چیزی ذخیره نشد.", "traffic watcher protocol must be tcp, udp or any"},
    {"watcher_source_invalid", Error,
     "\u201cSource IP\u201d must be an address, a network such as 198.51.100.0/24, or * for any source. Nothing was saved.",
     "\u00abIP مبدأ\u00bb باید یک آدرس، شبکه\u200cای مانند 198.51.100.0/24 یا * برای هر مبدأ باشد. چیزی ذخیره نشد.",
     "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any"},
    {"watcher_source_family_mismatch", Error, "\u201cSource IP\u201d is not of the chosen \u201cFamily\u201d. Nothing was saved.",
     "\u00abIP مبدأ\u00bb از \u00abخانواده IP\u00bb انتخاب\u200cشده نیست. چیزی ذخیره نشد.",
     "traffic watcher source IP does not match family *"},
    {"watcher_port_invalid", Error, "\u201cPort\u201d must be a number from 1 to 65535. Nothing was saved.",
     "\u00abپورت\u00bb باید عددی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد.", "traffic watcher port must be from 1 to 65535"},
    {"speed_limit_interface_missing", Error, "Enter an interface name in \u201cInterface\u201d. Nothing was saved.",
     "نام یک اینترفیس را در \u00abاینترفیس\u00bb وارد کنید. چیزی ذخیره نشد.", "speed limit rule needs an interface name"},
    {"speed_limit_interface_invalid", Error,
     "\u201cInterface\u201d is not a name the system accepts for an interface: 1 to 15 characters without blanks, "
     "\u201c/\u201d or \u201c:\u201d (the system takes some characters, such as \u2020 and \u0660, for blanks too). "
     "Nothing was saved.",
     "\u00abاینترفیس\u00bb نامی نیست که سیستم برای اینترفیس بپذیرد: ۱ تا ۱۵ نویسه بدون فاصله، \u00ab/\u00bb یا "
     "\u00ab:\u00bb (سیستم برخی نویسه\u200cها، مانند \u2020 و \u0660، را هم فاصله به شمار می\u200cآورد). چیزی ذخیره نشد.",
     "speed limit interface name is not a valid interface name"},
    {"speed_limit_protocol_invalid", Error, "\u201cProtocol\u201d must be tcp or udp. Nothing was saved.",
     "\u00abپروتکل\u00bb باید tcp یا udp باشد. چیزی ذخیره نشد.", "speed limit protocol must be tcp or udp"},
    {"speed_limit_port_invalid", Error, "\u201cPort\u201d must be a number from 1 to 65535. Nothing was saved.",
     "\u00abپورت\u00bb باید عددی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد.", "speed limit port must be from 1 to 65535"},
    {"speed_limit_unit_invalid", Error, "\u201cRate Unit\u201d must be Kbps, Mbps or Gbps. Nothing was saved.",
     "\u00abواحد نرخ\u00bb باید Kbps، Mbps یا Gbps باشد. چیزی ذخیره نشد.", "speed limit rate unit must be kbps, mbps or gbps"},
    {"speed_limit_rate_invalid:", Error, "\u201cRate\u201d must be a whole number from 1 to {}. Nothing was saved.",
     "\u00abنرخ\u00bb باید عددی صحیح از ۱ تا {} باشد. چیزی ذخیره نشد.", "speed limit rate must be a whole number from 1 to {}"},
    {"speed_limit_no_slot:", Error,
     "Every traffic-control slot is taken (at most {}): delete a speed limit first. Nothing was saved.",
     "همه\u200cی جایگاه\u200cهای کنترل ترافیک پر است (حداکثر {}): اول یک محدودیت سرعت را حذف کنید. چیزی ذخیره نشد.",
     "no free traffic-control slot: delete a speed limit first (at most {})"},
    {"tcp_conn_limit_port_invalid", Error, "\u201cPort\u201d must be a number from 1 to 65535. Nothing was applied.",
     "\u00abپورت\u00bb باید عددی از ۱ تا ۶۵۵۳۵ باشد. چیزی اعمال نشد.", "tcp conn limit port must be from 1 to 65535"},
    {"tcp_conn_limit_count_invalid", Error,
     "\u201cPer-IP Connection Limit\u201d must be a whole number from 1 to 4294967295. Nothing was applied.",
     "\u00abحداکثر اتصال هر IP\u00bb باید عددی صحیح از ۱ تا ۴۲۹۴۹۶۷۲۹۵ باشد. چیزی اعمال نشد.",
     "tcp conn limit per-IP connection limit must be from 1 to 4294967295"},
    {"forward_target_missing", Error, "Enter a \u201cTarget IP\u201d. Nothing was saved.",
     "\u00abIP مقصد\u00bb را وارد کنید. چیزی ذخیره نشد.", "forward rule '*' needs a target IP"},
    {"forward_source_invalid", Error,
     "\u201cSource IP\u201d must be an IP address, or empty for any source. Nothing was saved.",
     "\u00abIP مبدأ\u00bb باید یک آدرس IP باشد یا برای هر مبدأ خالی بماند. چیزی ذخیره نشد.",
     "forward rule '*' has an invalid source IP filter"},
    {"forward_source_family_mismatch", Error, "\u201cSource IP\u201d is not of the chosen \u201cFamily\u201d. Nothing was saved.",
     "\u00abIP مبدأ\u00bb از \u00abخانواده IP\u00bb انتخاب\u200cشده نیست. چیزی ذخیره نشد.",
     "forward rule '*' source IP filter does not match the selected family"},
    {"forward_protocol_invalid", Error, "\u201cProtocol\u201d must be tcp, udp or icmp. Nothing was saved.",
     "\u00abپروتکل\u00bb باید tcp، udp یا icmp باشد. چیزی ذخیره نشد.", "forward rule '*' uses unsupported protocol '*'"},
    {"forward_family_invalid", Error, "\u201cFamily\u201d must be ipv4 or ipv6. Nothing was saved.",
     "\u00abخانواده IP\u00bb باید ipv4 یا ipv6 باشد. چیزی ذخیره نشد.", "forward rule '*' needs family ipv4 or ipv6"},
    {"forward_target_invalid", Error, "\u201cTarget IP\u201d must be an IP address, not a host name. Nothing was saved.",
     "\u00abIP مقصد\u00bb باید آدرس IP باشد، نه نام هاست. چیزی ذخیره نشد.",
     "forward rule '*' needs a literal target IP address"},
    {"forward_target_family_mismatch", Error, "\u201cTarget IP\u201d is not of the chosen \u201cFamily\u201d. Nothing was saved.",
     "\u00abIP مقصد\u00bb از \u00abخانواده IP\u00bb انتخاب\u200cشده نیست. چیزی ذخیره نشد.",
     "forward rule '*' target IP does not match the selected family"},
    {"forward_target_loopback:", Error,
     "\u201cTarget IP\u201d {} is a loopback address, which connections from other hosts never reach: use an address "
     "of this server that the service listens on. Nothing was saved.",
     "\u00abIP مقصد\u00bb {} یک آدرس لوپ\u200cبک است که اتصال\u200cهای میزبان\u200cهای دیگر هرگز به آن نمی\u200cرسند: یکی "
     "از آدرس\u200cهای همین سرور را وارد کنید که سرویس روی آن گوش می\u200cدهد. چیزی ذخیره نشد.",
     "forward rule '*' cannot forward to the loopback address {}: *"},
    {"forward_target_unspecified:", Error,
     "\u201cTarget IP\u201d {} is the unspecified address, which names no host. Nothing was saved.",
     "\u00abIP مقصد\u00bb {} آدرس نامشخص است و به هیچ میزبانی اشاره نمی\u200cکند. چیزی ذخیره نشد.",
     "forward rule '*' cannot forward to the unspecified address {}: *"},
    {"forward_target_this_network:", Error,
     "\u201cTarget IP\u201d {} lies in 0.0.0.0/8, a reserved network that most hosts and routers drop. Nothing was saved.",
     "\u00abIP مقصد\u00bb {} در 0.0.0.0/8 است، شبکه\u200cای رزروشده که بیشتر میزبان\u200cها و روترها بسته\u200cهای آن را دور می\u200cریزند. چیزی ذخیره نشد.",
     "forward rule '*' cannot forward to the address {} of 0.0.0.0/8: *"},
    {"forward_target_ipv4_mapped:", Error,
     "\u201cTarget IP\u201d {} is an IPv4-mapped address: it stands for an IPv4 host, which an IPv6 forward never "
     "reaches. Choose the ipv4 family and the host's IPv4 address. Nothing was saved.",
     "\u00abIP مقصد\u00bb {} یک آدرس IPv4 نگاشته\u200cشده است: نماینده\u200cی میزبانی IPv4 است که فوروارد IPv6 هرگز به "
     "آن نمی\u200cرسد. خانواده\u200cی ipv4 و آدرس IPv4 همان میزبان را انتخاب کنید. چیزی ذخیره نشد.",
     "forward rule '*' cannot forward to the IPv4-mapped address {}: *"},
    {"forward_source_unspecified:", Error,
     "\u201cSource IP\u201d {} is the unspecified address, from which no connection comes. Leave it empty for any "
     "source. Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} آدرس نامشخص است و هیچ اتصالی از آن نمی\u200cآید. برای هر مبدأ آن را خالی بگذارید. چیزی "
     "ذخیره نشد.",
     "forward rule '*' cannot take connections from the unspecified address {}: *"},
    {"forward_source_loopback:", Error,
     "\u201cSource IP\u201d {} is a loopback address: the system drops what other hosts send from it, and no answer "
     "to it comes back from another host. Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} یک آدرس لوپ\u200cبک است: سیستم آنچه میزبان\u200cهای دیگر از آن بفرستند دور می\u200cریزد "
     "و هیچ پاسخی از میزبان دیگری به آن برنمی\u200cگردد. چیزی ذخیره نشد.",
     "forward rule '*' cannot take connections from the loopback address {}: *"},
    {"forward_source_broadcast:", Error,
     "\u201cSource IP\u201d {} is a broadcast address, and the system drops what comes from one. Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} یک آدرس برادکست است و سیستم آنچه از چنین آدرسی بیاید دور می\u200cریزد. چیزی ذخیره نشد.",
     "forward rule '*' cannot take connections from the broadcast address {}: *"},
    {"forward_source_multicast:", Error,
     "\u201cSource IP\u201d {} is a multicast address, and the system drops what comes from one. Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} یک آدرس مالتی\u200cکست است و سیستم آنچه از چنین آدرسی بیاید دور می\u200cریزد. چیزی ذخیره "
     "نشد.",
     "forward rule '*' cannot take connections from the multicast address {}: *"},
    {"forward_source_ipv4_mapped:", Error,
     "\u201cSource IP\u201d {} is an IPv4-mapped address: it stands for an IPv4 host, whose connections arrive as "
     "IPv4 and never reach an IPv6 forward. Choose the ipv4 family and the host's IPv4 address. Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} یک آدرس IPv4 نگاشته\u200cشده است: نماینده\u200cی میزبانی IPv4 است که اتصال\u200cهایش به "
     "شکل IPv4 می\u200cرسند و هرگز به فوروارد IPv6 نمی\u200cرسند. خانواده\u200cی ipv4 و آدرس IPv4 همان میزبان را انتخاب "
     "کنید. چیزی ذخیره نشد.",
     "forward rule '*' cannot take connections from the IPv4-mapped address {}: *"},
    {"forward_target_unjudged:", Error,
     "Could not tell whether \u201cTarget IP\u201d is the broadcast address of one of this server's networks ({}). "
     "Nothing was saved.",
     "معلوم نشد که \u00abIP مقصد\u00bb آدرس برادکست یکی از شبکه\u200cهای همین سرور است یا نه ({}). چیزی ذخیره نشد."},
    {"forward_target_broadcast:", Error,
     "\u201cTarget IP\u201d {} is a broadcast address, but a forward carries each connection to one host. Nothing "
     "was saved.",
     "\u00abIP مقصد\u00bb {} یک آدرس برادکست است، اما فوروارد هر اتصال را به یک میزبان می\u200cرساند. چیزی ذخیره "
     "نشد.",
     "forward rule '*' cannot forward to the broadcast address {}: *"},
    {"forward_target_multicast:", Error,
     "\u201cTarget IP\u201d {} is a multicast address, but a forward carries each connection to one host. Nothing "
     "was saved.",
     "\u00abIP مقصد\u00bb {} یک آدرس مالتی\u200cکست است، اما فوروارد هر اتصال را به یک میزبان می\u200cرساند. چیزی ذخیره "
     "نشد.",
     "forward rule '*' cannot forward to the multicast address {}: *"},
    {"forward_listen_port_missing", Error,
     "TCP and UDP forwarding need a \u201cListen Port\u201d from 1 to 65535. Nothing was saved.",
     "فوروارد TCP و UDP به \u00abپورت ورودی\u00bb از ۱ تا ۶۵۵۳۵ نیاز دارد. چیزی ذخیره نشد.",
     "forward rule '*' needs a listen port for * forwarding"},
    {"forward_target_port_missing", Error,
     "TCP and UDP forwarding need a \u201cTarget Port\u201d from 1 to 65535. Nothing was saved.",
     "فوروارد TCP و UDP به \u00abپورت مقصد\u00bb از ۱ تا ۶۵۵۳۵ نیاز دارد. چیزی ذخیره نشد.",
     "forward rule '*' needs a target port for * forwarding"},
    {"forward_interface_invalid", Error,
     "\u201cInterface\u201d is not a name the system accepts for an interface. Nothing was saved.",
     "\u00abاینترفیس\u00bb نامی نیست که سیستم برای اینترفیس بپذیرد. چیزی ذخیره نشد.",
     "forward rule '*' has an invalid interface name"},
    {"forward_rule_refused:", Error, "The firewall refused the rule, so nothing was saved: {}",
     "فایروال این قانون را نپذیرفت، پس چیزی ذخیره نشد: {}", "* refused the rule: {}"},
    {"source_ip_destination_missing", Error, "Enter a \u201cDestination IP\u201d. Nothing was saved.",
     "\u00abIP مقصد\u00bb را وارد کنید. چیزی ذخیره نشد.", "source ip rule '*' needs a destination ip"},
    {"source_ip_source_missing", Error, "Enter a \u201cSource IP\u201d. Nothing was saved.",
     "\u00abIP مبدأ\u00bb را وارد کنید. چیزی ذخیره نشد.", "source ip rule '*' needs a source ip"},
    {"source_ip_destination_invalid", Error, "\u201cDestination IP\u201d must be one IP address. Nothing was saved.",
     "\u00abIP مقصد\u00bb باید یک آدرس IP باشد. چیزی ذخیره نشد.", "source ip rule '*' has an invalid destination ip"},
    {"source_ip_source_invalid", Error, "\u201cSource IP\u201d must be one IP address. Nothing was saved.",
     "\u00abIP مبدأ\u00bb باید یک آدرس IP باشد. چیزی ذخیره نشد.", "source ip rule '*' has an invalid source ip"},
    {"source_ip_translate_invalid", Error,
     "\u201cReturn Translate IP\u201d must be one IP address, or empty. Nothing was saved.",
     "\u00abIP ترجمه برگشت\u00bb باید یک آدرس IP باشد یا خالی بماند. چیزی ذخیره نشد.",
     "source ip rule '*' has an invalid translate ip"},
    {"source_ip_interface_invalid", Error,
     "\u201cInterface\u201d is not a name the system accepts for an interface. Nothing was saved.",
     "\u00abاینترفیس\u00bb نامی نیست که سیستم برای اینترفیس بپذیرد. چیزی ذخیره نشد.",
     "source ip rule '*' has an invalid interface name"},
    {"source_ip_source_no_host:", Error,
     "\u201cSource IP\u201d {} is an address no peer can answer (unspecified, loopback, broadcast, multicast or in "
     "0.0.0.0/8). Nothing was saved.",
     "\u00abIP مبدأ\u00bb {} نشانی\u200cای است که هیچ همتایی به آن پاسخ نمی\u200cدهد (نامشخص، لوپ\u200cبک، برادکست، "
     "مالتی\u200cکست یا در 0.0.0.0/8). چیزی ذخیره نشد.",
     "source ip rule '*' has a source ip no peer can answer: {}"},
    {"source_ip_destination_no_host:", Error,
     "\u201cDestination IP\u201d {} names no peer (unspecified, loopback, broadcast, multicast or in 0.0.0.0/8). "
     "Nothing was saved.",
     "\u00abIP مقصد\u00bb {} هیچ همتایی را نام نمی\u200cبرد (نامشخص، لوپ\u200cبک، برادکست، مالتی\u200cکست یا در "
     "0.0.0.0/8). چیزی ذخیره نشد.",
     "source ip rule '*' has a destination ip that names no peer: {}"},
    {"source_ip_translate_no_host:", Error,
     "\u201cReturn Translate IP\u201d {} names no peer (unspecified, loopback, broadcast, multicast or in 0.0.0.0/8). "
     "Nothing was saved.",
     "\u00abIP ترجمه برگشت\u00bb {} هیچ همتایی را نام نمی\u200cبرد (نامشخص، لوپ\u200cبک، برادکست، مالتی\u200cکست یا "
     "در 0.0.0.0/8). چیزی ذخیره نشد.",
     "source ip rule '*' has a translate ip that names no peer: {}"},
    {"source_ip_engine_missing", Error,
     "The source-address engine is not installed on this server, so source IP rules cannot take effect.",
     "موتور IP مبدأ روی این سرور نصب نیست، پس قوانین IP مبدأ اعمال نمی\u200cشوند.",
     "source ip engine is not installed (missing vantorel-bpf)"},
    {"source_ip_engine_timed_out:", Error, "The source-address engine gave no answer within {} ms; the rules were not applied.",
     "موتور IP مبدأ در {} میلی\u200cثانیه پاسخی نداد؛ قوانین اعمال نشدند.",
     "source ip engine was stopped after {} ms without an answer"},
    {"source_ip_engine_unreadable", Error,
     "The source-address engine gave an answer the node cannot read; the rules were not applied.",
     "پاسخ موتور IP مبدأ خوانا نبود؛ قوانین اعمال نشدند.", "source ip engine returned invalid response"},
    {"source_ip_engine_key_missing", Error, "The source-address engine's key file is missing; the rules were not applied.",
     "فایل کلید موتور IP مبدأ پیدا نشد؛ قوانین اعمال نشدند.", "source ip engine key is missing"},
    {"socket_protected", Error, "The node itself is protected: it cannot be stopped or restarted from this page.",
     "خود این سرویس محافظت\u200cشده است و از این صفحه متوقف یا ری\u200cاستارت نمی\u200cشود.",
     "castellavor is protected in the web panel and cannot be controlled here"},
    {"socket_action_invalid:", Error, "\u201c{}\u201d is not an action for a service: choose stop, start or restart.",
     "\u00ab{}\u00bb عملیاتی برای سرویس نیست: \u00abتوقف\u00bb، \u00abشروع\u00bb یا \u00abری\u200cاستارت\u00bb را انتخاب کنید.", "unsupported socket action: {}"},
    {"socket_only_stop", Error, "This process belongs to no systemd service, so it can only be stopped.",
     "این پردازش به هیچ سرویس systemd تعلق ندارد، پس فقط می\u200cتوان آن را متوقف کرد.",
     "this process is not mapped to a systemd service, so only stop is available"},
    {"socket_no_target", Error, "This listener has neither a service nor a process the panel can control.",
     "برای این شنونده سرویس یا پردازشی که پنل بتواند کنترل کند پیدا نشد.",
     "no controllable target was found for this app"},
    {"socket_pid_invalid:", Error, "\u201c{}\u201d is not a process number.", "\u00ab{}\u00bb شماره\u200cی پردازش نیست.",
     "invalid process id: {}"},
    {"socket_unit_invalid:", Error, "\u201c{}\u201d is not the name of a service unit.",
     "\u00ab{}\u00bb نام یک سرویس systemd نیست.", "invalid service unit: {}"},
    {"socket_not_listed", Error, "That process or service is no longer in the list: reload the page and try again.",
     "این پردازش یا سرویس دیگر در فهرست نیست: صفحه را دوباره باز کنید و دوباره تلاش کنید.",
     "this process or unit is not in the current socket inventory"},
    {"telegram_bot_test_failed:", Error, "The Telegram bot test failed: {}", "آزمایش ربات تلگرام ناموفق بود: {}",
     "telegram bot test failed: {}"},
    {"telegram_socks_test_failed:", Error, "The SOCKS5 proxy test failed: {}", "آزمایش پراکسی SOCKS5 ناموفق بود: {}",
     "telegram socks5 proxy test failed: {}"},
    {"backup_job_not_found", Error, "That backup job no longer exists.", "این وظیفه\u200cی بکاپ دیگر وجود ندارد.",
     "backup job was not found"},
    {"backup_job_without_targets", Error, "This backup job has no target left: add the job again with a target.",
     "این وظیفه\u200cی بکاپ دیگر مقصدی ندارد: وظیفه را با یک مقصد دوباره بسازید.",
     "no backup target is attached to this job"},
    {"backup_targets_gone", Error, "The targets of this backup job no longer exist.",
     "مقصدهای این وظیفه\u200cی بکاپ دیگر وجود ندارند.", "selected backup targets could not be loaded"},

    // The monitor builder's refusals the form reader words itself.
    {"monitor_tunnel_target_missing", Error,
     "A tunnel monitor needs at least a \u201cTunnel Interface\u201d, an \u201cOuter Remote\u201d or a \u201cSource "
     "Local IP\u201d. Nothing was saved.",
     "مانیتور تونل دست\u200cکم به \u00abاینترفیس تونل\u00bb، \u00abریموت بیرونی\u00bb یا \u00abایپی لوکال مبدا\u00bb "
     "نیاز دارد. چیزی ذخیره نشد.",
     "tunnel monitor needs at least an interface, outer remote, or inner probe"},
    {"monitor_proxy_entry_missing", Error,
     "A SOCKS5, HTTP or HTTPS proxy needs a \u201cLocal Entry / Proxy Host\u201d and a \u201cLocal Entry / Proxy "
     "Port\u201d. Nothing was saved.",
     "پراکسی SOCKS5، HTTP یا HTTPS به \u00abهاست ورودی محلی / پراکسی\u00bb و \u00abپورت ورودی محلی / پراکسی\u00bb "
     "نیاز دارد. چیزی ذخیره نشد.",
     "proxy simulation needs a proxy host and proxy port"},
    {"monitor_wireguard_target_missing", Error,
     "A WireGuard monitor needs a \u201cWireGuard Interface\u201d, a \u201cSource Local IP\u201d or an imported "
     "endpoint. Nothing was saved.",
     "مانیتور WireGuard به \u00abاینترفیس WireGuard\u00bb، \u00abایپی لوکال مبدا\u00bb یا نشانی ایمپورت\u200cشده\u200cی "
     "طرف مقابل نیاز دارد. چیزی ذخیره نشد.",
     "wireguard simulation needs a WireGuard interface, an inner probe, or an imported endpoint"},
    {"monitor_proxy_direct_only", Error,
     "VMess, VLESS, Trojan and Shadowsocks without a local entry host and port: choose \u201cDirect listener "
     "only\u201d as the \u201cLocal Entry Type\u201d, and the monitor checks that the listener is reachable. Nothing "
     "was saved.",
     "برای VMess، VLESS، Trojan و Shadowsocks بدون هاست و پورت ورودی محلی، \u00abفقط لیسنر مستقیم\u00bb را "
     "به\u200cعنوان \u00abنوع ورودی محلی\u00bb انتخاب کنید تا مانیتور دسترسی به لیسنر را بررسی کند. چیزی ذخیره "
     "نشد.",
     "for VMess/VLESS/Trojan/Shadowsocks, choose Direct listener only if you intentionally want a listener "
     "reachability check instead of a real local-entry simulation"},
    {"monitor_proxy_endpoint_missing", Error,
     "VMess, VLESS, Trojan and Shadowsocks monitors need a local entry host and port, or a \u201cListener "
     "Host\u201d and a \u201cListener Port\u201d. Nothing was saved.",
     "مانیتور\u200cهای VMess، VLESS، Trojan و Shadowsocks به هاست و پورت ورودی محلی، یا \u00abهاست لیسنر\u00bb و "
     "\u00abپورت لیسنر\u00bb نیاز دارند. چیزی ذخیره نشد.",
     "VMess/VLESS/Trojan-style simulation needs either a local entry host/port or a remote server host/port"},

    // Codes sent as "code:argument": the argument (a value, a program's error, field names, a monitor ID, an
    // upload's name or a number of seconds) takes the place of {}.
    {"watcher_saved_not_applied:", Warning, "Traffic watcher saved, but the firewall did not take all of its rules: {}",
     "ردیاب ترافیک ذخیره شد، اما فایروال همه\u200cی قانون\u200cهای آن را نپذیرفت: {}"},
    {"telegram_test_not_delivered:", Error, "The test message could not be delivered: {}", "پیام آزمایشی ارسال نشد: {}"},
    {"telegram_test_partly_sent:", Warning, "The test message reached some chats, but not this one: {}",
     "پیام آزمایشی به برخی از چت\u200cها رسید، اما نه به این یکی: {}"},
    {"backup_run_partial:", Warning, "The backup reached only some of its targets. Failed: {}",
     "بکاپ فقط به برخی از مقصدهایش رسید. ناموفق: {}"},
    {"backup_run_with_notes:", Warning, "Backup uploaded to every target, but not everything went in as it was: {}",
     "بکاپ در همه\u200cی مقصدها بارگذاری شد، اما همه\u200cچیز همان\u200cطور که بود در آن نیامد: {}"},
    {"backup_run_failed:", Error, "The backup failed: {}", "بکاپ انجام نشد: {}"},
    {"update_not_started:", Error, "The update did not start: {}", "به\u200cروزرسانی شروع نشد: {}"},
    {"color_invalid:", Error, "{} must be # and six hexadecimal digits, such as #22c55e. Nothing was saved.",
     "{} باید # و شش رقم هگزادسیمال باشد، مانند #22c55e. چیزی ذخیره نشد.", {}, FlashArgument::FieldNames},
    {"telegram_chat_id_invalid:", Error,
     "\u201cTelegram Admin Numeric IDs\u201d holds \u201c{}\u201d, which is not a numeric ID: write one number per line "
     "(a group's ID starts with -). Nothing was saved.",
     "\u00abآیدی عددی ادمین\u200cهای تلگرام\u00bb شامل \u00ab{}\u00bb است که آیدی عددی نیست: در هر خط یک عدد بنویسید "
     "(آیدی گروه با - شروع می\u200cشود). چیزی ذخیره نشد."},
    {"kept_newer_values:", Warning,
     "Saved, except {}: it was changed elsewhere after this page was opened, and that change was kept.",
     "ذخیره شد، به\u200cجز {}: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر نگه داشته شد.", {},
     FlashArgument::FieldNames},
    {"kept_newer_values_secret_cleared:", Warning,
     "Saved, except {}: it was changed elsewhere after this page was opened, and that change was kept. {} was "
     "cleared, since it was given for another host; enter it again if the new host needs one.",
     "ذخیره شد، به\u200cجز {}: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر نگه داشته شد. {} پاک "
     "شد، چون برای هاست دیگری وارد شده بود؛ اگر هاست جدید به آن نیاز دارد، دوباره واردش کنید.",
     {}, FlashArgument::FieldNames},
    {"folder_assignments_kept:", Warning,
     "Folder assignments saved, except for {}: changed or removed elsewhere after this page was opened, and that "
     "was kept.",
     "پوشه\u200cبندی مانیتورها ذخیره شد، به\u200cجز {}: پس از باز شدن این صفحه جای دیگری تغییر کرده یا حذف شده بود و "
     "همان نگه داشته شد."},
    {"folder_name_taken:", Error,
     "A folder named \u201c{}\u201d already exists. Nothing was saved: choose another name, or change that folder in "
     "the list below.",
     "پوشه\u200cای با نام \u00ab{}\u00bb از قبل وجود دارد. چیزی ذخیره نشد: نام دیگری انتخاب کنید یا همان پوشه را در "
     "فهرست پایین تغییر دهید."},
    {"folder_rename_onto_unseen:", Error,
     "Folders were added, renamed or deleted after this page was opened, and a folder named \u201c{}\u201d exists "
     "now. Nothing was saved: open the page again and look at that folder; renamed onto it, this folder's monitors "
     "join it.",
     "پس از باز شدن این صفحه پوشه\u200cهایی ساخته، تغییرنام داده یا حذف شده\u200cاند و اکنون پوشه\u200cای با نام "
     "\u00ab{}\u00bb وجود دارد. چیزی ذخیره نشد: صفحه را دوباره باز کنید و آن پوشه را ببینید؛ با تغییر نام به همان "
     "نام، مانیتورهای این پوشه به آن می\u200cپیوندند."},
    {"folder_assignment_folder_gone:", Error,
     "The folder \u201c{}\u201d chosen below is not one this page was opened with: it was made, renamed or deleted "
     "since. Nothing was saved: open the page again and choose the folders anew.",
     "پوشه\u200cی \u00ab{}\u00bb که در پایین انتخاب شده از پوشه\u200cهایی نیست که این صفحه با آن\u200cها باز شد: "
     "پس از آن ساخته، تغییرنام داده یا حذف شده است. چیزی ذخیره نشد: صفحه را دوباره باز کنید و پوشه\u200cها را از نو "
     "انتخاب کنید."},
    {"check_id_taken:", Error,
     "A monitor with the ID \u201c{}\u201d already exists. Nothing was saved: change the label, or type another "
     "\u201cMonitor ID\u201d under Advanced Setup, or edit that monitor.",
     "مانیتوری با شناسه\u200cی \u00ab{}\u00bb از قبل وجود دارد. چیزی ذخیره نشد: عنوان را تغییر دهید، یا در "
     "راه\u200cاندازی پیشرفته \u00abشناسه مانیتور\u00bb دیگری وارد کنید، یا همان مانیتور را ویرایش کنید."},
    {"monitor_port_invalid:", Error, "The field \u201c{}\u201d needs a port from 1 to 65535. Nothing was saved.",
     "فیلد \u00ab{}\u00bb باید پورتی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_host_invalid:", Error,
     "The field \u201c{}\u201d must be a host name (international names too) or an IP address. Nothing was saved.",
     "فیلد \u00ab{}\u00bb باید نام هاست (نام\u200cهای بین\u200cالمللی هم) یا آدرس IP باشد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_host_has_url_parts:", Error,
     "The field \u201c{}\u201d takes only a host name or an IP address: enter the port and the path in their own fields, "
     "without http:// or https://. Nothing was saved.",
     "فیلد \u00ab{}\u00bb فقط نام هاست یا آدرس IP را می\u200cپذیرد: پورت و مسیر را بدون http:// یا https:// در فیلدهای "
     "خودشان وارد کنید. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_text_has_control:", Error, "The field \u201c{}\u201d contains control characters. Nothing was saved.",
     "فیلد \u00ab{}\u00bb نویسه\u200cهای کنترلی دارد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_text_too_long:", Error, "The field \u201c{}\u201d is too long. Nothing was saved.",
     "فیلد \u00ab{}\u00bb بیش از حد طولانی است. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_interface_invalid:", Error,
     "The field \u201c{}\u201d is not an interface name the system accepts: 1 to 15 characters without blanks, "
     "\u201c/\u201d or \u201c:\u201d, not starting with \u201c-\u201d (for SSH tunnels: tun and a number); the system takes "
     "some characters, such as \u2020 and \u0660, for blanks too. Nothing was saved.",
     "فیلد \u00ab{}\u00bb نام اینترفیس قابل\u200cقبولی نیست: ۱ تا ۱۵ نویسه بدون فاصله، \u00ab/\u00bb یا \u00ab:\u00bb و بدون "
     "\u00ab-\u00bb در ابتدا (برای تونل SSH: پیشوند \u00abtun\u00bb و پس از آن یک عدد، مانند \u00abtun0\u00bb)؛ سیستم برخی "
     "نویسه\u200cها، مانند \u2020 و \u0660، را هم فاصله به شمار می\u200cآورد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_host_reads_as_number:", Error,
     "The field \u201c{}\u201d reads as a number, which ping, curl and the resolver take for another address (a "
     "leading 0 is octal: 010 is 8). Write an IPv4 address as four decimal numbers without leading zeros, or a host "
     "name. Nothing was saved.",
     "فیلد \u00ab{}\u00bb به شکل عدد خوانده می\u200cشود و ping، curl و نام\u200cیابی سیستم آن را نشانی دیگری می\u200cگیرند (صفر "
     "ابتدایی مبنای هشت است: 010 یعنی 8). نشانی IPv4 را با چهار عدد دهدهی بدون صفر ابتدایی بنویسید، یا نام هاست "
     "وارد کنید. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_host_short_number:", Error,
     "The field \u201c{}\u201d is a short form of an IPv4 address, which ip reads otherwise than ping (10.1 is "
     "10.1.0.0 to ip and 10.0.0.1 to ping). Write the address as four decimal numbers. Nothing was saved.",
     "فیلد \u00ab{}\u00bb شکل کوتاه یک نشانی IPv4 است که ip و ping آن را دو نشانی متفاوت می\u200cخوانند (10.1 برای ip "
     "یعنی 10.1.0.0 و برای ping یعنی 10.0.0.1). نشانی را با چهار عدد دهدهی بنویسید. چیزی ذخیره نشد.",
     {}, FlashArgument::FormField},
    {"monitor_status_code_invalid:", Error,
     "The field \u201c{}\u201d takes HTTP status codes from 100 to 599, separated by commas (blank for every status "
     "from 200 to 399). Nothing was saved.",
     "فیلد \u00ab{}\u00bb کدهای وضعیت HTTP از ۱۰۰ تا ۵۹۹ را می\u200cپذیرد که با ویرگول جدا شده\u200cاند (خالی برای "
     "همه\u200cی وضعیت\u200cهای ۲۰۰ تا ۳۹۹). چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_network_invalid:", Error,
     "The field \u201c{}\u201d takes IP addresses or networks such as 10.0.0.1/30, the prefix length without leading "
     "zeros (030 would be read as octal 24). Nothing was saved.",
     "فیلد \u00ab{}\u00bb آدرس IP یا شبکه\u200cای مانند 10.0.0.1/30 را می\u200cپذیرد و طول پیشوند باید بدون صفر "
     "ابتدایی باشد (030 در مبنای هشت یعنی 24). چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_tunnel_key_invalid:", Error,
     "The field \u201c{}\u201d takes a GRE key as a decimal number without leading zeros, as 0x and hex digits, or as "
     "an IPv4 address. Nothing was saved.",
     "فیلد \u00ab{}\u00bb کلید GRE را به شکل عدد دهدهی بدون صفر ابتدایی، 0x با رقم\u200cهای هگز، یا آدرس IPv4 "
     "می\u200cپذیرد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_url_host_reads_as_number:", Error,
     "The host of the address in the field \u201c{}\u201d reads as a number, which curl takes for another address (a "
     "leading 0 is octal: 010 is 8). Write an IPv4 address as four decimal numbers without leading zeros, or a host "
     "name. Nothing was saved.",
     "میزبان نشانی فیلد \u00ab{}\u00bb به شکل عدد خوانده می\u200cشود و curl آن را نشانی دیگری می\u200cگیرد (صفر ابتدایی "
     "مبنای هشت است: 010 یعنی 8). نشانی IPv4 را با چهار عدد دهدهی بدون صفر ابتدایی بنویسید، یا نام هاست وارد کنید. "
     "چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_url_invalid:", Error,
     "The field \u201c{}\u201d takes an http:// or https:// address of a host name or an IP address (an IPv6 address "
     "in brackets). Nothing was saved.",
     "فیلد \u00ab{}\u00bb نشانی http:// یا https:// با نام هاست یا آدرس IP را می\u200cپذیرد (آدرس IPv6 در کروشه). "
     "چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"image_too_many_pixels:", Error,
     "The image \u201c{}\u201d has more than 40 megapixels; choose a smaller one. Nothing was saved.",
     "تصویر \u00ab{}\u00bb بیش از ۴۰ مگاپیکسل دارد؛ تصویر کوچک\u200cتری انتخاب کنید. چیزی ذخیره نشد."},
    {"image_unreadable:", Error,
     "The file \u201c{}\u201d is not an image the server can read; choose a PNG, JPEG, GIF or ICO file. Nothing was saved.",
     "فایل \u00ab{}\u00bb تصویری نیست که سرور بتواند بخواند؛ یک فایل PNG، JPEG، GIF یا ICO انتخاب کنید. چیزی ذخیره نشد."},
    {"image_conversion_too_long:", Error,
     "Converting the image \u201c{}\u201d took longer than the server allows, and was stopped; save it again as an "
     "ordinary PNG or JPEG and choose that file. Nothing was saved.",
     "تبدیل تصویر \u00ab{}\u00bb بیش از زمان مجاز سرور طول کشید و متوقف شد؛ آن را دوباره به\u200cصورت یک فایل PNG یا JPEG "
     "معمولی ذخیره و همان را انتخاب کنید. چیزی ذخیره نشد."},
    {"password_retry_later:", Error,
     "Too many wrong passwords from this address; try again in {} seconds. Nothing was changed.",
     "رمزهای نادرست زیادی از این نشانی وارد شده است؛ {} ثانیه\u200cی دیگر دوباره تلاش کنید. چیزی تغییر نکرد."},
    {"monitor_kept_newer_values:", Warning,
     "Saved, except {}: it was changed elsewhere after this page was opened, and that change was kept.",
     "ذخیره شد، به\u200cجز {}: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر نگه داشته شد.", {},
     FlashArgument::FormFields},
    {"monitor_secrets_left_behind:", Warning,
     "Monitor saved. Cleared: {}, which was given for the server this monitor pointed at before; enter it again if "
     "the new server needs it.",
     "مانیتور ذخیره شد. پاک شد: {}، که برای سروری وارد شده بود که این مانیتور پیش‌تر به آن اشاره می‌کرد؛ اگر "
     "سرور جدید به آن نیاز دارد، دوباره واردش کنید.",
     {}, FlashArgument::FormFields},
    {"monitor_kept_newer_values_secrets_left_behind:", Warning,
     "Saved, except {}: it was changed elsewhere after this page was opened, and that change was kept. Cleared: {}, "
     "which was given for the server this monitor pointed at before; enter it again if the new server needs it.",
     "ذخیره شد، به\u200cجز {}: پس از باز شدن این صفحه جای دیگری تغییر کرده بود و همان تغییر نگه داشته شد. پاک شد: "
     "{}، که برای سروری وارد شده بود که این مانیتور پیش\u200cتر به آن اشاره می\u200cکرد؛ اگر سرور جدید به آن نیاز "
     "دارد، دوباره واردش کنید.",
     {}, FlashArgument::FormFields},
    {"check_saved_as_read:", Warning,
     "Monitor saved, in the form its programs read: {} (an address given as a hex, short or whole number as the four "
     "decimal numbers it stands for; HTTP status codes outside 100 to 599, which no server answers with, left out; a "
     "test URL with http:// where it had no scheme, and its port without leading zeros).",
     "مانیتور به همان شکلی ذخیره شد که برنامه\u200cهایش می\u200cخوانند: {} (نشانی\u200cای که به شکل عدد هگز، کوتاه یا "
     "یکپارچه نوشته شده بود با همان چهار عدد دهدهی\u200cای که نشان می\u200cدهد؛ کدهای وضعیت HTTP بیرون از ۱۰۰ تا ۵۹۹، که "
     "هیچ سروری با آن\u200cها پاسخ نمی\u200cدهد، کنار گذاشته شدند؛ نشانی آزمایشی بدون http:// یا https:// با http:// "
     "نوشته شد و پورت آن بدون صفرهای ابتدایی).",
     {}, FlashArgument::FormFields},
    {"monitor_field_required:", Error, "Enter a value in the field \u201c{}\u201d. Nothing was saved.",
     "فیلد \u00ab{}\u00bb را پر کنید. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_kind_unsupported:", Error, "\u201c{}\u201d is not a monitor type. Nothing was saved.",
     "\u00ab{}\u00bb نوع مانیتور نیست. چیزی ذخیره نشد.", "unsupported monitor type: {}"},
    {"monitor_json_invalid:", Error, "The posted monitor definition does not read: {}. Nothing was saved.",
     "تعریف مانیتور فرستاده\u200cشده خوانده نشد: {}. چیزی ذخیره نشد.", "invalid check json: {}"},
    {"monitor_stored_unreadable:", Error,
     "The stored monitor does not read ({}), so it cannot be edited; it can still be deleted. Nothing was saved.",
     "مانیتور ذخیره\u200cشده خوانده نمی\u200cشود ({})، پس ویرایش نمی\u200cشود؛ هنوز می\u200cتوان آن را حذف کرد. چیزی "
     "ذخیره نشد.",
     "failed to parse stored monitor {}"},
    {"monitor_edit_unmergeable:", Error, "The edit could not be combined with the stored monitor ({}). Nothing was saved.",
     "ویرایش با مانیتور ذخیره\u200cشده ترکیب نشد ({}). چیزی ذخیره نشد.", "failed to keep stored {}"},
    {"monitor_import_unreadable:", Error,
     "The link or configuration in \u201cImport Link or Config\u201d does not read: {}. Nothing was saved.",
     "لینک یا کانفیگ \u00abایمپورت لینک یا کانفیگ\u00bb خوانده نشد: {}. چیزی ذخیره نشد."},
    {"monitor_defaults_failed:", Error, "The tunnel's remaining settings could not be filled in: {}. Nothing was saved.",
     "تنظیمات باقی\u200cمانده\u200cی تونل پر نشد: {}. چیزی ذخیره نشد."},
    {"monitor_local_port_failed:", Error, "No free local port was found for the local entry: {}. Nothing was saved.",
     "پورت محلی آزادی برای ورودی محلی پیدا نشد: {}. چیزی ذخیره نشد."},
    {"password_check_busy", Error, "The server is busy checking passwords; try again in a moment. Nothing was changed.",
     "سرور سرگرم بررسی رمزهاست؛ کمی بعد دوباره تلاش کنید. چیزی تغییر نکرد.", "server is busy; retry shortly"},
    {"monitor_id_invalid:", Error, "The field \u201c{}\u201d must not be empty. Nothing was saved.",
     "فیلد \u00ab{}\u00bb نباید خالی باشد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_interval_too_long:", Error,
     "The field \u201c{}\u201d takes at most 604800 seconds (7 days). Nothing was saved.",
     "فیلد \u00ab{}\u00bb حداکثر ۶۰۴۸۰۰ ثانیه (۷ روز) را می\u200cپذیرد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
    {"monitor_timeout_too_long:", Error,
     "The field \u201c{}\u201d takes at most 600000 ms (10 minutes). Nothing was saved.",
     "فیلد \u00ab{}\u00bb حداکثر ۶۰۰۰۰۰ میلی\u200cثانیه (۱۰ دقیقه) را می\u200cپذیرد. چیزی ذخیره نشد.", {}, FlashArgument::FormField},
});

// The notice's text with "{}" replaced by the argument.
std::string filled_notice(std::string_view text, std::string_view argument) {
    // The table's text is a view of constant characters, so the replacement is made in a copy that
    // the caller then owns.
    std::string out(text);
    // Just the first "{}" is replaced, which lets with_field_labels call this once per group and
    // fill the marks from left to right. For example, "The backup failed: {}" with "disk full"
    // becomes "The backup failed: disk full". A text without a mark comes back unchanged, and the
    // argument is then dropped without an error.
    if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, argument);
    return out;
}

// The comma-separated keys, trimmed, empty ones left out.
std::vector<std::string> listed_keys(std::string_view keys) {
    // The result owns its strings, unlike that of key_groups. admin_notice_for_flash stores these
    // lists in the notice it returns, and that notice outlives the argument string the keys were
    // cut from.
    std::vector<std::string> out;
    // Each round takes one key off the front, so the loop ends when nothing is left. Take "a, ,b":
    // the first round yields "a" and leaves " ,b", the second yields a blank that is dropped and
    // leaves "b", and the third yields "b" and empties the view. An empty input gives an empty
    // list.
    while (!keys.empty()) {
        const std::size_t comma = keys.find(',');
        // When no comma is left, `comma` is npos and substr takes the whole rest, so the last key
        // needs no code of its own after the loop. The key stays valid when `keys` is shortened
        // below, because that moves the view and leaves the characters alone.
        const std::string_view key = trim(keys.substr(0, comma));
        // npos has to be handled apart: npos + 1 wraps around to 0, which would remove nothing and
        // keep the loop on the last key forever. With a comma, the extra 1 steps over the comma
        // itself, so "a," leaves an empty view and ends the loop.
        keys.remove_prefix(comma == std::string_view::npos ? keys.size() : comma + 1);
        // The test comes after trimming, so a key made of blanks is left out as well as one
        // between two adjacent commas. A blank key would otherwise reach the page as an empty
        // label.
        if (!key.empty()) out.emplace_back(key);
    }
    return out;
}

// "a,b;c" as its groups "a,b" and "c".
std::vector<std::string_view> key_groups(std::string_view keys) {
    // These are views into the caller's characters, so the string behind `keys` must outlive the
    // result. Both callers use the groups inside a loop while that string is still in scope.
    std::vector<std::string_view> groups;
    // The search is repeated on the shortened view, so `end` always counts from the start of what
    // is left. With "a,b;c", `end` is 3, the group is "a,b", and removing 4 characters leaves "c",
    // in which no further ';' is found.
    for (std::size_t end = keys.find(';'); end != std::string_view::npos; end = keys.find(';')) {
        // An empty group is kept, unlike an empty key in listed_keys, because a group's position
        // decides which "{}" it belongs to. In ";c" the first group is empty and "c" still belongs
        // to the second mark; dropping the empty one would move "c" into the wrong part of the
        // sentence.
        groups.push_back(keys.substr(0, end));
        keys.remove_prefix(end + 1);
    }
    // What follows the last ';' is a group too, so the result has at least one element. Keys
    // without any ';' form one group, and an empty input gives one empty group.
    groups.push_back(keys);
    return groups;
}

// The text with each group of keys ("a,b;c") in place of its next "{}": the labels the page shows
// for them, each in the page's quotation marks; a key without a label is shown as it is.
std::string with_field_labels(std::string_view text, std::string_view keys, UiLanguage language) {
    // The sentence is filled step by step: each group replaces the first mark still open, so the
    // text after one round is the input of the next. The argument should bring one group for each
    // "{}" of the sentence; groups beyond the last mark change nothing.
    std::string out(text);
    for (std::string_view group : key_groups(keys)) {
        // One list is built per group, so all keys of a group end up in the same place in the
        // sentence. For "a,b;c" the first mark receives the labels of a and b together, and the
        // second mark receives the label of c alone.
        std::vector<std::string> labels;
        for (const std::string& key : listed_keys(group)) {
            // The language chosen for the sentence is used for the labels as well, so a Persian
            // notice names the fields by their Persian labels.
            const std::string_view label = ui_text(language, key);
            // Both branches are made string views so that the conditional has one type, and
            // emplace_back then copies the characters. The copy is needed where the key itself is
            // shown: `key` belongs to the temporary list of this inner loop, which is gone by the
            // time the labels are joined below.
            labels.emplace_back(label.empty() ? std::string_view(key) : label);
        }
        // The labels are joined and quoted before they go in, so the sentence needs no quotation
        // marks of its own around such a mark. That is why the FieldNames rows write a bare {}
        // where other rows put typographic quotes around it.
        out = filled_notice(out, quoted_labels(labels, language));
    }
    return out;
}

// A control byte in the target could split the Location header or end the line early.
bool has_control_byte(std::string_view text) {
    // One such byte anywhere is enough to turn the whole value down; redirect_with_flash then
    // falls back to its default path instead of trying to repair the value. An empty text has
    // none.
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed. Without the cast, a UTF-8 byte such as 0xD9 would read as -39,
        // count as less than 0x20, and make any path with Persian letters look like one with
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        // The range below 0x20 covers carriage return (0x0D) and line feed (0x0A), the two that
        // end a header line, along with tab and NUL. DEL (0x7F) is the one control byte of ASCII
        // above that range. Bytes from 0x80 up pass.
        return byte < 0x20 || byte == 0x7f;
    });
}

// Finds the row whose code equals the whole text, letter for letter, or gives null. Some codes are
// plain sentences, such as "backup target saved", and are found here too. If a handler's sentence
// and its row drift apart by one character, the row is no longer found, and even a success then
// appears under the failure heading of admin_notice_for_flash. Change both together.
const FlashNotice* find_flash_code(std::string_view flash) {
    // The loop variable has to be a reference. Its address is returned, and it must point into the
    // constant table, which lives as long as the program, not to a copy that ends with the loop.
    for (const FlashNotice& notice : kFlashNotices)
        if (notice.code == flash) return &notice;
    return nullptr;
}

// The row of a code that takes an argument and starts `flash`.
const FlashNotice* find_code_with_argument(std::string_view flash) {
    // Both tests are needed. Without the one for the colon, "check_saved_as_read:x" would stop at
    // the row "check_saved", which stands higher in the table and is also a prefix of it. The
    // colon inside the compared code keeps related codes apart as well:
    // "kept_newer_values_secret_cleared:a;b" does not start with "kept_newer_values:", so each
    // text reaches its own row.
    for (const FlashNotice& notice : kFlashNotices)
        if (notice.code.ends_with(':') && flash.starts_with(notice.code)) return &notice;
    return nullptr;
}

// Whether `text` reads as `pattern`, where '*' stands for any text and "{}" for the part that is
// kept in `argument`. The literal parts are found in order, the first at the start and the last
// at the end.
bool matches_wording(std::string_view pattern, std::string_view text, std::string& argument) {
    std::vector<std::string_view> literals;
    // There is one gap fewer than there are literals, so the gap in front of literals[i] is
    // captures[i - 1], as the matching loop below uses it.
    std::vector<bool> captures;  // whether the gap after literals[i] is the argument
    while (true) {
        // A '*' in a pattern cannot be escaped. Where the wording contains a real star, as in "or
        // * for any" of the traffic watcher's source check, the star is a gap like any other and
        // simply matches itself in the text.
        const std::size_t star = pattern.find('*');
        const std::size_t brace = pattern.find("{}");
        // find returns npos when a mark is absent, and npos is the largest size_t value, so the
        // minimum picks the mark that exists, or the nearer one when both do. It is npos only when
        // no gap is left.
        const std::size_t gap = std::min(star, brace);
        // The literal is stored before the test for the end, so the text after the last gap is
        // stored too, even when it is empty. At least one literal therefore exists, which front()
        // below relies on. With `gap` at npos, substr takes the whole rest.
        literals.push_back(pattern.substr(0, gap));
        if (gap == std::string_view::npos) break;
        // Past the break, `gap` is a real position. If it equals `brace`, the "{}" came first and
        // its text is wanted; otherwise the gap is a '*' whose text is thrown away.
        captures.push_back(gap == brace);
        // The mark is removed together with the literal in front of it: two characters for "{}",
        // one for '*'. Removing too few would leave a '}' at the start of the next literal, and
        // the pattern would no longer match its own wording.
        pattern.remove_prefix(gap + (gap == brace ? 2 : 1));
    }
    // The first literal is anchored to the start, so a known sentence quoted in the middle of a
    // longer text is not taken for the sentence itself. A pattern that begins with a gap, such as
    // "* refused the rule: {}", has an empty first literal, which every text starts with.
    if (!text.starts_with(literals.front())) return false;
    // `at` is the position in the text just behind what has been matched so far. Each later
    // literal must begin there or further on, so no character is used for two literals.
    std::size_t at = literals.front().size();
    // The loop starts at 1 because the first literal is already matched. A pattern without gaps
    // has just that one literal, skips the loop, and is decided by the final comparison.
    for (std::size_t i = 1; i < literals.size(); ++i) {
        // The last literal is treated apart, since it has to close the text instead of merely
        // occurring in it. If it were searched like the others, an empty last literal would be
        // found at once at `at`, the gap before it would be empty, and a pattern ending in "{}"
        // would match only a text that stops there.
        const bool last = i + 1 == literals.size();
        // The last literal is measured from the end. For "source ip engine was stopped after 500
        // ms without an answer", `at` is 35, the text has 59 characters and the last literal 21,
        // so `found` is 38 and the argument is the 3 characters "500". The length test keeps the
        // two ends from overlapping: "abc" does not match "ab*bc", although it starts with "ab"
        // and ends with "bc". Literals in between take their leftmost place from `at` on, and no
        // other place is tried later.
        const std::size_t found = last ? (text.size() >= at + literals[i].size() && text.ends_with(literals[i])
                                              ? text.size() - literals[i].size()
                                              : std::string_view::npos)
                                       : text.find(literals[i], at);
        // One literal that cannot be placed rejects the pattern. The caller then goes on to the
        // next row of the table.
        if (found == std::string_view::npos) return false;
        // The gap runs from the end of the previous literal to the start of this one and may be
        // empty. The argument is written before the remaining literals are checked, so its content
        // counts only when the function returns true. There is room for one captured part: a
        // second "{}" in the same pattern would overwrite the first.
        if (captures[i - 1]) argument = text.substr(at, found - at);
        at = found + literals[i].size();
    }
    // For a pattern without gaps this is the test that nothing follows the literal, so the match
    // amounts to plain equality. With gaps, the last literal was placed at the very end and the
    // comparison holds.
    return at == text.size();
}

}  // namespace

// Gives code outside the unnamed namespace a read-only view of the table without a copy. The table
// exists for the whole run, so the span and pointers into it do not expire.
std::span<const FlashNotice> flash_notice_table() { return kFlashNotices; }

// Translates a sentence into the code of its row, so that the page can show it in the reader's
// language. "no free traffic-control slot: delete a speed limit first (at most 5)" becomes
// "speed_limit_no_slot:5", and "speed limit protocol must be tcp or udp" becomes
// "speed_limit_protocol_invalid". Text that fits no row is passed on as it is, so callers may hand
// over codes, known sentences and free error texts alike.
std::string flash_code_for(std::string_view text) {
    // Text that is a code already must be recognised before the wordings are tried. Otherwise
    // "update_not_started:x refused the rule: y" would fit the wording "* refused the rule: {}"
    // and turn into "forward_rule_refused:y", losing what had really failed. It also means that
    // translating a result a second time leaves it unchanged.
    if (find_flash_code(text) || find_code_with_argument(text)) return std::string(text);
    for (const FlashNotice& notice : kFlashNotices) {
        // The string is made anew for each row, because matches_wording may write to it before it
        // rejects a pattern. Nothing from a row that failed can then end up behind the code of a
        // row that fits.
        std::string argument;
        // Rows without a wording have to be skipped by a test of their own. An empty pattern
        // matches an empty text, so without the test an empty outcome would take the code of the
        // first such row, "login_ok", and report a successful login.
        if (notice.from_text.empty() || !matches_wording(notice.from_text, text, argument)) continue;
        // The rows whose wording holds a "{}" have codes that end in ':', so joining the two gives
        // the "code:argument" form that find_code_with_argument takes apart again. For wordings
        // without "{}" the argument is still empty and the bare code is returned. A new row must
        // keep to this pairing of mark and colon.
        return std::string(notice.code) + argument;
    }
    // Free text, such as a program's own error, is not an error of this function. It travels in
    // the redirect as it is, and the page shows it under the failure heading.
    return std::string(text);
}

// Tells whether a request about a row has to be refused. An empty result means that the row is
// there and the caller may go on; a string is the text of the refusal. Callers must not read the
// empty result as a failure, since the sense is the reverse of a plain "does it exist" test.
std::optional<std::string> gone_row_refusal(const std::string& database_path, std::string_view table, std::int64_t id) {
    auto there = row_id_exists(database_path, table, id);
    // `there` carries two answers. This line asks whether the lookup itself worked, and the next
    // one asks for its yes or no. The order matters, because the value may be read only when there
    // is no error. A database failure thus reports its own error and does not claim that the row
    // is gone.
    if (!there) return there.error();
    // The lookup worked and found no row with this id in the table, so the refusal is the shared
    // constant for that case instead of a text made up here.
    if (!*there) return std::string(kDeleteGone);
    return std::nullopt;
}

// Builds the notice for a received flash value, trying the most exact reading first: a whole code,
// a code with an argument, then free text. Every value that is not empty produces a notice, so an
// unknown code is shown rather than lost.
std::optional<AdminNotice> admin_notice_for_flash(const std::optional<std::string>& flash, UiLanguage language) {
    // A missing parameter and an empty one are treated alike: no notice is shown. Without the
    // second test, an empty value would fall through to the last return and put a bare failure
    // heading on the page.
    if (!flash || flash->empty()) return std::nullopt;
    // localized takes the Persian text before the English one, while the rows of the table list
    // English first. Naming the members here avoids mixing them up; swapping the two arguments
    // would compile and show each reader the other language.
    if (const FlashNotice* notice = find_flash_code(*flash))
        return AdminNotice{notice->kind, std::string(localized(language, notice->persian, notice->english)), {}};
    if (const FlashNotice* notice = find_code_with_argument(*flash)) {
        // The argument is what follows the code, whose length includes the colon:
        // "update_not_started:no space" leaves "no space". Sentences of the node inside it are
        // translated first and the cut comes last, because a translation can be longer than its
        // source. redirect_with_flash has cut the coded value before, but that limit was applied
        // to the untranslated text.
        const std::string argument =
            truncate_chars(localize_node_sentences(flash->substr(notice->code.size()), language), kFlashTextLimit);
        // From here on the row's argument mode decides who fills the "{}": for form fields the
        // notice carries the keys along with the unfilled sentence, and in the remaining cases the
        // sentence is completed here.
        const std::string_view text = localized(language, notice->persian, notice->english);
        // The page puts the field's visible label in place of "{}" (render_admin_page).
        if (notice->argument == FlashArgument::FormField) return AdminNotice{notice->kind, std::string(text), {}, argument};
        // Several fields can be named here, in groups, so the notice carries lists of keys beside
        // a sentence that keeps its marks. With
        // "monitor_kept_newer_values_secrets_left_behind:a,b;c", fields_named becomes {a, b} and
        // {c}: the first list belongs to "Saved, except {}" and the second to "Cleared: {}".
        if (notice->argument == FlashArgument::FormFields) {
            AdminNotice named{notice->kind, std::string(text), {}};
            // key_groups gives views into `argument`, which ends with this block, but listed_keys
            // copies each key into a string, so the returned notice keeps no reference to it. The
            // lists are appended in the order of the groups, which is the order of the marks in
            // the sentence.
            for (std::string_view group : key_groups(argument)) named.fields_named.push_back(listed_keys(group));
            return named;
        }
        // These keys have labels that ui_text can look up directly, so the sentence is finished
        // here and the notice needs no key beside it.
        if (notice->argument == FlashArgument::FieldNames)
            return AdminNotice{notice->kind, with_field_labels(text, argument, language), {}};
        // In the remaining case the argument is shown as it stands, being a value, a name or an
        // error text. "folder_name_taken:web" gives the sentence that a folder named web already
        // exists.
        return AdminNotice{notice->kind, filled_notice(text, argument), {}};
    }
    // Text that no row knows is taken for an error, whatever it says, with the heading as the
    // notice's text and the message beside it. "disk full" is shown as "Failed:" followed by "disk
    // full". A new success message therefore needs its own row in the table, or it will be
    // presented as a failure. As above, translation comes before the cut, so the limit applies to
    // what is displayed.
    return AdminNotice{Error, std::string(localized(language, "انجام نشد:", "Failed:")),
                       truncate_chars(localize_node_sentences(*flash, language), kFlashTextLimit)};
}

// Answers a form post with a redirect that carries its outcome. The form may name the page to
// return to in "return_to"; if that value is not accepted, default_path is used, so the user still
// gets an answer and the notice. `flash` may be a code, a code with its argument, or a sentence,
// since flash_code_for sorts them out.
HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash) {
    // The value is kept in a named string because `return_to` below is a view into it. Trimming
    // the result of the call directly would leave the view pointing at a temporary that is already
    // gone.
    const std::string field = lookup_form_value(form, "return_to");
    const std::string_view return_to = trim(field);
    std::string target(default_path);
    if (return_to.starts_with("/admin") && !has_control_byte(return_to)) target = std::string(return_to);
    // A target that already has a query gets the parameter added to it: "/admin" becomes
    // "/admin?flash=...", while "/admin?page=2" becomes "/admin?page=2&flash=...". A second '?'
    // would be read as part of the value before it, and the notice would not be found.
    const char separator = target.find('?') == std::string::npos ? '?' : '&';
    // The order of the three calls matters. The code is looked up on the full text, since the
    // wordings are matched through to their last character and a shortened sentence would fit
    // none. The cut comes before the encoding, because cutting afterwards could split an escape
    // such as "%D9" and leave a broken one at the end. The encoding comes last, so that '&', '#'
    // or blanks in an argument stay inside the parameter.
    return redirect_response(target + separator + "flash=" +
                             form_url_encode(truncate_chars(flash_code_for(flash), kFlashTextLimit)));
}

}  // namespace castellavor
