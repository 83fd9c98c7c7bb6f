/*
 * Builds three standalone HTML pages as strings: an error, a wait for history and the result of a
 * changed panel port. Each render function puts a heading and its text into one card section, then
 * hands the body to `render_document` as a public page. Texts that come from the node pass through
 * `node_text_html`, which both translates and escapes them. The functions share no state; the
 * waiting and restart pages move on through a short inline script after the card.
 */
#include "views/notice_pages.hpp"

#include "views/document.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/script_text.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"
#include "views/texts.hpp"

namespace castellavor {
namespace {


// The presence of `warning` alone picks the branch, so an empty string still counts as a warning.
// `render_restart_notice_page` tests the same optional for its redirect, and the two must agree:
// the success text promises that the panel opens by itself.
std::string notice_block(UiLanguage language, const std::optional<std::string>& warning) {
    if (warning) {
        return "<div class=\"alert alert--warn\">" + node_text_html(*warning, language) + "<br><p>" +
               escape_html(localized(language,
                                "تنظیمات ذخیره شد، اما برای اعمال پورت جدید باید castellavor-node.service را دستی "
                                "ری\u200cاستارت کنید. بعد از آن از لینک زیر وارد شوید.",
                                "The settings were saved, but the service must be restarted manually to apply the new "
                                "port. After that, open the panel from the link below.")) +
               "</p></div>";
    }
    return "<div class=\"alert alert--success\">" +
           escape_html(localized(language, "تنظیمات دسترسی ذخیره شد.", "Access settings saved.")) + "<br><p>" +
           escape_html(localized(language,
                            "سرویس در حال ری\u200cاستارت روی پورت جدید است. چند ثانیه دیگر پنل را از آدرس جدید باز "
                            "می\u200cکنیم.",
                            "The service is restarting on the new port. The panel will open on the new address in a "
                            "few seconds.")) +
           "</p></div>";
}

}  // namespace

std::string render_error_page(const PageBranding& branding, UiLanguage language, std::string_view message) {
    const std::string_view title = ui_text(language, "error");
    const std::string header =
        render_section_header(title,
                              localized(language, "در این مرحله پاسخ مورد انتظار تولید نشد.",
                                   "The requested response could not be produced at this step."),
                              "");
    // `node_text_html` returns finished markup, so a further `escape_html` here would show its
    // tags as text.
    const std::string body =
        "<section class=\"card narrow fade-up\">\n" + header + "<p>" + node_text_html(message, language) + "</p>\n</section>\n";
    return render_document(branding, language, title, body, PageKind::Public);
}

std::string render_history_preparing_page(const PageBranding& branding, UiLanguage language, unsigned percent_done) {
    const std::string percent = std::to_string(percent_done);
    const std::string title(localized(language, "آماده\u200cسازی تاریخچه", "Preparing the History"));
    // The number stands inside the sentence, so each language builds its own whole string: 40
    // gives "(40% done)" in English, while Persian uses its own percent sign.
    const std::string message =
        language == UiLanguage::Persian
            ? "تاریخچه\u200cی این بازه در حال آماده\u200cسازی است (" + percent +
                  "٪ انجام شده). این صفحه هر چند ثانیه دوباره تلاش می\u200cکند و فایل به\u200cمحض آماده شدن از "
                  "همین\u200cجا دریافت می\u200cشود."
            : "The history of this range is being prepared (" + percent +
                  "% done). This page tries again every few seconds, and the file downloads from here once it is "
                  "ready.";
    std::string body = "<section class=\"card narrow fade-up\">\n" + render_section_header(title, "", "") + "<p>" +
                       escape_html(message) + "</p>\n</section>\n";
    // One timer is enough, because each reload that is answered with this page sets it again. The
    // reload repeats the same address.
    body += "<script>setTimeout(function() { window.location.reload(); }, 5000);</script>\n";
    return render_document(branding, language, title, body, PageKind::Public);
}

std::string render_restart_notice_page(const PageBranding& branding, UiLanguage language, std::string_view next_url,
                                       const std::optional<std::string>& warning) {
    std::string body = "<section class=\"card narrow fade-up\">\n";
    body += render_section_header(
        localized(language, "اعمال تنظیمات پنل", "Applying Panel Settings"),
        localized(language, "اگر پورت پنل تغییر کرده باشد، آدرس مدیریت نیز به\u200cروزرسانی می\u200cشود.",
             "If the panel port changed, the admin URL changes with it."),
        "");
    body += notice_block(language, warning) + "\n";
    // This link is written with or without a warning, so the panel stays reachable when the script
    // does not run.
    body += "<div class=\"inline-form inline-form--stretch\"><a class=\"ghost\" href=\"" + escape_html(next_url) +
            "\">" + std::string(localized(language, "باز کردن پنل", "Open Panel")) + "</a></div>\n";
    body += "</section>";
    // With a warning the service still awaits a manual restart, so an automatic move could reach a
    // port that does not answer yet. The URL needs a different encoding than in the link above:
    // browsers do not decode entities inside a script, so "&amp;" would stay in the address.
    if (!warning) {
        // The URL is a script string literal with "<" escaped, so it cannot end the script early.
        body += "<script>setTimeout(function() { window.location.href = " + script_string_literal(next_url) +
                "; }, 2200);</script>";
    }
    body += "\n";
    return render_document(branding, language, localized(language, "اعمال تنظیمات", "Applying Settings"), body,
                           PageKind::Public);
}

}  // namespace castellavor
