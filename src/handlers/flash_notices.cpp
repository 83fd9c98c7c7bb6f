#include "handlers/flash_notices.hpp"

#include "util/text.hpp"
#include "views/localized.hpp"

#include <algorithm>
#include <array>

namespace castellavor {
namespace {

constexpr auto kFlashNotices = std::to_array<FlashNotice>({
    {"login_ok", NoticeKind::Success, "Login successful.", "ورود با موفقیت انجام شد."},
    {"logout_ok", NoticeKind::Success, "You have been logged out.", "با موفقیت خارج شدید."},
    {"check_saved", NoticeKind::Success, "Monitor saved.", "مانیتور ذخیره شد."},
    {"check_deleted", NoticeKind::Success, "Monitor deleted.", "مانیتور حذف شد."},
    {"check_saved_tunnel_key_generated", NoticeKind::Success,
     "Monitor saved. Its TUN tunnel over ICMP got a generated key, which the peer cannot know: enter one key of "
     "your own on this monitor and on the peer's.",
     "مانیتور ذخیره شد. برای تونل TUN روی ICMP آن کلیدی ساخته شد که طرف مقابل از آن خبر ندارد؛ یک کلید دلخواه را "
     "در این مانیتور و در مانیتور طرف مقابل وارد کنید."},
    {"check_saved_tunnel_removing", NoticeKind::Success,
     "Monitor saved. Its old tunnel is being taken down in the background; the list below shows it until that is done.",
     "مانیتور ذخیره شد. تونل قبلی آن در پس\u200cزمینه برچیده می\u200cشود و تا پایان کار در فهرست پایین نشان داده می\u200cشود."},
    {"check_deleted_tunnel_removing", NoticeKind::Success,
     "Monitor deleted. Its tunnel is being taken down in the background; the list below shows it until that is done.",
     "مانیتور حذف شد. تونل آن در پس\u200cزمینه برچیده می\u200cشود و تا پایان کار در فهرست پایین نشان داده می\u200cشود."},
    {"monitor_edit_gone", NoticeKind::Error,
     "The monitor you were editing no longer exists: it was deleted or renamed since this page was opened. Nothing "
     "was saved.",
     "مانیتوری که ویرایش می\u200cکردید دیگر وجود ندارد: پس از باز شدن این صفحه حذف یا تغییرنام داده شده است. چیزی ذخیره "
     "نشد."},
    {"missing_check_fields", NoticeKind::Error, "Monitor fields are incomplete.", "فیلدهای مانیتور کامل نیست."},
    {"access_saved", NoticeKind::Success, "Access settings saved.", "تنظیمات دسترسی ذخیره شد."},
    {"current_password_wrong", NoticeKind::Error, "The current password is not correct; nothing was changed.",
     "رمز عبور فعلی درست نیست؛ چیزی تغییر نکرد."},
    {"password_too_short", NoticeKind::Error,
     "The new password must be at least 8 characters long, not counting blanks at its ends; nothing was changed.",
     "رمز عبور جدید باید بدون فاصله\u200cهای ابتدا و انتهایش دست\u200cکم ۸ نویسه باشد؛ چیزی تغییر نکرد."},
    {"admin_base_url_invalid", NoticeKind::Error,
     "The admin address must be a full http:// or https:// address, such as https://panel.example.com:8443/admin; "
     "nothing was changed.",
     "آدرس مدیریت باید یک نشانی کامل http:// یا https:// باشد، مانند https://panel.example.com:8443/admin؛ چیزی "
     "تغییر نکرد."},
    {"settings_saved", NoticeKind::Success, "Settings saved.", "تنظیمات ذخیره شد."},
    {"update_started", NoticeKind::Success, "Update started. The panel may go offline briefly while the service restarts.",
     "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود."},
    {"watcher_saved", NoticeKind::Success, "Traffic watcher saved.", "ردیاب ترافیک ذخیره شد."},
    {"watcher_deleted", NoticeKind::Success, "Traffic watcher deleted.", "ردیاب ترافیک حذف شد."},
    {"speed_limit_saved", NoticeKind::Success, "Speed limit rule saved.", "قانون محدودیت سرعت ذخیره شد."},
    {"speed_limit_saved_waiting", NoticeKind::Success,
     "Speed limit rule saved. Its interface is not there yet: the limit applies as soon as it appears.",
     "قانون محدودیت سرعت ذخیره شد. رابط آن هنوز وجود ندارد؛ محدودیت به\u200cمحض پیدا شدن رابط اعمال می\u200cشود."},
    {"speed_limit_deleted", NoticeKind::Success, "Speed limit rule deleted.", "قانون محدودیت سرعت حذف شد."},
    {"forward_rule_saved", NoticeKind::Success, "Forwarding rule saved.", "قانون فوروارد ذخیره شد."},
    {"forward_rule_deleted", NoticeKind::Success, "Forwarding rule deleted.", "قانون فوروارد حذف شد."},
    {"forward_rules_applied", NoticeKind::Success, "Forwarding rules applied.", "قوانین فوروارد اعمال شدند."},
    {"source_ip_saved", NoticeKind::Success, "Source IP rule saved.", "قانون IP مبدأ ذخیره شد."},
    {"source_ip_deleted", NoticeKind::Success, "Source IP rule deleted.", "قانون IP مبدأ حذف شد."},
    {"source_ip_applied", NoticeKind::Success, "Source IP rules applied.", "قوانین IP مبدأ اعمال شدند."},
    {"missing_source_ip_id", NoticeKind::Error, "Source IP rule id is missing.", "شناسه\u200cی قانون IP مبدأ یافت نشد."},
    {"missing_source_ip_label", NoticeKind::Error, "Source IP label is missing.", "عنوان قانون IP مبدأ خالی است."},
    {"source_ip_destination_is_local", NoticeKind::Error,
     "Destination IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP مقصد نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"source_ip_translate_is_local", NoticeKind::Error,
     "Return Translate IP cannot be one of this server's own IPs. Enter the peer server's real IP here.",
     "IP ترجمه برگشت نباید IP همین سرور باشد. در این بخش باید IP واقعی سرور مقابل را وارد کنید."},
    {"backup target saved", NoticeKind::Success, "Backup target saved.", "مقصد بکاپ ذخیره شد."},
    {"backup target deleted", NoticeKind::Success, "Backup target deleted.", "مقصد بکاپ حذف شد."},
    {"backup job saved", NoticeKind::Success, "Backup job saved.", "وظیفه\u200cی بکاپ ذخیره شد."},
    {"backup job deleted", NoticeKind::Success, "Backup job deleted.", "وظیفه\u200cی بکاپ حذف شد."},
    // Codes other handlers send that would otherwise reach the operator raw.
    {"folder_saved", NoticeKind::Success, "Folder saved.", "پوشه ذخیره شد."},
    {"folder_deleted", NoticeKind::Success, "Folder deleted.", "پوشه حذف شد."},
    {"missing_folder_name", NoticeKind::Error, "Folder name is missing.", "نام پوشه خالی است."},
    {"folder_assignments_saved", NoticeKind::Success, "Folder assignments saved.", "پوشه\u200cبندی مانیتورها ذخیره شد."},
    {"speed_limits_applied", NoticeKind::Success, "Speed limit rules applied.", "قوانین محدودیت سرعت اعمال شدند."},
    {"speed_limits_waiting", NoticeKind::Success,
     "Speed limit rules applied; those whose interface is not there yet apply as soon as it appears.",
     "قوانین محدودیت سرعت اعمال شدند؛ قوانینی که رابطشان هنوز وجود ندارد به\u200cمحض پیدا شدن رابط اعمال می\u200cشوند."},
    // An apply that left rows out: each of them shows its error in its own row.
    {"speed_limits_skipped", NoticeKind::Success, "Speed limit rules applied, except those that show an error in their row.",
     "قوانین محدودیت سرعت اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"forward_rules_skipped", NoticeKind::Success, "Forwarding rules applied, except those that show an error in their row.",
     "قوانین فوروارد اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"source_ip_rules_skipped", NoticeKind::Success, "Source IP rules applied, except those that show an error in their row.",
     "قوانین IP مبدأ اعمال شدند، به\u200cجز قوانینی که در ردیف خود خطا نشان می\u200cدهند."},
    {"telegram_test_sent", NoticeKind::Success, "Telegram test message sent.", "پیام آزمایشی تلگرام ارسال شد."},
    // Refusals of the handlers' own checks, keyed by their English text.
    {"no admin user exists yet", NoticeKind::Error, "no admin user exists yet", "هنوز هیچ کاربر مدیری ساخته نشده است."},
    {"username cannot be empty", NoticeKind::Error, "username cannot be empty", "نام کاربری نباید خالی باشد."},
    {"new password and confirmation do not match", NoticeKind::Error, "new password and confirmation do not match",
     "رمز عبور جدید و تکرار آن یکسان نیستند."},
    {"socket action is required", NoticeKind::Error, "socket action is required", "عملیات سوکت مشخص نشده است."},
    {"backup target label is required", NoticeKind::Error, "backup target label is required",
     "عنوان مقصد بکاپ الزامی است."},
    {"backup target protocol is invalid", NoticeKind::Error, "backup target protocol is invalid",
     "پروتکل مقصد بکاپ نامعتبر است."},
    {"backup target endpoint is required", NoticeKind::Error, "backup target endpoint is required",
     "آدرس مقصد بکاپ الزامی است."},
    {"s3 bucket is required", NoticeKind::Error, "s3 bucket is required", "نام باکت S3 الزامی است."},
    {"backup target id is missing", NoticeKind::Error, "backup target id is missing", "شناسه\u200cی مقصد بکاپ یافت نشد."},
    {"backup job id is missing", NoticeKind::Error, "backup job id is missing", "شناسه\u200cی وظیفه\u200cی بکاپ یافت نشد."},
    {"backup job label is required", NoticeKind::Error, "backup job label is required",
     "عنوان وظیفه\u200cی بکاپ الزامی است."},
    {"at least one backup source path is required", NoticeKind::Error, "at least one backup source path is required",
     "دست\u200cکم یک مسیر مبدأ برای بکاپ لازم است."},
    {"select at least one backup target", NoticeKind::Error, "select at least one backup target",
     "دست\u200cکم یک مقصد بکاپ را انتخاب کنید."},
    {"backup compression format is invalid", NoticeKind::Error, "backup compression format is invalid",
     "قالب فشرده\u200cسازی بکاپ نامعتبر است."},
    {"backup schedule type is invalid", NoticeKind::Error, "backup schedule type is invalid",
     "نوع زمان\u200cبندی بکاپ نامعتبر است."},
    {"source ip rule port must be a whole number from 0 to 65535 (0 for every port)", NoticeKind::Error,
     "source ip rule port must be a whole number from 0 to 65535 (0 for every port)",
     "پورت قانون IP مبدأ باید عددی صحیح از 0 تا 65535 باشد (0 برای همه\u200cی پورت\u200cها)."},
    {"monitor type is required", NoticeKind::Error, "monitor type is required", "نوع مانیتور الزامی است."},
    {"check id or label is required", NoticeKind::Error, "check id or label is required",
     "شناسه یا عنوان مانیتور الزامی است."},
    {"telegram bot token is not configured", NoticeKind::Error, "telegram bot token is not configured",
     "توکن ربات تلگرام تنظیم نشده است."},
    {"telegram admin numeric ids are not configured", NoticeKind::Error, "telegram admin numeric ids are not configured",
     "شناسه\u200cهای عددی مدیران تلگرام تنظیم نشده\u200cاند."},
    {"telegram socks5 host is not configured", NoticeKind::Error, "telegram socks5 host is not configured",
     "میزبان SOCKS5 تلگرام تنظیم نشده است."},
    {"telegram test message could not be delivered", NoticeKind::Error, "telegram test message could not be delivered",
     "پیام آزمایشی تلگرام ارسال نشد."},
    {"telegram bot test succeeded", NoticeKind::Success, "telegram bot test succeeded", "آزمایش ربات تلگرام موفق بود."},
    {"telegram socks5 proxy test succeeded", NoticeKind::Success, "telegram socks5 proxy test succeeded",
     "آزمایش پراکسی SOCKS5 تلگرام موفق بود."},
    {"uploaded image must be submitted as a data URL", NoticeKind::Error, "uploaded image must be submitted as a data URL",
     "تصویر باید به شکل data URL فرستاده شود."},
    {"uploaded image data URL is invalid", NoticeKind::Error, "uploaded image data URL is invalid",
     "data URL تصویر نامعتبر است."},
    {"uploaded image must use base64 encoding", NoticeKind::Error, "uploaded image must use base64 encoding",
     "تصویر باید با base64 کدگذاری شده باشد."},
    {"uploaded image is empty", NoticeKind::Error, "uploaded image is empty", "تصویر فرستاده\u200cشده خالی است."},
    {"uploaded image is too large (max 8 MB)", NoticeKind::Error, "uploaded image is too large (max 8 MB)",
     "تصویر فرستاده\u200cشده بیش از حد بزرگ است (حداکثر ۸ مگابایت)."},
    // Codes sent as "code:argument": the argument (a monitor ID, a field name, an upload's name or a
    // number of seconds) takes the place of {}.
    {"check_id_taken:", NoticeKind::Error, "A monitor with the ID \u201c{}\u201d already exists. Nothing was saved: choose another ID, or edit that monitor.",
     "مانیتوری با شناسه\u200cی \u00ab{}\u00bb از قبل وجود دارد. چیزی ذخیره نشد: شناسه\u200cی دیگری انتخاب کنید یا همان مانیتور را ویرایش کنید."},
    {"monitor_port_invalid:", NoticeKind::Error, "The field \u201c{}\u201d needs a port from 1 to 65535. Nothing was saved.",
     "فیلد \u00ab{}\u00bb باید پورتی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد.", true},
    {"monitor_host_invalid:", NoticeKind::Error,
     "The field \u201c{}\u201d must be a host name (international names too) or an IP address. Nothing was saved.",
     "فیلد \u00ab{}\u00bb باید نام هاست (نام\u200cهای بین\u200cالمللی هم) یا آدرس IP باشد. چیزی ذخیره نشد.", true},
    {"monitor_host_has_url_parts:", NoticeKind::Error,
     "The field \u201c{}\u201d takes only a host name or an IP address: enter the port and the path in their own fields, "
     "without http:// or https://. Nothing was saved.",
     "فیلد \u00ab{}\u00bb فقط نام هاست یا آدرس IP را می\u200cپذیرد: پورت و مسیر را بدون http:// یا https:// در فیلدهای "
     "خودشان وارد کنید. چیزی ذخیره نشد.", true},
    {"monitor_text_has_control:", NoticeKind::Error, "The field \u201c{}\u201d contains control characters. Nothing was saved.",
     "فیلد \u00ab{}\u00bb نویسه\u200cهای کنترلی دارد. چیزی ذخیره نشد.", true},
    {"monitor_text_too_long:", NoticeKind::Error, "The field \u201c{}\u201d is too long. Nothing was saved.",
     "فیلد \u00ab{}\u00bb بیش از حد طولانی است. چیزی ذخیره نشد.", true},
    {"monitor_interface_invalid:", NoticeKind::Error,
     "The field \u201c{}\u201d is not an interface name the system accepts: 1 to 15 characters without blanks, "
     "\u201c/\u201d or \u201c:\u201d, not starting with \u201c-\u201d (for SSH tunnels: tun and a number). Nothing was saved.",
     "فیلد \u00ab{}\u00bb نام اینترفیس قابل\u200cقبولی نیست: ۱ تا ۱۵ نویسه بدون فاصله، \u00ab/\u00bb یا \u00ab:\u00bb و بدون "
     "\u00ab-\u00bb در ابتدا (برای تونل SSH: tun و یک عدد). چیزی ذخیره نشد.", true},
    {"image_too_many_pixels:", NoticeKind::Error,
     "The image \u201c{}\u201d has more than 40 megapixels; choose a smaller one. Nothing was saved.",
     "تصویر \u00ab{}\u00bb بیش از ۴۰ مگاپیکسل دارد؛ تصویر کوچک\u200cتری انتخاب کنید. چیزی ذخیره نشد."},
    {"image_unreadable:", NoticeKind::Error,
     "The file \u201c{}\u201d is not an image the server can read; choose a PNG, JPEG, GIF or ICO file. Nothing was saved.",
     "فایل \u00ab{}\u00bb تصویری نیست که سرور بتواند بخواند؛ یک فایل PNG، JPEG، GIF یا ICO انتخاب کنید. چیزی ذخیره نشد."},
    {"password_retry_later:", NoticeKind::Error,
     "Too many wrong passwords from this address; try again in {} seconds. Nothing was changed.",
     "رمزهای نادرست زیادی از این نشانی وارد شده است؛ {} ثانیه\u200cی دیگر دوباره تلاش کنید. چیزی تغییر نکرد."},
    {"monitor_id_invalid:", NoticeKind::Error, "The field \u201c{}\u201d must not be empty. Nothing was saved.",
     "فیلد \u00ab{}\u00bb نباید خالی باشد. چیزی ذخیره نشد.", true},
    {"monitor_interval_too_long:", NoticeKind::Error,
     "The field \u201c{}\u201d takes at most 604800 seconds (7 days). Nothing was saved.",
     "فیلد \u00ab{}\u00bb حداکثر ۶۰۴۸۰۰ ثانیه (۷ روز) را می\u200cپذیرد. چیزی ذخیره نشد.", true},
    {"monitor_timeout_too_long:", NoticeKind::Error,
     "The field \u201c{}\u201d takes at most 600000 ms (10 minutes). Nothing was saved.",
     "فیلد \u00ab{}\u00bb حداکثر ۶۰۰۰۰۰ میلی\u200cثانیه (۱۰ دقیقه) را می\u200cپذیرد. چیزی ذخیره نشد.", true},
});

// A notice whose code ends in ':' takes the text after the code in place of its "{}".
std::string filled_notice(std::string_view text, std::string_view argument) {
    std::string out(text);
    if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, argument);
    return out;
}

// A control byte in the target could split the Location header or end the line early.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

const FlashNotice* find_flash_code(std::string_view flash) {
    for (const FlashNotice& notice : kFlashNotices)
        if (notice.code == flash) return &notice;
    return nullptr;
}

}  // namespace

std::span<const FlashNotice> flash_notice_table() { return kFlashNotices; }

std::optional<AdminNotice> admin_notice_for_flash(const std::optional<std::string>& flash,
                                                  std::string_view flash_kind, UiLanguage language) {
    if (!flash || flash->empty()) return std::nullopt;
    if (const FlashNotice* notice = find_flash_code(*flash))
        return AdminNotice{notice->kind, std::string(localized(language, notice->persian, notice->english)), {}};
    for (const FlashNotice& notice : kFlashNotices) {
        if (!notice.code.ends_with(':') || !flash->starts_with(notice.code)) continue;
        const std::string argument = truncate_chars(flash->substr(notice.code.size()), kFlashTextLimit);
        const std::string_view text = localized(language, notice.persian, notice.english);
        // The page puts the field's visible label in place of "{}" (render_admin_page).
        if (notice.names_field) return AdminNotice{notice.kind, std::string(text), {}, argument};
        return AdminNotice{notice.kind, filled_notice(text, argument), {}};
    }
    const std::string detail = truncate_chars(*flash, kFlashTextLimit);
    if (flash_kind == "success") return AdminNotice{NoticeKind::Success, {}, detail};
    return AdminNotice{NoticeKind::Error, std::string(localized(language, "انجام نشد:", "Failed:")), detail};
}

HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash,
                                 NoticeKind kind) {
    const std::string field = lookup_form_value(form, "return_to");
    const std::string_view return_to = trim(field);
    std::string target(default_path);
    if (return_to.starts_with("/admin") && !has_control_byte(return_to)) target = std::string(return_to);
    const char separator = target.find('?') == std::string::npos ? '?' : '&';
    std::string location = target + separator + "flash=" + form_url_encode(truncate_chars(flash, kFlashTextLimit));
    if (kind == NoticeKind::Success && !find_flash_code(flash))
        location += "&" + std::string(kFlashKindParameter) + "=success";
    return redirect_response(location);
}

HttpResponse redirect_with_outcome(const TextMap& form, std::string_view default_path,
                                   const Result<std::string>& outcome) {
    if (outcome) return redirect_with_flash(form, default_path, *outcome, NoticeKind::Success);
    return redirect_with_flash(form, default_path, outcome.error(), NoticeKind::Error);
}

}  // namespace castellavor
