/*
 * Checks the interface texts that ui_text returns for a key in Persian and English. A handwritten
 * list names the keys to try, and a table holds the pairs that are spelled out in full. For a key
 * outside that table the English text must equal what english_from_key derives from it, while the
 * Persian text only has to be non-empty unless a later test names it. The last test makes sure
 * that a near miss of a key gives nothing.
 */
#include "views/texts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Kept by hand and not read from the lookup itself, so a key dropped there is noticed here. A new
// key has to be added to this list, and to the table below if its English text does not follow
// from its words; the expected count of 88 then changes too.
const std::vector<std::string> kAllKeys = {
    "actions", "add_speed_limit", "add_watcher", "admin_base_url", "admin_login", "admin_panel", "applied",
    "apply_tcp_limit", "background_color", "bind_addr", "branding", "contact", "contact_email", "contact_phone",
    "contact_telegram", "dark", "dark_mode", "default_language", "delete", "delete_confirm", "direction", "enabled",
    "endpoint", "error", "family", "favicon_url", "interface", "interval_secs", "kind", "label", "latency",
    "latest_checks", "light", "limit_per_ip", "live_charts", "local", "login_hint", "logo_url", "logout", "message",
    "monitor_json", "nginx_snippet", "no_metrics", "notes", "password", "payload", "port", "primary_color",
    "process", "protocol", "public_base_url", "public_nodes", "public_status", "public_subtitle", "public_title",
    "public_visible", "rate", "rate_unit", "remote", "response", "save", "save_monitor", "secondary_color",
    "server_health", "server_name", "sign_in", "socket_inventory", "source_ip", "speed", "speed_limits",
    "ssl_cert_path", "ssl_key_path", "ssl_mode", "state", "status", "system_chart", "tcp_conn_limit",
    "tcp_limit_status", "time", "traffic", "traffic_watchers", "username", "listen_port", "telegram_admin_chat_id",
    "telegram_failure_threshold", "telegram_socks5_host", "telegram_socks5_port", "telegram_socks5_username",
};

// The entries whose texts do not follow the key-to-words rule, or whose Persian is notable.
const std::map<std::string, std::pair<std::string, std::string>> kSpelledOut = {
    {"add_speed_limit", {"Add Limit", "افزودن محدودیت"}},
    {"admin_login", {"Administrator Login", "ورود مدیر"}},
    {"bind_addr", {"Listen Address", "آدرس شنود"}},
    {"branding", {"Branding & UI", "برندینگ و ظاهر"}},
    {"contact", {"Contact Us", "تماس با ما"}},
    {"contact_phone", {"Phone", "تلفن"}},
    {"contact_telegram", {"Telegram", "تلگرام"}},
    {"dark_mode", {"Theme Mode", "حالت نمایش"}},
    {"delete_confirm", {"Delete this item?", "حذف شود؟"}},
    {"endpoint", {"Endpoint", "مقصد"}},
    {"family", {"Family", "خانواده IP"}},
    {"interval_secs", {"Sampling Interval", "فاصله نمونه\u200cبرداری"}},
    {"latest_checks", {"Latest Monitoring Results", "آخرین نتایج مانیتورینگ"}},
    {"limit_per_ip", {"Per-IP Connection Limit", "حداکثر اتصال هر IP"}},
    {"local", {"Local", "لوکال"}},
    {"login_hint",
     {"Use the administrator account created during setup.",
      "از حساب مدیریتی که هنگام راه\u200cاندازی ساخته شده استفاده کنید."}},
    {"nginx_snippet", {"Suggested Nginx snippet for domain and SSL", "نمونه تنظیم Nginx برای دامنه و SSL"}},
    {"no_metrics",
     {"No system sample has been captured yet.", "هنوز نمونه\u200cای از متریک\u200cهای سیستم ثبت نشده است."}},
    {"payload", {"Payload", "پی\u200cلود"}},
    {"public_nodes", {"Public Monitor Nodes", "وضعیت مانیتورهای عمومی"}},
    {"public_status", {"Public Status", "نمایش عمومی"}},
    {"public_visible", {"Public", "نمایش عمومی"}},
    {"remote", {"Remote", "ریموت"}},
    {"server_name", {"Server Name", "دامنه"}},
    {"socket_inventory", {"Socket / App Inventory", "موجودی سوکت\u200cها و اپ\u200cها"}},
    {"source_ip", {"Source IP", "IP مبدأ"}},
    {"ssl_cert_path", {"SSL Certificate Path", "مسیر گواهی"}},
    {"state", {"State", "وضعیت"}},
    {"system_chart", {"System Utilization Chart", "نمودار مصرف سیستم"}},
    {"tcp_conn_limit", {"TCP Connection Limit", "محدودیت اتصال TCP"}},
    {"tcp_limit_status", {"Last Apply Status", "وضعیت آخرین اعمال"}},
    {"listen_port", {"Panel Port", "پورت پنل"}},
    {"telegram_admin_chat_id", {"Telegram Admin Numeric IDs", "آیدی عددی ادمین\u200cهای تلگرام"}},
    {"telegram_failure_threshold", {"Consecutive Failure Threshold", "تعداد خطای پیاپی"}},
    {"telegram_socks5_host", {"SOCKS5 Host", "هاست SOCKS5"}},
    {"telegram_socks5_port", {"SOCKS5 Port", "پورت SOCKS5"}},
    {"telegram_socks5_username", {"SOCKS5 Username", "نام کاربری SOCKS5"}},
};

// The English rule: the key's words with initial capitals, a few words in capitals.
std::string english_from_key(const std::string& key) {
    // Words written fully in capitals. Only a whole word between underscores matches, so the ip in
    // "limit_per_ip" would qualify but the same letters inside a longer word would not.
    static const std::map<std::string, std::string> kUpper = {
        {"tcp", "TCP"}, {"ip", "IP"}, {"ssl", "SSL"}, {"url", "URL"}, {"json", "JSON"}};
    std::string out;
    std::size_t start = 0;
    // Cuts the key at its underscores. For "ssl_key_path" the words are ssl, found in the table,
    // then key and path, which get an initial capital, and the result is "SSL Key Path".
    while (start <= key.size()) {
        // After the last underscore find returns npos, and the minimum turns that into the end of
        // the key. start then becomes size + 1, which ends the loop.
        const std::size_t end = std::min(key.find('_', start), key.size());
        std::string word = key.substr(start, end - start);
        if (auto upper = kUpper.find(word); upper != kUpper.end()) {
            word = upper->second;
        } else if (!word.empty()) {
            // Plain ASCII arithmetic that is right only for a letter from a to z, so the first
            // character of a word must be one. The branch above has already ruled out an empty
            // word.
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        // The space goes in before every word but the first, so none is left at the end.
        if (!out.empty()) out += ' ';
        out += word;
        start = end + 1;
    }
    return out;
}

TEST(UiText, HasAllKeysInBothLanguages) {
    // Stops at once if the list has been shortened by accident; otherwise the loops below would
    // simply check fewer keys and still pass.
    ASSERT_EQ(kAllKeys.size(), 88u);
    for (const std::string& key : kAllKeys) {
        // An empty text is also what an unknown key returns, so this check catches a missing entry
        // as well as a blank one.
        EXPECT_FALSE(ui_text(UiLanguage::Persian, key).empty()) << key;
        EXPECT_FALSE(ui_text(UiLanguage::English, key).empty()) << key;
    }
}

TEST(UiText, EnglishFollowsTheKeyOrTheSpelledOutTable) {
    for (const std::string& key : kAllKeys) {
        const auto spelled = kSpelledOut.find(key);
        // The table takes precedence over the rule. Some of its entries, such as server_name,
        // would follow the rule in English and are listed for the sake of their Persian text,
        // which is compared only in this branch.
        if (spelled != kSpelledOut.end()) {
            EXPECT_EQ(ui_text(UiLanguage::English, key), spelled->second.first) << key;
            EXPECT_EQ(ui_text(UiLanguage::Persian, key), spelled->second.second) << key;
        } else {
            EXPECT_EQ(ui_text(UiLanguage::English, key), english_from_key(key)) << key;
        }
    }
    // Written out by hand so that the rule is not checked by english_from_key alone: a mistake
    // shared by the helper and the texts would still show here. All four contain a word in
    // capitals.
    EXPECT_EQ(ui_text(UiLanguage::English, "apply_tcp_limit"), "Apply TCP Limit");
    EXPECT_EQ(ui_text(UiLanguage::English, "admin_base_url"), "Admin Base URL");
    EXPECT_EQ(ui_text(UiLanguage::English, "monitor_json"), "Monitor JSON");
    EXPECT_EQ(ui_text(UiLanguage::English, "ssl_key_path"), "SSL Key Path");
}

// Fixed pairs for common keys that are not in the spelled-out table, mostly for their Persian
// texts, which the previous test does not compare.
TEST(UiText, KnownPairs) {
    EXPECT_EQ(ui_text(UiLanguage::Persian, "username"), "نام کاربری");
    EXPECT_EQ(ui_text(UiLanguage::English, "username"), "Username");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "admin_panel"), "پنل مدیریت");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "sign_in"), "ورود");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "password"), "رمز عبور");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "default_language"), "زبان پیش\u200cفرض");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "traffic_watchers"), "ردیاب\u200cهای ترافیک");
    EXPECT_EQ(ui_text(UiLanguage::Persian, "applied"), "اعمال\u200cشده");
    EXPECT_EQ(ui_text(UiLanguage::English, "error"), "Error");
}

TEST(UiText, OnlyExactKeysMatch) {
    // Differences in case, a space at either end, a shortened and a lengthened key must all miss.
    // The lookup neither trims nor matches prefixes, and it reports a miss with an empty text
    // instead of an error or the key itself.
    for (const char* key : {"Username", "username ", " username", "", "user", "usernames"}) {
        EXPECT_EQ(ui_text(UiLanguage::Persian, key), "") << key;
        EXPECT_EQ(ui_text(UiLanguage::English, key), "") << key;
    }
}

}  // namespace
}  // namespace castellavor
