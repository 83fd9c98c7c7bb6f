/*
 * Carries the outcome of an admin form post across a redirect and turns it back into readable
 * text. redirect_with_flash writes the outcome into the query string of the redirect target, and
 * admin_notice_for_flash later looks that value up in one constant table to pick the English or
 * Persian wording. Nothing is stored on the server in between, so the spelling in the URL is the
 * sole link: a handler's code and its table row must agree exactly.
 */
#include "server/flash_notices.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>

namespace castellavor {
namespace {

// to_array takes the size from the rows, so adding one needs no count. The views point at string
// literals and never dangle. Lookup stops at the first match, so a repeated code would leave its
// later row unreachable.
constexpr auto kFlashNotices = std::to_array<FlashNotice>({
    {"login_ok", "Login successful.", "ورود با موفقیت انجام شد."},
    {"logout_ok", "You have been logged out.", "با موفقیت خارج شدید."},
    {"check_saved", "Monitor saved.", "مانیتور ذخیره شد."},
    {"check_deleted", "Monitor deleted.", "مانیتور حذف شد."},
    {"missing_check_fields", "Monitor fields are incomplete.", "فیلدهای مانیتور کامل نیست."},
    {"access_saved", "Access settings saved.", "تنظیمات دسترسی ذخیره شد."},
    {"settings_saved", "Settings saved.", "تنظیمات ذخیره شد."},
    {"update_started", "Update started. The panel may go offline briefly while the service restarts.",
     "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود."},
    {"watcher_saved", "Traffic watcher saved.", "ردیاب ترافیک ذخیره شد."},
    {"watcher_deleted", "Traffic watcher deleted.", "ردیاب ترافیک حذف شد."},
    {"speed_limit_saved", "Speed limit rule saved.", "قانون محدودیت سرعت ذخیره شد."},
    {"speed_limit_deleted", "Speed limit rule deleted.", "قانون محدودیت سرعت حذف شد."},
    {"forward_rule_saved", "Forwarding rule saved.", "قانون فوروارد ذخیره شد."},
    {"forward_rule_deleted", "Forwarding rule deleted.", "قانون فوروارد حذف شد."},
    {"forward_rules_applied", "Forwarding rules applied.", "قوانین فوروارد اعمال شدند."},
    {"source_ip_saved", "Source IP rule saved.", "قانون IP مبدأ ذخیره شد."},
    {"source_ip_deleted", "Source IP rule deleted.", "قانون IP مبدأ حذف شد."},
    {"source_ip_applied", "Source IP rules applied.", "قوانین IP مبدأ اعمال شدند."},
    {"missing_source_ip_id", "Source IP rule id is missing.", "شناسه\u200cی قانون IP مبدأ یافت نشد."},
    {"missing_source_ip_label", "Source IP label is missing.", "عنوان قانون IP مبدأ خالی است."},
    {"source_ip_destination_is_local",
     "Destination IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP مقصد نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"source_ip_translate_is_local",
     "Return Translate IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP ترجمه برگشت نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"backup target saved", "Backup target saved.", "مقصد بکاپ ذخیره شد."},
    {"backup target deleted", "Backup target deleted.", "مقصد بکاپ حذف شد."},
    {"backup job saved", "Backup job saved.", "وظیفه\u200cی بکاپ ذخیره شد."},
    {"backup job deleted", "Backup job deleted.", "وظیفه\u200cی بکاپ حذف شد."},
    // Codes other handlers send that would otherwise reach the operator raw.
    {"folder_saved", "Folder saved.", "پوشه ذخیره شد."},
    {"folder_deleted", "Folder deleted.", "پوشه حذف شد."},
    {"missing_folder_name", "Folder name is missing.", "نام پوشه خالی است."},
    {"folder_assignments_saved", "Folder assignments saved.", "پوشه\u200cبندی مانیتورها ذخیره شد."},
    {"speed_limits_applied", "Speed limit rules applied.", "قوانین محدودیت سرعت اعمال شدند."},
    {"telegram_test_sent", "Telegram test message sent.", "پیام آزمایشی تلگرام ارسال شد."},
});

// A control byte in the target could split the Location header or end the line early.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Where char is signed, a UTF-8 byte such as 0xD9 would read as -39 and count as below
        // 0x20; as unsigned it is 217 and passes. DEL (0x7f) lies outside the low range and needs
        // its own test.
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

std::span<const FlashNotice> flash_notice_table() { return kFlashNotices; }

std::optional<std::string> admin_notice_for_flash(const std::optional<std::string>& flash, UiLanguage language) {
    // Must come before the loop, which dereferences flash.
    if (!flash || flash->empty()) return std::nullopt;
    // Any language other than English gets the Persian text.
    for (const FlashNotice& notice : kFlashNotices)
        if (notice.code == *flash)
            return std::string(language == UiLanguage::English ? notice.english : notice.persian);
    return *flash;
}

HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash) {
    // Kept in a named local because return_to is a view and is read until target holds its own
    // copy.
    const std::string field = lookup_form_value(form, "return_to");
    const std::string_view return_to = trim(field);
    std::string target(default_path);
    if (return_to.starts_with("/admin") && !has_control_byte(return_to)) target = std::string(return_to);
    // "/admin" becomes "/admin?flash=check_saved", while "/admin?tab=2" becomes
    // "/admin?tab=2&flash=check_saved".
    const char separator = target.find('?') == std::string::npos ? '?' : '&';
    // Encoding keeps a space, "&" or line break in the flash text inside this one parameter.
    return redirect_response(target + separator + "flash=" + form_url_encode(flash));
}

}  // namespace castellavor
