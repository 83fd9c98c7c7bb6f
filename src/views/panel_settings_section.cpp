/*
 * Builds the panel settings page as two cards: the access form with a read-only address panel
 * beside it, then the appearance form. Both forms take the same path: a hidden return path, the
 * drawn values of their fields, the inputs themselves, and last refill_typed_form over the
 * finished markup with the same model.typed_form. The selected palette is derived, not read from a
 * setting: active_theme_preset works it out from the three colours, for the drawn values as well
 * as for the picker, so both name the same preset.
 */
#include "views/panel_settings_section.hpp"

#include "app/bind_address.hpp"
#include "model/theme_presets.hpp"
#include "util/text.hpp"
#include "views/admin_page.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/form_refill.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"
#include "views/texts.hpp"

#include <array>

namespace castellavor {
namespace {

// The path lands in an attribute, so it is escaped; a quote or an ampersand in its query would
// otherwise break the value.
std::string hidden_return(std::string_view return_path) {
    return "<input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) + "\">\n";
}

// Takes the control as finished markup and adds no escaping, so values inside it must be escaped
// by the caller. Empty classes give a plain div.
std::string labelled(std::string_view label, const std::string& control, std::string_view classes = {}) {
    std::string out = classes.empty() ? "<div>" : "<div class=\"" + std::string(classes) + "\">";
    return out + labelled_control(label, control) + "</div>\n";
}

// Only the value is escaped. The name goes in as it is, so it has to be a fixed field name.
std::string filled_text_input(std::string_view name, std::string_view value) {
    return "<input type=\"text\" name=\"" + std::string(name) + "\" value=\"" + escape_html(value) + "\">";
}

// The option carries its three colours as data attributes, so a script can read them without a
// copy of the preset table. Ids and colours come from that table and go in unescaped; the name is
// escaped.
std::string preset_option(const ThemePreset& preset, bool active, UiLanguage language) {
    return "<option value=\"" + std::string(preset.id) + "\" data-primary=\"" + std::string(preset.primary) +
           "\" data-secondary=\"" + std::string(preset.secondary) + "\" data-background=\"" +
           std::string(preset.background) + "\"" + (active ? " selected" : "") + ">" +
           escape_html(localized(language, preset.persian, preset.english)) + "</option>";
}

std::string palette_card(const ThemePreset& preset, bool active, UiLanguage language) {
    std::string out = std::string("<div class=\"palette-card") + (active ? " is-active" : "") +
                      "\"><div class=\"palette-swatches\">";
    // Draws three swatches, while the caption below names only the primary and secondary colours;
    // the background is shown by its swatch alone.
    for (std::string_view color : {preset.primary, preset.secondary, preset.background})
        out += "<span style=\"background:" + std::string(color) + ";\"></span>";
    return out + "</div><div class=\"palette-meta\"><strong>" +
           escape_html(localized(language, preset.persian, preset.english)) + "</strong><small>" +
           std::string(preset.primary) + " / " + std::string(preset.secondary) + "</small></div></div>";
}

// The three password inputs carry no value and are missing from the drawn values. They are not
// marked required either, so a browser lets the form go with only the port or the address changed.
std::string access_form(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    const std::string keep_hint(localized(language, "اگر تغییر نمی\u200cدهید خالی بماند", "Blank: no change"));
    std::string out = "<div class=\"subpanel stack-form\">\n<h3>" + std::string(localized(language, "دسترسی پنل", "Panel Access")) +
                      "</h3>\n<p class=\"muted\">" +
                      std::string(localized(language,
                                            "از اینجا می\u200cتوانید نام کاربری، رمز عبور، آدرس مدیریت و پورت پنل را تغییر "
                                            "دهید. برای نام کاربری یا رمز عبور جدید، رمز عبور فعلی لازم است. اگر پورت "
                                            "عوض شود، سرویس به\u200cصورت خودکار روی پورت جدید ری\u200cاستارت می\u200cشود.",
                                            "Change the admin username, password, admin address, and panel port here. A "
                                            "new username or password needs the current password. If the port "
                                            "changes, the service restarts automatically on the new port.")) +
                      "</p>\n";
    // The port is not a setting of its own here: bind_port takes it out of bind_addr. The one
    // string then serves both the drawn value and the visible input, which keeps the two equal.
    const std::string port = std::to_string(bind_port(model.settings.bind_addr));
    // These three names must match the inputs below, and each value must be the text its input
    // shows.
    out += "<form method=\"post\" action=\"/admin/access\" class=\"stack-form\">\n" + hidden_return(return_path) +
           drawn_values_input({{"admin_username", model.admin_username},
                               {"listen_port", port},
                               {"admin_base_url", model.settings.admin_base_url}}) +
           "\n";
    out += "<div class=\"form-grid\">\n";
    out += labelled(ui_text(language, "username"), "<input type=\"text\" name=\"admin_username\" value=\"" +
                                                       escape_html(model.admin_username) +
                                                       "\" autocomplete=\"username\" required>");
    out += labelled(ui_text(language, "listen_port"),
                    "<input type=\"number\" min=\"1\" max=\"65535\" name=\"listen_port\" value=\"" + port + "\" required>");
    out += labelled(ui_text(language, "admin_base_url"),
                    "<input type=\"text\" name=\"admin_base_url\" value=\"" + escape_html(model.settings.admin_base_url) +
                        "\" placeholder=\"https://panel.example.com:8443/admin\" dir=\"ltr\">" +
                        "<div class=\"field-hint\">" +
                        std::string(localized(language,
                                              "نشانی\u200cای که مرورگر پنل را با آن باز می\u200cکند، مثلاً پشت رورس\u200cپراکسی.",
                                              "The address a browser opens the panel at, for example behind a reverse "
                                              "proxy.")) +
                        "</div>",
                    "span-2");
    out += labelled(localized(language, "رمز عبور فعلی", "Current Password"),
                    "<input type=\"password\" name=\"current_password\" autocomplete=\"current-password\" placeholder=\"" +
                        std::string(localized(language, "برای نام یا رمز جدید", "For new name/password")) +
                        "\">");
    // A browser applies minlength only to a value that is not empty, so a blank input still passes
    // and seven typed characters do not. The confirmation input has no such limit, and nothing in
    // this markup compares the two.
    out += labelled(localized(language, "رمز عبور جدید", "New Password"),
                    "<input type=\"password\" name=\"new_password\" autocomplete=\"new-password\" minlength=\"8\" placeholder=\"" +
                        keep_hint + "\">");
    out += labelled(localized(language, "تکرار رمز عبور", "Confirm Password"),
                    "<input type=\"password\" name=\"confirm_password\" autocomplete=\"new-password\" placeholder=\"" +
                        keep_hint + "\">");
    out += "</div>\n<button type=\"submit\">" + std::string(localized(language, "ذخیره دسترسی", "Save Access")) +
           "</button>\n</form>\n</div>\n";
    // Runs last because it needs the complete markup; an input appended after this call would miss
    // the refill.
    return refill_typed_form(out, model.typed_form);
}

// The last self-update's outcome, kept until the next update starts; a failure in the error box.
std::string last_self_update_block(const std::optional<SelfUpdateRecord>& record, UiLanguage language) {
    // Without a record the result is empty, so the page gets no box at all, not an empty one.
    if (!record) return {};
    AdminNotice notice;
    // The starting key covers a record that is neither succeeded nor failed, so an update still
    // under way reads as started.
    std::string_view sentence_key = "self_update_started";
    if (record->state == SelfUpdateState::Succeeded) sentence_key = "self_update_succeeded";
    if (record->state == SelfUpdateState::Failed) {
        sentence_key = "self_update_failed";
        // Only a failure sets the kind, the detail and its flag; the other states keep the
        // defaults of AdminNotice. The error passes through localize_node_sentences first, so the
        // detail follows the page's language.
        notice.kind = NoticeKind::Error;
        notice.detail = localize_node_sentences(record->error, language);
        notice.detail_is_node_text = true;
    }
    // The time keeps its own order on a right-to-left page.
    notice.text = isolated_text(utc_minute_text(record->at_unix)) + " \u00b7 " + std::string(ui_text(language, sentence_key));
    return "<div class=\"last-self-update\" id=\"lastSelfUpdate\">" + render_notice_box(notice) + "</div>\n";
}

// Escapes the value but not the label: the values are settings, the labels come from the text
// table.
std::string metric_inline(std::string_view label, std::string_view value) {
    return "<div class=\"metric-inline\"><span>" + std::string(label) + "</span><code>" + escape_html(value) +
           "</code></div>";
}

// Shows the addresses and the SSL mode without inputs, so nothing here is posted. The admin
// address appears a second time in the access form, where it can be edited.
std::string domain_panel(const AppSettings& settings, UiLanguage language, std::string_view snippet) {
    std::string out = "<div class=\"subpanel stack-form\">\n<h3>" + std::string(localized(language, "دامنه و SSL", "Domain & SSL")) +
                      "</h3>\n<p class=\"muted\">" +
                      std::string(localized(language,
                                            "کاربر نهایی می\u200cتواند پنل را پشت دامنه و رورس\u200cپراکسی قرار دهد تا IP "
                                            "مستقیم دیده نشود.",
                                            "Let server owners place the panel behind a domain and reverse proxy instead "
                                            "of exposing a raw IP.")) +
                      "</p>\n<div class=\"stat-stack\">";
    out += metric_inline(ui_text(language, "bind_addr"), settings.bind_addr);
    out += metric_inline(ui_text(language, "public_base_url"), settings.public_base_url);
    out += metric_inline(ui_text(language, "admin_base_url"), settings.admin_base_url);
    out += metric_inline(ui_text(language, "ssl_mode"), settings.ssl_mode);
    // The snippet is escaped and placed in a pre element, so its line breaks and indentation show
    // as written and its special characters stay text.
    out += "</div>\n<details class=\"soft-details soft-details--spaced\"><summary>" +
           std::string(ui_text(language, "nginx_snippet")) + "</summary><pre class=\"code-block\">" +
           escape_html(snippet) + "</pre></details>\n</div>\n";
    return out;
}

// The key does three jobs: text key for the label, field name of the text input, and the link by
// which a script can pair the two inputs. It must therefore exist in the text table and equal the
// name of the setting's field.
std::string color_picker(std::string_view key, std::string_view value, UiLanguage language) {
    const std::string escaped = escape_html(value);
    // Only the text input has a name, so the browser posts the colour once. The colour input has
    // none; naming it as well would send the same field twice.
    return "<div>" +
           labelled_control(ui_text(language, key), "<div class=\"color-picker-field\"><input type=\"color\" value=\"" +
                                                        escaped + "\" data-sync-color=\"" + std::string(key) + "\">" +
                                                        filled_text_input(key, value) + "</div>") +
           "</div>";
}

// The texts that differ between the logo panel and the favicon panel, so that upload_panel can
// draw both. Both languages are kept side by side because the language is chosen only when the
// page is drawn. The members are views, so they must point at texts that live as long as the
// constants, such as literals.
struct UploadTexts {
    std::string_view kind;  // "logo" or "favicon"
    // Middle part of the element ids: "Logo" gives brandingLogoUpload, brandingLogoUploadData and
    // brandingLogoUploadName.
    std::string_view id_stem;
    std::string_view placeholder;
    std::string_view url_hint_fa;
    std::string_view url_hint_en;
    std::string_view upload_fa;
    std::string_view upload_en;
    std::string_view file_hint_fa;
    std::string_view file_hint_en;
};

// The values go to the members by position and all have the same type, so two swapped texts still
// compile. Long texts are split into adjacent literals, which the language joins; a comma inside
// such a text would push the rest one member along.
constexpr UploadTexts kLogoUpload{
    "logo", "Logo", "https://cdn.example.com/logo.png",
    "اگر لوگو روی CDN یا دامنه دیگری میزبانی می\u200cشود، آدرس مستقیم آن را اینجا وارد کنید. آپلود فایل، این مقدار را با "
    "فایل محلی مدیریت\u200cشده جایگزین می\u200cکند.",
    "Paste a direct URL if the logo is hosted elsewhere. Uploading a file will replace this with a managed local asset.",
    "آپلود لوگو", "Upload Logo",
    "هر تصویر قابل\u200cنمایش در مرورگر را می\u200cتوانید انتخاب کنید. Castellavor آن را به یک PNG شفاف 512×512 برای پنل "
    "عمومی تبدیل و ذخیره می\u200cکند.",
    "Choose any browser-readable image. Castellavor will normalize it into a transparent 512x512 PNG for the public "
    "panel."};

// Follows the same order as the logo's texts. The kind "favicon" makes the field names
// favicon_url, favicon_upload_data and favicon_upload_name.
constexpr UploadTexts kFaviconUpload{
    "favicon", "Favicon", "https://cdn.example.com/favicon.ico",
    "اگر آیکون را از بیرون میزبانی می\u200cکنید، آدرس مستقیم آن را وارد کنید. آپلود فایل، این مقدار را با آیکون محلی "
    "مدیریت\u200cشده جایگزین می\u200cکند.",
    "Paste a direct URL if the favicon is hosted elsewhere. Uploading a file will replace this with a managed local icon.",
    "آپلود آیکون", "Upload Favicon",
    "برای آیکون تب مرورگر هر تصویر قابل\u200cنمایش در مرورگر را انتخاب کنید. اگر ICO نباشد، سیستم خودش آن را به فایل "
    "چندسایزی 64×64 .ico تبدیل می\u200cکند.",
    "Choose any browser-readable image for the browser tab icon. If it is not already ICO, Castellavor will convert it "
    "into a multi-size 64x64 .ico file."};

// The kind plus "_url" is both the label's text key and the posted field name, so a new kind needs
// that key in the text table as well as the matching field.
std::string upload_panel(const UploadTexts& texts, std::string_view value, UiLanguage language) {
    const std::string kind(texts.kind);
    const std::string stem = "branding" + std::string(texts.id_stem) + "Upload";
    std::string out = "<div class=\"subpanel subpanel--soft\">\n" +
                      labelled_control(ui_text(language, kind + "_url"),
                                       "<input type=\"text\" name=\"" + kind + "_url\" value=\"" + escape_html(value) +
                                           "\" placeholder=\"" + std::string(texts.placeholder) + "\" dir=\"ltr\">");
    out += "<div class=\"field-hint\">" + std::string(localized(language, texts.url_hint_fa, texts.url_hint_en)) + "</div>\n";
    // The file input has no name, so the browser does not post the chosen file itself. The upload
    // travels in the two hidden inputs that follow.
    out += labelled_control(localized(language, texts.upload_fa, texts.upload_en),
                            "<input type=\"file\" id=\"" + stem + "\" accept=\"image/*,.ico,.svg\">");
    // Both hidden inputs start without a value and stay so unless a script finds them by id and
    // fills them. An unchanged form therefore posts them empty.
    out += "<input type=\"hidden\" name=\"" + kind + "_upload_data\" id=\"" + stem + "Data\">";
    out += "<input type=\"hidden\" name=\"" + kind + "_upload_name\" id=\"" + stem + "Name\">";
    out += "<div class=\"field-hint\">" + std::string(localized(language, texts.file_hint_fa, texts.file_hint_en)) +
           "</div>\n";
    // The preview is drawn from the stored address, not from a newly chosen file.
    return out + render_branding_asset_preview(value, kind, language) + "</div>\n";
}

// What the appearance form shows, field by field, as a browser would post it unchanged.
std::vector<std::pair<std::string, std::string>> appearance_values(const AppSettings& settings) {
    // The first entry is computed from the colours by the same function the picker uses, so it
    // equals the value of the selected option, or "custom" when no preset matches. The language
    // and dark mode entries must use the option values of their selects, such as "1" and "0". The
    // hidden upload inputs have no entry.
    return {{"theme_preset", std::string(active_theme_preset(settings.primary_color, settings.secondary_color,
                                                             settings.background_color))},
            {"primary_color", settings.primary_color},
            {"secondary_color", settings.secondary_color},
            {"background_color", settings.background_color},
            {"public_title", settings.public_title},
            {"public_subtitle", settings.public_subtitle},
            {"default_language", std::string(ui_language_code(settings.default_language))},
            {"dark_mode_default", settings.dark_mode_default ? "1" : "0"},
            {"contact_email", settings.contact_email},
            {"contact_telegram", settings.contact_telegram},
            {"contact_phone", settings.contact_phone},
            {"logo_url", settings.logo_url},
            {"favicon_url", settings.favicon_url},
            {"notes", settings.notes}};
}

// Posts to the same address as the Telegram form, with a different set of fields. The order of
// parts matters at both ends: the picker and every input must come before the closing form tag,
// and the refill comes after it.
std::string appearance_form(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    const AppSettings& settings = model.settings;
    std::string out = "<form method=\"post\" action=\"/admin/settings\" class=\"stack-form\" id=\"brandingSettingsForm\">\n" +
                      hidden_return(return_path) + drawn_values_input(appearance_values(settings)) + "\n";
    // Placed inside the form, so the chosen preset is posted as theme_preset along with the three
    // colours.
    out += render_theme_preset_picker(settings.primary_color, settings.secondary_color, settings.background_color, language);
    out += "<div class=\"form-grid\">\n<div class=\"span-2\"><div class=\"subpanel subpanel--soft\"><h3>" +
           std::string(localized(language, "رنگ سفارشی", "Custom Colors")) + "</h3><p class=\"muted\">" +
           std::string(localized(language,
                                 "اگر پالت آماده کافی نیست، این سه رنگ را مستقیم تنظیم کنید. پنل عمومی هر دو حالت روشن و "
                                 "تاریک را با همین پالت رعایت می\u200cکند.",
                                 "If a preset is not enough, set these three colors directly. The public UI will respect "
                                 "them in both light and dark mode.")) +
           "</p><div class=\"color-picker-grid\">";
    // Each name is passed as a string and must equal its entry in appearance_values.
    out += color_picker("primary_color", settings.primary_color, language);
    out += color_picker("secondary_color", settings.secondary_color, language);
    out += color_picker("background_color", settings.background_color, language);
    out += "</div></div></div>\n";
    out += labelled(ui_text(language, "public_title"), filled_text_input("public_title", settings.public_title));
    out += labelled(ui_text(language, "public_subtitle"), filled_text_input("public_subtitle", settings.public_subtitle));
    // One flag decides both options, so exactly one of them is selected. A default language other
    // than English selects the Persian option.
    const bool english = settings.default_language == UiLanguage::English;
    out += labelled(ui_text(language, "default_language"),
                    std::string("<select name=\"default_language\"><option value=\"fa\"") + (english ? "" : " selected") +
                        ">فارسی</option><option value=\"en\"" + (english ? " selected" : "") + ">English</option></select>");
    // As with the language, the flag and its negation mark the two options, so one and only one is
    // selected.
    const bool dark = settings.dark_mode_default;
    out += labelled(ui_text(language, "dark_mode"),
                    std::string("<select name=\"dark_mode_default\"><option value=\"1\"") + (dark ? " selected" : "") + ">" +
                        std::string(ui_text(language, "dark")) + "</option><option value=\"0\"" + (dark ? "" : " selected") +
                        ">" + std::string(ui_text(language, "light")) + "</option></select>");
    out += labelled(ui_text(language, "contact_email"), filled_text_input("contact_email", settings.contact_email));
    out += labelled(ui_text(language, "contact_telegram"), filled_text_input("contact_telegram", settings.contact_telegram));
    out += labelled(ui_text(language, "contact_phone"), filled_text_input("contact_phone", settings.contact_phone));
    out += "<div class=\"span-2\"><div class=\"branding-upload-grid\">\n" +
           upload_panel(kLogoUpload, settings.logo_url, language) +
           upload_panel(kFaviconUpload, settings.favicon_url, language) + "</div></div>\n</div>\n";
    // The notes are escaped, so a closing textarea tag typed into them stays text and does not end
    // the field early.
    out += "<div>" +
           labelled_control(ui_text(language, "notes"),
                            "<textarea name=\"notes\" rows=\"4\">" + escape_html(settings.notes) + "</textarea>") +
           "</div>\n";
    out += "<button type=\"submit\">" + std::string(ui_text(language, "save")) + "</button>\n</form>\n";
    return refill_typed_form(out, model.typed_form);
}

}  // namespace

// Compares the colours as text, not as colour values: "#ABCDEF" matches "#abcdef", but a short
// form such as "#fff" does not match "#ffffff". The returned view points into the preset table or
// at a literal, never at the arguments, so it stays valid after they are gone.
std::string_view active_theme_preset(std::string_view primary, std::string_view secondary, std::string_view background) {
    // Only the arguments are folded to lower case. The table's colours are compared as they stand,
    // so a preset written there with capital letters would never match.
    const std::string p = to_lower_ascii(primary);
    const std::string s = to_lower_ascii(secondary);
    const std::string b = to_lower_ascii(background);
    // All three colours have to agree; one changed colour is enough for "custom". If two presets
    // shared the same colours, the earlier one would win.
    for (const ThemePreset& preset : kThemePresets)
        if (preset.primary == p && preset.secondary == s && preset.background == b) return preset.id;
    return "custom";
}

// Draws the options and the cards in one pass over the table, so both lists have the same order
// and mark the same preset as active.
std::string render_theme_preset_picker(std::string_view primary, std::string_view secondary,
                                       std::string_view background, UiLanguage language) {
    const std::string_view active = active_theme_preset(primary, secondary, background);
    std::string options;
    std::string cards;
    for (const ThemePreset& preset : kThemePresets) {
        options += preset_option(preset, preset.id == active, language);
        cards += palette_card(preset, preset.id == active, language);
    }
    // This option has no card. When no preset matched, none of the loop's entries is marked and
    // this one is selected, so the select does not fall back to its first preset.
    options += std::string("<option value=\"custom\"") + (active == "custom" ? " selected" : "") + ">" +
               std::string(localized(language, "سفارشی", "Custom")) + "</option>";
    return "\n<div class=\"preset-shell\"><div>" +
           labelled_control(localized(language, "پالت آماده", "Preset Palette"),
                            "<select name=\"theme_preset\">" + options + "</select>") +
           "<div class=\"field-hint\">" +
           std::string(localized(language,
                                 "به\u200cجای ورود کد هگز، یک پالت آماده انتخاب کنید تا رنگ\u200cهای پنل ادمین و عمومی "
                                 "هماهنگ بمانند.",
                                 "Pick a preset palette instead of typing hex colors manually so the admin and public "
                                 "panels stay visually consistent.")) +
           "</div></div><div class=\"palette-grid\">" + cards + "</div></div>\n";
}

// The caller supplies the proxy snippet as plain text; domain_panel escapes it.
std::string render_panel_settings_section(const AdminPageModel& model, UiLanguage language,
                                          std::string_view reverse_proxy_snippet) {
    // Made once and given to both forms, so saving either one leads back to the same section in
    // the same language.
    const std::string return_path = section_return_path(AdminSection::PanelSettings, language);
    std::string out = "<section class=\"page-grid page-grid--admin\">\n<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "تنظیمات پنل", "Panel Settings"),
                                 localized(language,
                                           "دسترسی پنل، ظاهر، آدرس\u200cهای عمومی و مدیریت و SSL را از این صفحه تنظیم کنید.",
                                           "Manage panel access, appearance, the public and admin addresses, and SSL "
                                           "from this page."),
                                 "");
    out += last_self_update_block(model.last_self_update, language);
    // The two panels share one row. The closing tags after them end the row and then the first
    // card, so the appearance card starts beside it, not inside it.
    out += "<div class=\"split-columns split-columns--tight\">\n" + access_form(model, language, return_path) +
           domain_panel(model.settings, language, reverse_proxy_snippet) + "</div>\n</div>\n";
    out += "<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "ظاهر", "Appearance"),
                                 localized(language,
                                           "تم روشن و تاریک، پالت\u200cهای آماده، و رنگ\u200cهای سفارشی پنل عمومی را از این "
                                           "صفحه تنظیم کنید.",
                                           "Control light/dark defaults, preset palettes, and custom colors for the public "
                                           "panel here."),
                                 "");
    // The form brings its own closing tag; what follows here ends the second card and the section
    // opened at the top.
    out += appearance_form(model, language, return_path) + "</div>\n</section>";
    return out;
}

}  // namespace castellavor
