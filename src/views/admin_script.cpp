/*
 * Assembles the inline script of the admin pages for one language. The wording goes in first as a
 * numbered `texts` object, followed by the language-free script parts, which pick their wording by
 * number. All of it sits inside one function that runs at once, so the parts share names with each
 * other but add none to the page's global scope.
 */
#include "views/admin_script.hpp"

#include "views/admin_script_parts.hpp"
#include "views/localized.hpp"
#include "views/script_text.hpp"

#include <array>
#include <string_view>

namespace castellavor {
namespace {

// An entry's place in the table below is its number in the script, so a new text belongs at the
// end: inserted earlier, it would shift every later number and the script would show the wrong
// wording.
struct ScriptText {
    std::string_view persian;
    std::string_view english;
};

// Numbered as the script refers to them.
constexpr std::array<ScriptText, 33> kScriptTexts{{
    {"ساخت مانیتور جدید", "Create a New Monitor"},
    {"مرورگر نتوانست فایل انتخاب‌شده را بخواند.", "The selected file could not be read by the browser."},
    {"مرورگر این فایل را برای تبدیل آماده نکرد.", "The browser could not prepare this image for upload."},
    {"فقط فایل تصویری انتخاب کنید.", "Please choose an image file."},
    {"فایل تصویر باید حداکثر 8 مگابایت باشد.", "Please choose an image up to 8 MB."},
    {"در حال ویرایش", "Editing"},
    {"ثبت‌شده / سفارشی", "Saved / Custom"},
    {"سفارشی", "Custom"},
    {"اجرای تست زنده‌ی تونل با خطا روبه‌رو شد.", "Failed to run live tunnel diagnostics."},
    {"برای این بازه داده‌ای ثبت نشده است.", "No data was recorded for this range."},
    {"در حال بارگذاری تحلیل مانیتور...", "Loading monitor analytics..."},
    {"بارگذاری تحلیل مانیتور با خطا روبه‌رو شد.", "Failed to load monitor analytics."},
    {"آپلود تصویر برندینگ با خطا روبه‌رو شد.", "Branding image upload failed."},
    {"به‌روزرسانی زنده متریک‌ها با خطا روبه‌رو شد.", "Live metric refresh failed."},
    {"نقطه\u200cهای ذخیره\u200cشده\u200cای که خوانده نشدند و کنار گذاشته شدند: {n}",
     "Stored points left out because they could not be read: {n}"},
    {"تاریخچه\u200cی این بازه در حال آماده\u200cسازی است ({p}٪ انجام شده) و به\u200cزودی همین\u200cجا نمایش داده می\u200cشود.",
     "The history of this range is being prepared ({p}% done) and will show here shortly."},
    {"پینگ انجام نشد:", "Ping failed:"},
    {"آپلود انجام نشد:", "Upload failed:"},
    {"دانلود انجام نشد:", "Download failed:"},
    {"اینترفیس", "Interface"},
    {"مقصد کاوش داخلی", "Inner Probe"},
    {"IP مبدأ", "Bind IP"},
    {"پیشرفت", "Progress"},
    {"{e}؛ علت: {c}", "{e}; cause: {c}"},
    {"ثانیه", "s"},
    {"نقطه‌ها", "Points"},
    {"دسترس‌پذیری", "Availability"},
    {"سالم / اختلال / قطع", "Up / Degraded / Down"},
    {"میانگین / بیشینه‌ی تاخیر", "Avg / Max Latency"},
    {"سالم", "Up"},
    {"اختلال", "Degraded"},
    {"قطع", "Down"},
    {"در انتظار", "Pending"},
}};

// The texts enter as script string literals: HTML escaping would show entities in the browser.
std::string texts_object(UiLanguage language) {
    // Writes just the chosen language, so the page carries one wording for each number.
    std::string out = "  var texts = {";
    for (size_t i = 0; i < kScriptTexts.size(); ++i) {
        // Numbers start at 1 while the array starts at 0: the entry at index 12, the failed
        // branding upload, is read as texts[13]. The comma goes before every entry but the first,
        // which leaves none after the last.
        out += (i == 0 ? "\n    " : ",\n    ") + std::to_string(i + 1) + ": " +
               script_string_literal(localized(language, kScriptTexts[i].persian, kScriptTexts[i].english));
    }
    return out + "\n  };\n";
}

}  // namespace

// The order is part of the behaviour. `texts` must be assigned before the parts run, because their
// start-up code may read it at once, and the parts start their features in the order they are
// appended here.
std::string render_admin_script(UiLanguage language) {
    std::string out = "<script>\n(function () {\n  \"use strict\";\n";
    out += texts_object(language);
    out += admin_script::common_steps();
    out += admin_script::builder_and_forms();
    out += admin_script::analytics_diagnostics_and_live_metrics();
    // Closes the function opened above and calls it; a part with unbalanced braces would break the
    // whole script, not just its own feature.
    out += "})();\n</script>\n";
    return out;
}

}  // namespace castellavor
