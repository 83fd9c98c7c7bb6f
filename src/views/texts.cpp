/*
 * Turns a label key and a language into Persian or English display text, taken from a fixed table
 * built at compile time. The table holds views over string literals, so a lookup copies and
 * allocates nothing and its result stays valid for the whole run. Two compile-time checks guard
 * the table, one on its length and one on its key order, and the binary search in ui_text depends
 * on the second. Nothing here changes at run time, so several threads can look up texts at once
 * without a lock.
 */
#include "views/texts.hpp"

#include <algorithm>
#include <array>

namespace castellavor {
namespace {

// One row with both wordings side by side. Rows are filled by position: swapping the two wordings
// still compiles and shows the wrong language, and a row with its third string missing leaves the
// English text empty.
struct UiTextEntry {
    // Compared byte by byte, so case counts. The underscore sorts before the lowercase letters,
    // and a key sorts before its own longer forms: "rate", "rate_unit", "remote".
    std::string_view key;
    std::string_view persian;
    // Plain text rather than markup, like the Persian one: "Branding & UI" holds a bare ampersand,
    // so it has to be escaped when it is written into HTML.
    std::string_view english;
};

// Sorted by key, so a lookup is a binary search over constants.
constexpr std::array kUiTexts = {
    UiTextEntry{"actions", "عملیات", "Actions"},
    UiTextEntry{"add_speed_limit", "افزودن محدودیت", "Add Limit"},
    UiTextEntry{"add_watcher", "افزودن ردیاب", "Add Watcher"},
    UiTextEntry{"admin_base_url", "آدرس مدیریت", "Admin Base URL"},
    UiTextEntry{"admin_login", "ورود مدیر", "Administrator Login"},
    UiTextEntry{"admin_panel", "پنل مدیریت", "Admin Panel"},
    UiTextEntry{"applied", "اعمال\u200cشده", "Applied"},
    UiTextEntry{"apply_tcp_limit", "اعمال محدودیت TCP", "Apply TCP Limit"},
    UiTextEntry{"background_color", "رنگ پس\u200cزمینه", "Background Color"},
    UiTextEntry{"bind_addr", "آدرس شنود", "Listen Address"},
    UiTextEntry{"branding", "برندینگ و ظاهر", "Branding & UI"},
    UiTextEntry{"contact", "تماس با ما", "Contact Us"},
    UiTextEntry{"contact_email", "ایمیل تماس", "Contact Email"},
    UiTextEntry{"contact_phone", "تلفن", "Phone"},
    UiTextEntry{"contact_telegram", "تلگرام", "Telegram"},
    UiTextEntry{"dark", "تاریک", "Dark"},
    UiTextEntry{"dark_mode", "حالت نمایش", "Theme Mode"},
    UiTextEntry{"default_language", "زبان پیش\u200cفرض", "Default Language"},
    UiTextEntry{"delete", "حذف", "Delete"},
    UiTextEntry{"delete_confirm", "حذف شود؟", "Delete this item?"},
    UiTextEntry{"direction", "جهت", "Direction"},
    UiTextEntry{"enabled", "فعال", "Enabled"},
    UiTextEntry{"endpoint", "مقصد", "Endpoint"},
    UiTextEntry{"error", "خطا", "Error"},
    UiTextEntry{"family", "خانواده IP", "Family"},
    UiTextEntry{"favicon_url", "آدرس آیکون", "Favicon URL"},
    UiTextEntry{"folder_logo_shape", "شکل لوگو", "Logo Shape"},
    UiTextEntry{"folder_logo_url", "لوگوی پوشه", "Folder Logo"},
    UiTextEntry{"folder_name", "نام پوشه", "Folder Name"},
    UiTextEntry{"interface", "اینترفیس", "Interface"},
    UiTextEntry{"interval_secs", "فاصله نمونه\u200cبرداری", "Sampling Interval"},
    UiTextEntry{"kind", "نوع", "Kind"},
    UiTextEntry{"label", "عنوان", "Label"},
    UiTextEntry{"latency", "تاخیر", "Latency"},
    UiTextEntry{"latest_checks", "آخرین نتایج مانیتورینگ", "Latest Monitoring Results"},
    UiTextEntry{"light", "روشن", "Light"},
    UiTextEntry{"limit_per_ip", "حداکثر اتصال هر IP", "Per-IP Connection Limit"},
    UiTextEntry{"listen_port", "پورت پنل", "Panel Port"},
    UiTextEntry{"live_charts", "نمودارهای زنده", "Live Charts"},
    UiTextEntry{"local", "لوکال", "Local"},
    UiTextEntry{"login_hint", "از حساب مدیریتی که هنگام راه\u200cاندازی ساخته شده استفاده کنید.",
                "Use the administrator account created during setup."},
    UiTextEntry{"logo_url", "آدرس لوگو", "Logo URL"},
    UiTextEntry{"logout", "خروج", "Logout"},
    UiTextEntry{"message", "پیام", "Message"},
    UiTextEntry{"monitor_json", "JSON مانیتور", "Monitor JSON"},
    UiTextEntry{"nginx_snippet", "نمونه تنظیم Nginx برای دامنه و SSL", "Suggested Nginx snippet for domain and SSL"},
    UiTextEntry{"no_metrics", "هنوز نمونه\u200cای از متریک\u200cهای سیستم ثبت نشده است.",
                "No system sample has been captured yet."},
    UiTextEntry{"notes", "یادداشت", "Notes"},
    UiTextEntry{"password", "رمز عبور", "Password"},
    UiTextEntry{"payload", "پی\u200cلود", "Payload"},
    UiTextEntry{"port", "پورت", "Port"},
    UiTextEntry{"primary_color", "رنگ اصلی", "Primary Color"},
    UiTextEntry{"process", "پردازش", "Process"},
    UiTextEntry{"protocol", "پروتکل", "Protocol"},
    UiTextEntry{"public_base_url", "آدرس عمومی", "Public Base URL"},
    UiTextEntry{"public_nodes", "وضعیت مانیتورهای عمومی", "Public Monitor Nodes"},
    UiTextEntry{"public_status", "نمایش عمومی", "Public Status"},
    UiTextEntry{"public_subtitle", "زیرعنوان عمومی", "Public Subtitle"},
    UiTextEntry{"public_title", "عنوان عمومی", "Public Title"},
    UiTextEntry{"public_visible", "نمایش عمومی", "Public"},
    UiTextEntry{"rate", "نرخ", "Rate"},
    UiTextEntry{"rate_unit", "واحد نرخ", "Rate Unit"},
    UiTextEntry{"remote", "ریموت", "Remote"},
    UiTextEntry{"response", "پاسخ", "Response"},
    UiTextEntry{"save", "ذخیره", "Save"},
    UiTextEntry{"save_monitor", "ذخیره مانیتور", "Save Monitor"},
    UiTextEntry{"secondary_color", "رنگ ثانویه", "Secondary Color"},
    UiTextEntry{"self_update_failed", "آخرین به\u200cروزرسانی ناموفق بود:", "The last update failed:"},
    UiTextEntry{"self_update_started", "به\u200cروزرسانی در جریان است.", "An update is running."},
    UiTextEntry{"self_update_succeeded", "آخرین به\u200cروزرسانی با موفقیت نصب شد و سرویس دوباره راه\u200cاندازی شد.",
                "The last update was installed and the service restarted."},
    UiTextEntry{"server_health", "سلامت سرور", "Server Health"},
    UiTextEntry{"server_name", "دامنه", "Server Name"},
    UiTextEntry{"sign_in", "ورود", "Sign In"},
    UiTextEntry{"socket_inventory", "موجودی سوکت\u200cها و اپ\u200cها", "Socket / App Inventory"},
    UiTextEntry{"source_ip", "IP مبدأ", "Source IP"},
    UiTextEntry{"speed", "سرعت", "Speed"},
    UiTextEntry{"speed_limits", "محدودیت سرعت", "Speed Limits"},
    UiTextEntry{"ssl_cert_path", "مسیر گواهی", "SSL Certificate Path"},
    UiTextEntry{"ssl_key_path", "مسیر کلید", "SSL Key Path"},
    UiTextEntry{"ssl_mode", "حالت SSL", "SSL Mode"},
    UiTextEntry{"state", "وضعیت", "State"},
    UiTextEntry{"status", "وضعیت", "Status"},
    UiTextEntry{"system_chart", "نمودار مصرف سیستم", "System Utilization Chart"},
    UiTextEntry{"tcp_conn_limit", "محدودیت اتصال TCP", "TCP Connection Limit"},
    UiTextEntry{"tcp_limit_status", "وضعیت آخرین اعمال", "Last Apply Status"},
    UiTextEntry{"telegram_admin_chat_id", "آیدی عددی ادمین\u200cهای تلگرام", "Telegram Admin Numeric IDs"},
    UiTextEntry{"telegram_failure_threshold", "تعداد خطای پیاپی", "Consecutive Failure Threshold"},
    UiTextEntry{"telegram_socks5_host", "هاست SOCKS5", "SOCKS5 Host"},
    UiTextEntry{"telegram_socks5_password", "رمز عبور SOCKS5", "SOCKS5 Password"},
    UiTextEntry{"telegram_socks5_port", "پورت SOCKS5", "SOCKS5 Port"},
    UiTextEntry{"telegram_socks5_username", "نام کاربری SOCKS5", "SOCKS5 Username"},
    UiTextEntry{"time", "زمان", "Time"},
    UiTextEntry{"traffic", "ترافیک", "Traffic"},
    UiTextEntry{"traffic_watchers", "ردیاب\u200cهای ترافیک", "Traffic Watchers"},
    UiTextEntry{"username", "نام کاربری", "Username"},
};

// The array's size is deduced from its rows, so a row lost or added by accident would otherwise go
// unnoticed. A deliberate change has to update this number too.
static_assert(kUiTexts.size() == 95);
// A row out of place would make the binary search miss keys that are there. Equal neighbours still
// count as sorted, so a duplicate key passes this check and the lookup then returns the first of
// the two.
static_assert(std::ranges::is_sorted(kUiTexts, {}, &UiTextEntry::key));

}  // namespace

// Needs about seven key comparisons for the 95 rows.
std::string_view ui_text(UiLanguage language, std::string_view key) {
    // The result is the first row whose key is not less than the wanted one, which need not be a
    // match: "rates" sorts after "rate_unit" and lands on "remote".
    const auto found = std::ranges::lower_bound(kUiTexts, key, {}, &UiTextEntry::key);
    // Both tests are needed, in this order. A key that sorts past "username" gives end(), which
    // must not be dereferenced; a key such as "rates" gives a neighbour's row, whose text would be
    // the wrong label.
    if (found == kUiTexts.end() || found->key != key) return {};
    // English is the default for a language value other than Persian.
    return language == UiLanguage::Persian ? found->persian : found->english;
}

}  // namespace castellavor
