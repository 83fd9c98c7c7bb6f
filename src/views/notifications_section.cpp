/*
 * Builds the admin page's Telegram card: one settings form and, below it, a row of test buttons.
 * telegram_fields draws the inputs, and telegram_values lists the same non-secret values as name
 * and value pairs, which go into the form through drawn_values_input. The finished form then
 * passes through refill_typed_form together with model.typed_form, and the buttons are added after
 * that. The bot token and the proxy password are left out of the drawn values, and their inputs
 * start empty.
 */
#include "views/notifications_section.hpp"

#include "views/form_refill.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/texts.hpp"

namespace castellavor {
namespace {

// Inserts the text as markup, without escaping; the callers pass fixed localized texts.
std::string hint(std::string_view text) { return "<div class=\"field-hint\">" + std::string(text) + "</div>"; }

// The control arrives as finished markup, so its caller has to escape any setting inside it. An
// empty hint leaves out the hint element, as for the proxy port, and empty classes give a plain
// div.
std::string notice_field(std::string_view label, const std::string& control, std::string_view hint_text = {},
                  std::string_view classes = {}) {
    std::string out = classes.empty() ? "<div>" : "<div class=\"" + std::string(classes) + "\">";
    out += labelled_control(label, control);
    if (!hint_text.empty()) out += hint(hint_text);
    return out + "</div>\n";
}

// The return path keeps the operator on this page in this language after the test.
std::string test_button(std::string_view action, std::string_view label, std::string_view return_path) {
    // Each button is a form of its own that posts only return_to. The action and the label are
    // fixed texts and go in unescaped.
    return "<form method=\"post\" action=\"" + std::string(action) +
           "\"><input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) +
           "\"><button type=\"submit\" class=\"ghost\">" + std::string(label) + "</button></form>";
}

// An input that shows a setting has its name and text repeated in telegram_values, so a field
// added or renamed here needs the same change there.
std::string telegram_fields(const AppSettings& settings, UiLanguage language) {
    const std::string optional(localized(language, "اختیاری", "optional"));
    std::string out;
    out += notice_field(localized(language, "توکن ربات تلگرام", "Telegram Bot Token"),
                 "<input type=\"text\" name=\"telegram_bot_token\" dir=\"ltr\" value=\"\" placeholder=\"123456789:AAE...\" "
                 "autocomplete=\"off\">",
                 localized(language, "توکن کامل ربات را وارد کنید.", "Enter the full bot token."), "span-2");
    // The line breaks between IDs survive in a textarea, which a text input would drop. The
    // character reference in the placeholder is a line break too, so the two sample IDs stand on
    // separate lines.
    out += notice_field(ui_text(language, "telegram_admin_chat_id"),
                 "<textarea name=\"telegram_admin_chat_id\" dir=\"ltr\" rows=\"5\" placeholder=\"-1001234567890&#10;123456789\">" +
                     escape_html(settings.telegram_admin_chat_id) + "</textarea>",
                 localized(language,
                           "هر خط یک آیدی عددی. همه\u200cی این آیدی\u200cها هشدار می\u200cگیرند و اجازه\u200cی دستورهای "
                           "ربات را دارند.",
                           "One numeric ID per line. All of them receive alerts and can use bot commands."));
    out += notice_field(ui_text(language, "telegram_failure_threshold"),
                 "<input type=\"number\" name=\"telegram_failure_threshold\" min=\"1\" value=\"" +
                     std::to_string(settings.telegram_failure_threshold) + "\">",
                 localized(language, "پیش\u200cفرض ۳ است.", "Default is 3."));
    out += notice_field(ui_text(language, "telegram_socks5_host"),
                 "<input type=\"text\" name=\"telegram_socks5_host\" dir=\"ltr\" value=\"" +
                     escape_html(settings.telegram_socks5_host) + "\" placeholder=\"127.0.0.1\">",
                 localized(language, "اگر سرور به API ربات تلگرام دسترسی مستقیم ندارد، پراکسی SOCKS5 را اینجا بگذارید.",
                           "Use this when the server cannot reach the Bot API directly."));
    out += notice_field(ui_text(language, "telegram_socks5_port"),
                 "<input type=\"number\" name=\"telegram_socks5_port\" min=\"1\" max=\"65535\" value=\"" +
                     std::to_string(settings.telegram_socks5_port) + "\">");
    out += notice_field(ui_text(language, "telegram_socks5_username"),
                 "<input type=\"text\" name=\"telegram_socks5_username\" value=\"" +
                     escape_html(settings.telegram_socks5_username) + "\" placeholder=\"" + optional + "\">");
    // Drawn empty whatever the settings hold, so the page source does not carry the password.
    out += notice_field(ui_text(language, "telegram_socks5_password"),
                 "<input type=\"password\" name=\"telegram_socks5_password\" value=\"\" placeholder=\"" + optional +
                     "\" autocomplete=\"new-password\">");
    return out;
}

// What the Telegram form shows, field by field, as a browser would post it unchanged (the secrets
// are shown empty).
std::vector<std::pair<std::string, std::string>> telegram_values(const AppSettings& settings) {
    // Numbers go through std::to_string here as they do in the inputs, so both texts agree: a
    // threshold of 3 is "3" in both places.
    return {{"telegram_admin_chat_id", settings.telegram_admin_chat_id},
            {"telegram_failure_threshold", std::to_string(settings.telegram_failure_threshold)},
            {"telegram_socks5_host", settings.telegram_socks5_host},
            {"telegram_socks5_port", std::to_string(settings.telegram_socks5_port)},
            {"telegram_socks5_username", settings.telegram_socks5_username}};
}

}  // namespace

std::string render_notifications_section(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    std::string out = "<section class=\"page-grid page-grid--admin\">\n<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "تلگرام", "Telegram"), "", "");
    // Built apart from the card so that refill_typed_form gets this form alone, without the header
    // and the test buttons.
    std::string form = "<form method=\"post\" action=\"/admin/settings\" class=\"stack-form\">\n"
                       "<input type=\"hidden\" name=\"return_to\" value=\"" +
                       escape_html(return_path) + "\">\n" + drawn_values_input(telegram_values(model.settings)) +
                       "\n<div class=\"form-grid\">\n";
    form += telegram_fields(model.settings, language);
    form += "</div>\n<button type=\"submit\">" + std::string(ui_text(language, "save")) + "</button>\n</form>\n";
    out += refill_typed_form(form, model.typed_form);
    // HTML forms cannot nest, so these stand after the end of the settings form. A click on one of
    // them posts none of the values typed above.
    out += "<div class=\"button-row mt-3\">" +
           test_button("/admin/notifications/test-bot", localized(language, "تست ربات", "Test Bot"), return_path) +
           test_button("/admin/notifications/test-socks", localized(language, "تست SOCKS5", "Test SOCKS5"), return_path) +
           test_button("/admin/notifications/test", localized(language, "ارسال پیام تست", "Send Test Message"), return_path) +
           "</div>\n";
    out += "</div>\n</section>";
    return out;
}

}  // namespace castellavor
