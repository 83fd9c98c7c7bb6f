/*
 * Builds the whole admin document as one string: head, skip link, sidebar, main column, script and
 * tail. The section's body is rendered before the rest because a notice takes its field labels
 * from that HTML and an error may be placed inside it. The sidebar, the section labels and the
 * section paths go by the same AdminSection values, and one return path serves both the section
 * and the update form in the sidebar. Plain text is escaped or isolated at the point where it is
 * joined to the markup, so the helpers pass it on unescaped until then.
 */
#include "views/admin_page.hpp"

#include "views/admin_script.hpp"
#include "views/admin_section_bodies.hpp"
#include "views/document.hpp"
#include "views/form_refill.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/metric_cards.hpp"
#include "views/node_sentences.hpp"
#include "views/script_text.hpp"
#include "views/texts.hpp"

#include <array>
#include <utility>

namespace castellavor {
namespace {

// One sidebar row, filled by position: section, Persian, English. admin_section_label reads the
// same table, so a changed wording shows in both places.
struct NavigationEntry {
    AdminSection section;
    std::string_view persian;
    std::string_view english;
};

// Sidebar order; panel settings comes last.
constexpr std::array<NavigationEntry, 11> kNavigation = {{
    {AdminSection::Overview, "نمای کلی", "Overview"},
    {AdminSection::ServerHealth, "سلامت سرور", "Server Health"},
    {AdminSection::Monitors, "مانیتور\u200cها", "Monitors"},
    {AdminSection::Folders, "پوشه مانیتور\u200cها", "Monitor Folders"},
    {AdminSection::Notifications, "اطلاع\u200cرسانی", "Notifications"},
    {AdminSection::Backups, "بکاپ", "Backup"},
    {AdminSection::NetworkControls, "کنترل شبکه", "Network Controls"},
    {AdminSection::SourceIpRules, "ایپی مبدا", "Source IP"},
    {AdminSection::PortForwarding, "پورت فورواردینگ", "Port Forwarding"},
    {AdminSection::Sockets, "پورت/سوکت\u200cها", "Ports / Sockets"},
    {AdminSection::PanelSettings, "تنظیمات پنل", "Panel Settings"},
}};

// Every language but English is laid out right to left.
std::string_view direction_of(UiLanguage language) { return language == UiLanguage::English ? "ltr" : "rtl"; }

// `model_text` is a lookup key compared byte for byte with the model's warning. If the model's
// wording changes, the key has to change with it, or the page falls back to the untranslated text.
struct ConfigurationWarningText {
    std::string_view model_text;
    std::string_view persian;
    std::string_view english;
};

// The page's wording of the model's configuration warnings.
constexpr std::array<ConfigurationWarningText, 3> kConfigurationWarnings = {{
    {"reverse proxy ssl mode is enabled but no domain/server name is configured",
     "حالت SSL با رورس\u200cپراکسی روشن است، اما هیچ دامنه یا نام سروری تنظیم نشده است.",
     "SSL through a reverse proxy is on, but no domain or server name is set."},
    {"telegram bot token is configured but no valid telegram admin numeric ids are set",
     "توکن ربات تلگرام تنظیم شده، اما هیچ آیدی عددی معتبری برای ادمین\u200cهای تلگرام وارد نشده است؛ هشدارها به کسی "
     "نمی\u200cرسند.",
     "A Telegram bot token is set, but no valid Telegram admin numeric ID is: alerts reach nobody."},
    {"telegram admin numeric ids are configured but the telegram bot token is empty",
     "آیدی\u200cهای عددی ادمین\u200cهای تلگرام وارد شده\u200cاند، اما توکن ربات تلگرام خالی است؛ هشداری فرستاده "
     "نمی\u200cشود.",
     "Telegram admin numeric IDs are set, but the Telegram bot token is empty: no alert is sent."},
}};

// The result may be a view of `warning` itself, so the caller's string has to live as long as the
// result is used.
std::string_view configuration_warning_text(std::string_view warning, UiLanguage language) {
    for (const ConfigurationWarningText& text : kConfigurationWarnings)
        if (text.model_text == warning) return localized(language, text.persian, text.english);
    // A warning without an entry in the table is shown in the model's own words instead of being
    // dropped.
    return warning;
}

// No warnings give the empty text, so the page shows no empty box.
std::string warnings_block(const std::vector<std::string>& warnings, UiLanguage language) {
    if (warnings.empty()) return {};
    std::string items;
    for (const std::string& warning : warnings)
        items += "<li>" + escape_html(configuration_warning_text(warning, language)) + "</li>";
    return "<div class=\"alert alert--warn\"><ul class=\"compact-list\">" + items + "</ul></div>";
}

// While a proxy without the key was seen lately: what that costs, and the line its block lacks.
// The nginx words keep their own direction and stay whole inside the Persian sentence.
std::string missing_key_line_block(std::string_view line, UiLanguage language) {
    // The empty line stands for nothing to report.
    if (line.empty()) return {};
    // The sentence is escaped while it still holds its {location} and {reload} markers. The markup
    // goes in afterwards; in the other order the <bdi> tags would be escaped and shown as text.
    std::string text = escape_html(localized(
        language,
        "درخواست\u200cهایی با نام یک کلاینت فورواردشده (X-Real-IP) بدون کلید رورس\u200cپراکسی از خود این سرور به پنل "
        "رسیده\u200cاند. اگر از Nginx شما می\u200cآیند، بلوک آن خط کلید را ندارد: پنل کلاینت\u200cهای پشت آن را یک "
        "کلاینت محلی می\u200cشمارد (در اتصال\u200cها و سهم\u200cهایشان)، ورود هیچ\u200cکدام نشانی\u200cاش را شناخته "
        "نمی\u200cکند و هیچ کوکی ورودی Secure نیست. این خط را درون بخش {location} همان بلوک بگذارید و Nginx را "
        "دوباره بارگذاری کنید ({reload}):",
        "Requests naming a forwarded client (X-Real-IP) reached the panel from this server itself without the "
        "reverse proxy's key. If they come from your nginx, its block lacks the key line: the panel counts every "
        "client behind it as one local client (for connections and their shares), no sign-in makes its address "
        "known, and no sign-in cookie is Secure. Put this line inside the block's {location} and reload nginx "
        "({reload}):"));
    // Replaces the first occurrence of each marker and passes over a marker the sentence lacks. A
    // translation may therefore put the two in either order, but must spell them exactly like
    // this.
    for (const auto& [marker, words] : {std::pair{"{location}", "location / { … }"}, std::pair{"{reload}", "nginx -s reload"}})
        if (const std::size_t at = text.find(marker); at != std::string::npos)
            text.replace(at, std::string_view(marker).size(),
                         "<bdi class=\"nginx-words\" dir=\"ltr\">" + escape_html(words) + "</bdi>");
    // The line to copy is escaped on its own and marked ltr, so it reads correctly inside the
    // right-to-left page.
    return "<div class=\"alert alert--warn proxy-key-note\" role=\"status\"><p>" + text +
           "</p><code class=\"proxy-key-line\" dir=\"ltr\">" + escape_html(line) + "</code></div>\n";
}

// Without a notice this is the empty text, which lets callers append the result unconditionally.
std::string notice_block(const std::optional<AdminNotice>& notice, bool takes_focus = false) {
    return notice ? render_notice_box(*notice, takes_focus) : "";
}

// "success", "warn" or "danger" by how far the latest release is ahead.
std::string_view release_tone(std::int32_t gap) {
    // A gap of 0 or less means nothing newer is known. 1 to 100 is "warn", and 101 is the first
    // value that gives "danger".
    if (gap <= 0) return "success";
    return gap <= 100 ? "warn" : "danger";
}

// One version gap decides the tone of both the version pill and the update button, as well as the
// wording between them. The form is drawn whatever the gap is, so an update can be started from an
// up-to-date node too.
std::string release_bar(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    const std::int32_t gap = version_gap(model.current_version, model.latest_version);
    const std::string tone(release_tone(gap));
    // Still plain text here, since the version is joined in unescaped; the whole of it is escaped
    // once when it enters the markup below.
    const std::string release_text =
        gap <= 0 ? std::string(localized(language, "آخرین نسخه", "Latest version"))
                 : std::string(localized(language, "نسخه جدید", "Latest")) + " " + model.latest_version;
    std::string out = "        <div class=\"admin-release-bar\"><span class=\"pill pill--" + tone + "\">v" +
                      escape_html(model.current_version) + "</span><span class=\"table-secondary\">" +
                      escape_html(release_text) + "</span></div>\n";
    // `return_to` carries the current section's path and language along with the post. The
    // confirmation text is joined inside the opening form tag, before its closing ">".
    out += "        <form method=\"post\" action=\"/admin/self-update\" class=\"admin-release-update\"" +
           confirm_before_submit(localized(
               language, "نود همین حالا به آخرین نسخه به\u200cروزرسانی و سرویس دوباره راه\u200cاندازی شود؟",
               "Update the node to the latest release now? The service restarts.")) +
           "><input type=\"hidden\" name=\"return_to\" value=\"" +
           escape_html(return_path) + "\"><button type=\"submit\" class=\"ghost ghost--" + tone + "\">" +
           std::string(localized(language, "به\u200cروزرسانی", "Update")) + "</button></form>\n";
    return out;
}

// Address and label are escaped here, but `classes` goes in as it stands, so callers must pass
// class names fixed in the code.
std::string sidebar_link(std::string_view href, std::string_view classes, std::string_view label) {
    return "<a href=\"" + escape_html(href) + "\" class=\"" + std::string(classes) +
           "\"><span class=\"admin-sidebar__dot\"></span><span>" + escape_html(label) + "</span></a>";
}

// Draws the sections in table order, then the logout link, which has no AdminSection and so is not
// part of the table.
std::string navigation_links(UiLanguage language, AdminSection current) {
    std::string out;
    for (const NavigationEntry& entry : kNavigation) {
        const std::string href = std::string(admin_section_path(entry.section)) + "?lang=" +
                                 std::string(ui_language_code(language));
        // The entry equal to the current section gets "is-active"; the others keep a trailing
        // blank, which a class list ignores.
        const std::string classes =
            std::string("admin-sidebar__link ") + (entry.section == current ? "is-active" : "");
        out += sidebar_link(href, classes, localized(language, entry.persian, entry.english));
    }
    out += sidebar_link("/admin/logout?lang=" + std::string(ui_language_code(language)),
                        "admin-sidebar__link admin-sidebar__link--logout",
                        localized(language, "خروج", "Log Out"));
    return out;
}

// `section` marks the active entry and keeps the two language links on the same section, while
// `return_path` goes into the update form. The direction is set on the aside itself because the
// shell around it is always ltr.
std::string sidebar(const AdminPageModel& model, UiLanguage language, AdminSection section,
                    std::string_view return_path) {
    const std::string code(ui_language_code(language));
    const PageBranding& branding = model.branding;
    std::string out = "  <aside class=\"card admin-sidebar\" dir=\"" + std::string(direction_of(language)) + "\">\n";
    out += "    <div class=\"admin-sidebar__brand\">\n";
    out += "      <div class=\"brand-line brand-line--large\">" +
           render_brand_logo_frame(branding.logo_url, branding.public_title) + "</div>\n";
    // The heading is the application name from the settings, while the logo frame above uses the
    // public title from the branding.
    out += "      <div>\n        <h1>" + isolated_html(model.settings.app_name) + "</h1>\n";
    out += release_bar(model, language, return_path);
    out += "      </div>\n    </div>\n";
    out += "    <div class=\"admin-sidebar__meta\"><a class=\"ghost ghost--subtle\" href=\"/?lang=" + code +
           "\" target=\"_blank\">" + std::string(ui_text(language, "public_status")) + "</a></div>\n";
    out += "    <nav class=\"admin-sidebar__nav\">" + navigation_links(language, section) + "</nav>\n";
    // Relative to this host, so the link stays in the panel behind a reverse proxy too.
    out += "    <div class=\"admin-sidebar__footer\"><a class=\"ghost ghost--subtle\" href=\"" +
           escape_html(section_return_path(section, UiLanguage::Persian)) +
           "\">فارسی</a><a class=\"ghost ghost--subtle\" href=\"" +
           escape_html(section_return_path(section, UiLanguage::English)) + "\">English</a></div>\n";
    out += "  </aside>\n";
    return out;
}

}  // namespace

// Fills just the first "{}", so repeated calls work through a text from left to right: "{} or {}"
// with "Port" becomes "Port or {}". A text without "{}" comes back unchanged. The notice is taken
// by value, so the caller's copy keeps its placeholders.
AdminNotice with_field_label(AdminNotice notice, std::string_view label) {
    if (const std::size_t at = notice.text.find("{}"); at != std::string::npos) notice.text.replace(at, 2, label);
    return notice;
}

// The text is escaped here and must arrive plain. `takes_focus` has an effect on errors alone; the
// other two boxes ignore it.
std::string render_notice_box(const AdminNotice& notice, bool takes_focus) {
    // Falls back to the control's name where no visible label was found. If the page already
    // filled in the label of a text with one "{}", nothing is left to replace here.
    const AdminNotice shown = notice.field.empty() ? notice : with_field_label(notice, notice.field);
    std::string content = escape_html(shown.text);
    // The separating blank is added only after a non-empty text, so a notice made of `detail`
    // alone does not start with one. The flag picks the helper: the node's own words are
    // localized, anything else is isolated in its own direction.
    if (!shown.detail.empty())
        content += std::string(content.empty() ? "" : " ") +
                   (shown.detail_is_node_text ? localized_node_text_html(shown.detail) : isolated_html(shown.detail));
    // Carries the control's name, not its label, because the page script looks the field up by
    // name.
    const std::string field =
        notice.field.empty() ? std::string() : " data-notice-field=\"" + escape_html(notice.field) + "\"";
    // A div cannot take the focus by itself; tabindex="-1" makes it focusable without adding a Tab
    // stop, and autofocus then has something to act on.
    if (notice.kind == NoticeKind::Error)
        return std::string("<div class=\"alert alert--error\" role=\"alert\"") + field +
               (takes_focus ? " tabindex=\"-1\" autofocus" : "") + ">" + content + "</div>";
    if (notice.kind == NoticeKind::Warning)
        return "<div class=\"alert alert--warn\" role=\"alert\"" + field + ">" + content + "</div>";
    return "<div class=\"alert alert--success\" role=\"status\"" + field + ">" + content + "</div>";
}

// The paths do not follow from the enumerator names (NetworkControls is "/admin/enterprise"), so
// links should be built through this function. The switch has no default, which lets a compiler's
// switch warning point at a section added without a path.
std::string_view admin_section_path(AdminSection section) {
    switch (section) {
        case AdminSection::Overview: return "/admin/";
        case AdminSection::ServerHealth: return "/admin/server-health";
        case AdminSection::Monitors: return "/admin/monitors";
        case AdminSection::Folders: return "/admin/folders";
        case AdminSection::Notifications: return "/admin/notifications";
        case AdminSection::Backups: return "/admin/backups";
        case AdminSection::PanelSettings: return "/admin/panel-settings";
        case AdminSection::NetworkControls: return "/admin/enterprise";
        case AdminSection::SourceIpRules: return "/admin/source-ip";
        case AdminSection::PortForwarding: return "/admin/forwarding";
        case AdminSection::Sockets: return "/admin/sockets";
    }
    // Reached by a value that is none of the enumerators above; it leads to the overview.
    return "/admin/";
}

// Folders, for example, gives "/admin/folders?lang=" followed by the code from ui_language_code.
// The result is not escaped, so it has to be escaped when put into an attribute.
std::string section_return_path(AdminSection section, UiLanguage language) {
    return std::string(admin_section_path(section)) + "?lang=" + std::string(ui_language_code(language));
}

// Searches the sidebar table, so a section without a row there has the empty label.
std::string_view admin_section_label(AdminSection section, UiLanguage language) {
    for (const NavigationEntry& entry : kNavigation)
        if (entry.section == section) return localized(language, entry.persian, entry.english);
    return {};
}

// The order of steps matters. The section is rendered, the notice's placeholders are filled from
// its labels, an error is tried inside its form, and only then is the section appended. Labels are
// looked up before the notice itself goes into the section.
std::string render_admin_page(const AdminPageModel& model, UiLanguage language, const std::optional<AdminNotice>& notice,
                              std::string_view reverse_proxy_snippet, AdminSection section) {
    const std::string return_path = section_return_path(section, language);
    // Rendered up front and handed to the section through the view, which is filled by position.
    const std::string metric_cards = render_metric_cards(model.latest_system_sample, language);
    const AdminSectionView view{model, language, section, return_path, metric_cards, reverse_proxy_snippet};

    // The section is rendered first, since a notice about one of its fields is placed by it; the
    // document is then written in one string, so a large section is copied once.
    std::string section_body = render_admin_section_body(view);
    std::string body = render_document_head(model.branding, language, ui_text(language, "admin_panel"), PageKind::Admin);
    // Room for the head, the section and 256 KiB for the sidebar, notices and script. While the
    // rest fits, appending does not move the string; a larger page still works and merely grows
    // it.
    body.reserve(body.size() + section_body.size() + 256 * 1024);
    // The first Tab stop leads past the sidebar to the section itself.
    body += "<a class=\"skip-link\" href=\"#adminMain\" dir=\"" + std::string(direction_of(language)) + "\">" +
            std::string(localized(language, "رفتن به محتوای اصلی", "Skip to main content")) + "</a>\n";
    // The shell stays ltr in both languages; the sidebar and the main column each set their own
    // text direction.
    body += "<section class=\"admin-shell fade-up\" dir=\"ltr\">\n";
    body += sidebar(model, language, section, return_path);
    // tabindex="-1" lets the skip link's target receive the focus without becoming a Tab stop
    // itself.
    body += "  <div class=\"admin-main\" id=\"adminMain\" tabindex=\"-1\" dir=\"" + std::string(direction_of(language)) +
            "\">\n";
    // A notice about a field names it as the section's form labels it, in the page's language.
    std::optional<AdminNotice> shown = notice;
    // The field's own label takes the first "{}", so it has to be filled in before the groups
    // below. If the form has no label for the field, the "{}" stays and the groups, or at last
    // render_notice_box, take it.
    if (shown && !shown->field.empty())
        if (const auto label = form_field_label(section_body, shown->field)) shown = with_field_label(*shown, *label);
    // A copy, because the loop assigns to `shown`, and that would replace the vectors being
    // walked. Without a notice it is empty, so the loop body never dereferences an empty `shown`.
    const std::vector<std::vector<std::string>> named_groups = shown ? shown->fields_named : decltype(named_groups){};
    for (const std::vector<std::string>& group : named_groups) {
        std::vector<std::string> labels;
        for (const std::string& name : group) {
            // Names are resolved in three steps: the label in this section's form, then a common
            // text under the same name, then the bare control name.
            const std::string_view common = ui_text(language, name);
            labels.push_back(form_field_label(section_body, name).value_or(common.empty() ? name : std::string(common)));
        }
        // One group fills one "{}", however many fields it names. With two groups and no single
        // field, the first list goes to the first "{}" and the second list to the second.
        shown = with_field_label(*shown, quoted_labels(labels, language));
    }
    // A failed save's error goes inside the form it came back to, which may lie far down the page;
    // it takes the focus so the page opens there.
    const bool beside_form = shown && shown->kind == NoticeKind::Error &&
                             place_in_refilled_form(section_body, notice_block(shown, true));
    // An error that found its place in a form is not repeated here. Successes, partial outcomes
    // and errors without a matching form are shown at the top of the column.
    if (!beside_form) body += notice_block(shown) + "\n";
    body += warnings_block(model.warnings, language) + "\n";
    body += missing_key_line_block(model.missing_proxy_key_line, language);
    // Appended only now, since placing the notice works on this string; an earlier append would
    // leave an error placed there out of the page.
    body += section_body;
    body += "\n";
    body += "  </div>\n</section>\n";
    // The script follows all of the section's markup, so the elements it looks up at load already
    // exist.
    body += render_admin_script(language);
    body += kDocumentTail;
    return body;
}

}  // namespace castellavor
