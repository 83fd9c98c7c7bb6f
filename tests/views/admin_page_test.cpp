/*
 * Renders admin pages from small in-memory models and compares the HTML with exact fragments, so a
 * change to markup, attribute order or wording in the page code shows up here. A test takes a
 * fresh model, changes the fields it is about, renders it for a language and a section, and then
 * searches the whole page or only its main column. No state passes from one test to the next, so
 * they can run in any order. Beyond whole pages, the section fallback, the section paths and the
 * labels are also called directly.
 */
#include "views/admin_page.hpp"

#include "views/admin_section_bodies.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

// Returns by value, so a test can change its model without touching another's. The name holds
// markup characters, which makes missing escaping visible, and the two versions are equal, which
// puts the release bar in its up-to-date state until a test raises the latest one.
AdminPageModel base_model() {
    AdminPageModel model;
    model.settings = default_settings();
    model.settings.app_name = "Node <A&B>";
    model.branding.public_title = "Title";
    model.current_version = "1.2.2";
    model.latest_version = "1.2.2";
    return model;
}

// The main column: what stands between its opening tag and the end of the shell.
std::string main_column(const std::string& page) {
    // The marker stops before the tabindex and dir attributes, so the same search works for
    // left-to-right and right-to-left pages. Both this marker and the closing one must be in the
    // page for the cut to mean anything.
    const std::size_t start = page.find("<div class=\"admin-main\" id=\"adminMain\"");
    // The opening tag ends with a bracket and a newline; adding 2 steps over both, so the result
    // begins with the first character of the content.
    const std::size_t body = page.find(">\n", start) + 2;
    // The search runs from the end because a section's body may close with the same text as the
    // shell: the overview grid does. Taking the first match would cut that grid's own closing tags
    // off. The second argument of substr is a length, hence the subtraction.
    return page.substr(body, page.rfind("  </div>\n</section>\n") - body);
}

// Renders one model in both languages. The html, sidebar and main column elements follow the
// direction of the language, while the shell around them stays left-to-right in both.
TEST(AdminPage, ShellFrameInBothLanguages) {
    const std::string english =
        render_admin_page(base_model(), UiLanguage::English, std::nullopt, "", AdminSection::Overview);
    EXPECT_TRUE(english.starts_with("<!DOCTYPE html>\n<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(english, "<title>Admin Panel</title>"));
    EXPECT_TRUE(contains(english, "<section class=\"admin-shell fade-up\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(english, "<aside class=\"card admin-sidebar\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(english, "<div class=\"admin-main\" id=\"adminMain\" tabindex=\"-1\" dir=\"ltr\">"));
    // The first thing a Tab reaches leads past the sidebar.
    EXPECT_TRUE(contains(english, " admin-page\">\n<main class=\"frame\">"
                                  "<a class=\"skip-link\" href=\"#adminMain\" dir=\"ltr\">Skip to main content</a>"));
    // The bdi element isolates the name's direction from the text around it, and the name inside
    // it is escaped: "Node <A&B>" must arrive as "Node &lt;A&amp;B&gt;".
    EXPECT_TRUE(contains(english, "<h1><bdi>Node &lt;A&amp;B&gt;</bdi></h1>"));
    EXPECT_TRUE(contains(english, "<a class=\"ghost ghost--subtle\" href=\"/?lang=en\" target=\"_blank\">Public Status</a>"));
    EXPECT_TRUE(contains(english, "class=\"admin-sidebar__link admin-sidebar__link--logout\"><span "
                                  "class=\"admin-sidebar__dot\"></span><span>Log Out</span></a>"));

    const std::string persian =
        render_admin_page(base_model(), UiLanguage::Persian, std::nullopt, "", AdminSection::Overview);
    EXPECT_TRUE(persian.starts_with("<!DOCTYPE html>\n<html lang=\"fa\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(persian, "<section class=\"admin-shell fade-up\" dir=\"ltr\">"));  // the sidebar stays left
    EXPECT_TRUE(contains(persian, "<aside class=\"card admin-sidebar\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(persian, "<div class=\"admin-main\" id=\"adminMain\" tabindex=\"-1\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(persian, "<a class=\"skip-link\" href=\"#adminMain\" dir=\"rtl\">رفتن به محتوای اصلی</a>"));
    EXPECT_TRUE(contains(persian, "<title>پنل مدیریت</title>"));
    EXPECT_TRUE(contains(persian, ">نمایش عمومی</a>"));
    EXPECT_TRUE(contains(persian, "<span>خروج</span>"));
}

TEST(AdminPage, NavigationOrderAndExactlyOneActiveLink) {
    // This list drives the pages to render and also gives the expected sidebar order. Entry i here
    // belongs to entry i of the paths below, so a new section has to be put at the same position
    // in both.
    const std::vector<std::pair<AdminSection, std::string>> sections = {
        {AdminSection::Overview, "Overview"},          {AdminSection::ServerHealth, "Server Health"},
        {AdminSection::Monitors, "Monitors"},          {AdminSection::Folders, "Monitor Folders"},
        {AdminSection::Notifications, "Notifications"}, {AdminSection::Backups, "Backup"},
        {AdminSection::NetworkControls, "Network Controls"}, {AdminSection::SourceIpRules, "Source IP"},
        {AdminSection::PortForwarding, "Port Forwarding"}, {AdminSection::Sockets, "Ports / Sockets"},
        {AdminSection::PanelSettings, "Panel Settings"},
    };
    const std::vector<std::string> paths = {"/admin/", "/admin/server-health", "/admin/monitors",
                                            "/admin/folders", "/admin/notifications", "/admin/backups",
                                            "/admin/enterprise", "/admin/source-ip", "/admin/forwarding",
                                            "/admin/sockets", "/admin/panel-settings"};
    // Captures the href, whatever follows the base class, and the label. The second capture may be
    // empty, so inactive links match too, and the logout link matches with its own modifier class.
    // Being static, the pattern is compiled once.
    static const std::regex link("<a href=\"([^\"]*)\" class=\"admin-sidebar__link ([^\"]*)\"><span "
                                 "class=\"admin-sidebar__dot\"></span><span>([^<]*)</span></a>");
    for (const auto& [section, label] : sections) {
        const std::string page = render_admin_page(base_model(), UiLanguage::English, std::nullopt, "", section);
        std::vector<std::string> hrefs, labels, active;
        // The iterator keeps positions inside the page string, so the page must be a named
        // variable that outlives the loop. A default-constructed iterator marks the end.
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
            hrefs.push_back((*it)[1]);
            labels.push_back((*it)[3]);
            if ((*it)[2] == "is-active") active.push_back((*it)[3]);
        }
        // Eleven sections plus the logout link make 12. This is an ASSERT because the lines below
        // index into the vectors, up to hrefs[11]; a shorter list has to stop the test here.
        ASSERT_EQ(hrefs.size(), 12u);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(hrefs[i], paths[i] + "?lang=en");
            EXPECT_EQ(labels[i], sections[i].second);
        }
        EXPECT_EQ(hrefs[11], "/admin/logout?lang=en");  // the sign-in page after it keeps the language
        // Comparing whole vectors checks two things at once: just one link is active, and it is
        // the one for the rendered section.
        EXPECT_EQ(active, std::vector<std::string>{label});
        // Of the eleven section links one is active, which leaves 10. The logout link is not
        // counted, since its modifier class stands before the closing quote.
        EXPECT_EQ(count_of(page, "class=\"admin-sidebar__link \">"), 10u);  // the blank stays on inactive links
    }
    const std::string persian = render_admin_page(base_model(), UiLanguage::Persian, std::nullopt, "",
                                                  AdminSection::Sockets);
    EXPECT_TRUE(contains(persian, "<a href=\"/admin/sockets?lang=fa\" class=\"admin-sidebar__link is-active\"><span "
                                  "class=\"admin-sidebar__dot\"></span><span>پورت/سوکت\u200cها</span></a>"));
    EXPECT_TRUE(contains(persian, "name=\"return_to\" value=\"/admin/sockets?lang=fa\""));
}

TEST(AdminPage, NoticeAndWarningsInTheMainColumn) {
    AdminPageModel model = base_model();
    const std::string empty =
        main_column(render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::NetworkControls));
    // The notice and the warnings each end with a newline even when they are empty, so a column
    // with neither starts with two newlines.
    EXPECT_TRUE(empty.starts_with("\n\n<section class=\"page-grid page-grid--admin\">")) << empty;

    model.warnings = {"first <w>", "second", "third"};
    // The notice is passed as raw text with tags, both kinds of quotes and an ampersand, so the
    // expected string below covers the escaping of all of these.
    const std::string page =
        render_admin_page(model, UiLanguage::English, AdminNotice{NoticeKind::Success, "Saved <b>\"x\" & 'y'</b>", {}}, "",
                          AdminSection::Overview);
    const std::string column = main_column(page);
    // Matching from the very start of the column fixes the order: notice, then warnings, then the
    // section. The three warnings share one box as list items.
    EXPECT_TRUE(column.starts_with(
        "<div class=\"alert alert--success\" role=\"status\">Saved &lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;</div>\n"
        "<div class=\"alert alert--warn\"><ul class=\"compact-list\"><li>first &lt;w&gt;</li><li>second</li>"
        "<li>third</li></ul></div>\n<section class=\"page-grid page-grid--admin\">"))
        << column;
    // The notice here is a success, so the only box with the warn class is the one for the
    // warnings; three warnings must still give one box.
    EXPECT_EQ(count_of(page, "class=\"alert alert--warn\""), 1u);

    // The model's warnings read in the page's language; a partial outcome has a box of its own.
    model.warnings = {"telegram bot token is configured but no valid telegram admin numeric ids are set"};
    const std::string persian = main_column(render_admin_page(
        model, UiLanguage::Persian, AdminNotice{NoticeKind::Warning, "بخشی انجام شد", {}}, "", AdminSection::Overview));
    // Both boxes carry the warn class, but only the notice has the alert role, and the two are not
    // merged.
    EXPECT_TRUE(persian.starts_with(
        "<div class=\"alert alert--warn\" role=\"alert\">بخشی انجام شد</div>\n<div class=\"alert alert--warn\"><ul "
        "class=\"compact-list\"><li>توکن ربات تلگرام تنظیم شده، اما هیچ آیدی عددی معتبری برای ادمین\u200cهای تلگرام "
        "وارد نشده است؛ هشدارها به کسی نمی\u200cرسند.</li></ul></div>"))
        << persian;
    EXPECT_TRUE(contains(render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Overview),
                         "<li>A Telegram bot token is set, but no valid Telegram admin numeric ID is: alerts reach "
                         "nobody.</li>"));
}

// A notice about a field names it by the label the section's form gives it, in the page's
// language; after a refused save it stands in the refilled form, marked for the script to move
// beside the field.
TEST(AdminPage, AFieldNoticeNamesTheFieldByItsLabel) {
    AdminPageModel model = base_model();
    // The braces in the text are the place for the field's label, and the last member is the form
    // field's name. The same notice is used again below with another section.
    const AdminNotice notice{NoticeKind::Error, "The field \u201c{}\u201d must be a host name.", {}, "target"};
    const std::string top = render_admin_page(model, UiLanguage::English, notice, "", AdminSection::Monitors);
    // The visible text shows the label "Target", while the data attribute keeps the raw field name
    // "target", which a script can match against the form.
    EXPECT_TRUE(contains(main_column(top), "<div class=\"alert alert--error\" role=\"alert\" data-notice-field=\"target\">"
                                           "The field \u201cTarget\u201d must be a host name.</div>\n"))
        << main_column(top).substr(0, 400);

    // The typed form holds the action path and the submitted values. With it set, the notice is
    // expected inside the refilled form, as the fragment below shows.
    model.typed_form = TypedForm{"/admin/checks/save", {{"label", "Ping"}, {"kind", "icmp"}, {"target", "bad host"}}};
    const AdminNotice persian{NoticeKind::Error, "\u0641\u06cc\u0644\u062f \u00ab{}\u00bb", {}, "target"};
    const std::string refilled = render_admin_page(model, UiLanguage::Persian, persian, "", AdminSection::Monitors);
    // A div takes focus only with a tabindex, so autofocus needs the tabindex of -1 beside it. The
    // escapes at the end spell the field's Persian label within Persian quotation marks.
    EXPECT_TRUE(contains(refilled, "data-refilled=\"1\"><div class=\"alert alert--error\" role=\"alert\" "
                                   "data-notice-field=\"target\" tabindex=\"-1\" autofocus>\u0641\u06cc\u0644\u062f "
                                   "\u00ab\u0645\u0642\u0635\u062f\u00bb</div>"));

    // A section without such a field names it by itself.
    const std::string elsewhere = render_admin_page(model, UiLanguage::English, notice, "", AdminSection::Folders);
    // The name is lower case here, as in the notice, whereas the monitors page showed the label
    // with a capital.
    EXPECT_TRUE(contains(elsewhere, "The field \u201ctarget\u201d must be a host name."));
}

TEST(AdminPage, ReleaseBarTones) {
    // The tone is expected twice, in the class of the version pill and in that of the update
    // button; the text stands beside the pill.
    struct Case {
        std::string latest, tone, text;
    };
    // The running version is 1.2.2, and a step of the middle number counts as 100. So 1.2.102 and
    // 1.3.2 are both 100 ahead and still warn, while 1.3.3 is 101 ahead and turns to danger. An
    // equal or older release gives success, and so does "<9>", which is no version number and is
    // not shown.
    const std::vector<Case> cases = {
        {"1.2.2", "success", "Latest version"},
        {"1.2.1", "success", "Latest version"},  // the running version is newer
        {"1.3.0", "warn", "Latest 1.3.0"},
        {"1.2.102", "warn", "Latest 1.2.102"},
        {"1.3.2", "warn", "Latest 1.3.2"},  // 100 ahead
        {"1.3.3", "danger", "Latest 1.3.3"},
        {"2.0.0", "danger", "Latest 2.0.0"},
        {"<9>", "success", "Latest version"},
    };
    for (const Case& c : cases) {
        AdminPageModel model = base_model();
        model.latest_version = c.latest;
        const std::string page = render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Monitors);
        // The pill shows the running version in every case; the newer number appears only in the
        // text next to it.
        EXPECT_TRUE(contains(page, "<div class=\"admin-release-bar\"><span class=\"pill pill--" + c.tone +
                                       "\">v1.2.2</span><span class=\"table-secondary\">" + c.text + "</span></div>"))
            << c.latest;
        // The update form is there for all tones, including success. Its return path names the
        // section on show, and the quotes of the confirm call are escaped because the attribute
        // itself is delimited by double quotes.
        EXPECT_TRUE(contains(page, "<form method=\"post\" action=\"/admin/self-update\" class=\"admin-release-update\" "
                                   "onsubmit=\"return confirm(&quot;Update the node to the latest release now? The "
                                   "service restarts.&quot;);\"><input type=\"hidden\" name=\"return_to\" value=\"/admin/monitors?lang=en\">"
                                   "<button type=\"submit\" class=\"ghost ghost--" +
                                       c.tone + "\">Update</button></form>"))
            << c.latest;
    }
    AdminPageModel model = base_model();
    model.latest_version = "1.3.0";
    const std::string persian = render_admin_page(model, UiLanguage::Persian, std::nullopt, "", AdminSection::Overview);
    EXPECT_TRUE(contains(persian, "<span class=\"table-secondary\">نسخه جدید 1.3.0</span>"));
    EXPECT_TRUE(contains(persian, ">به\u200cروزرسانی</button>"));
}

// The language links switch the language of the page on show, on the panel's own host: the
// public address (another host behind a proxy) plays no part.
TEST(AdminPage, LanguageLinksStayOnTheAdminPage) {
    AdminPageModel model = base_model();
    // The address has a query already, so a language link built from it would continue with an
    // escaped ampersand. That is the text the negative check in the loop looks for.
    model.settings.public_base_url = "https://status.example/?a=1";
    for (const auto& [section, persian, english] : std::vector<std::tuple<AdminSection, std::string, std::string>>{
             {AdminSection::Overview, "/admin/?lang=fa", "/admin/?lang=en"},
             {AdminSection::Monitors, "/admin/monitors?lang=fa", "/admin/monitors?lang=en"},
             {AdminSection::Sockets, "/admin/sockets?lang=fa", "/admin/sockets?lang=en"},
         }) {
        // Both links are expected in either language, with the same targets and each labelled in
        // its own language, so the footer does not depend on the language of the page.
        for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
            const std::string page = render_admin_page(model, language, std::nullopt, "", section);
            EXPECT_TRUE(contains(page, "<div class=\"admin-sidebar__footer\"><a class=\"ghost ghost--subtle\" href=\"" +
                                           persian + "\">فارسی</a><a class=\"ghost ghost--subtle\" href=\"" + english +
                                           "\">English</a></div>"))
                << persian;
            EXPECT_FALSE(contains(page, "status.example/?a=1&amp;lang")) << persian;
        }
    }
}

TEST(AdminPage, BrandLogoFromThePublicBranding) {
    AdminPageModel model = base_model();
    EXPECT_TRUE(contains(render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Overview),
                         "<div class=\"brand-line brand-line--large\"></div>"));
    // Setting a logo address makes the image appear, but its src is the fixed asset path and not
    // "logo.png". The alt text comes from the public title, with its quotes escaped.
    model.branding.logo_url = "logo.png";
    model.branding.public_title = "Our \"status\"";
    EXPECT_TRUE(contains(render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Overview),
                         "<div class=\"brand-line brand-line--large\"><span class=\"brand-logo-frame\" "
                         "data-auto-aspect-frame><img src=\"/assets/custom?kind=logo\" alt=\"Our &quot;status&quot;\""));
}

TEST(AdminPage, SectionsWithoutContentShowTheirHeading) {
    // Every section has its body now; the fallback stays for a section added later.
    const AdminPageModel model = base_model();
    // The fallback is called directly with a hand-made view, as no page leads to it at present.
    const AdminSectionView view{model, UiLanguage::English, AdminSection::Sockets, "", "", ""};
    EXPECT_EQ("\n\n" + render_section_without_content(view), "\n\n<section class=\"card section-card fade-up\">\n<div class=\"section-header\">\n"
                                 "<div>\n<h2>Ports / Sockets</h2>\n</div>\n<div class=\"section-header__side\"></div>\n"
                                 "</div>\n</section>");
    EXPECT_TRUE(contains(render_admin_page(base_model(), UiLanguage::Persian, std::nullopt, "", AdminSection::Backups),
                         "<h2>بکاپ</h2>"));
}

TEST(AdminPage, OverviewHoldsTheLiveMetricPanel) {
    AdminPageModel model = base_model();
    const std::string without = main_column(
        render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Overview));
    // Full equality, not a search: without a sample the column holds just the panel with its
    // empty-state text. The panel's id and data attribute are there even so.
    EXPECT_EQ(without, "\n\n<section class=\"page-grid page-grid--admin\">\n"
                       "  <div class=\"card section-card fade-up admin-overview-card\">\n"
                       "    <div id=\"systemMetricsPanel\" class=\"live-panel\" data-live-panel=\"system\">"
                       "<div class=\"empty-state\">No system sample has been captured yet.</div></div>\n"
                       "  </div>\n</section>\n");
    // An engaged sample, even with its other fields at their defaults, replaces the empty state
    // with the metric grid. The same model is rendered for another section at the end, so the
    // missing grid there is due to the section and not to missing data.
    model.latest_system_sample = SystemSample{};
    model.latest_system_sample->cpu_percent = 42.0;
    const std::string with =
        render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Overview);
    EXPECT_TRUE(contains(with, "data-live-panel=\"system\"><div class=\"metrics-live-grid\">"));
    // The value is printed with one decimal, so 42.0 reads "42.0%".
    EXPECT_TRUE(contains(with, ">42.0%<"));
    // Other sections do not show the cards.
    EXPECT_FALSE(contains(render_admin_page(model, UiLanguage::English, std::nullopt, "", AdminSection::Monitors),
                          "class=\"metrics-live-grid\""));
}

// The plain path has no query, while the return path adds the language to it: "/admin/monitors"
// becomes "/admin/monitors?lang=en". The network controls live under a path that differs from
// their label.
TEST(AdminSectionPaths, PathsAndReturnPaths) {
    EXPECT_EQ(admin_section_path(AdminSection::Overview), "/admin/");
    EXPECT_EQ(admin_section_path(AdminSection::NetworkControls), "/admin/enterprise");
    EXPECT_EQ(section_return_path(AdminSection::Monitors, UiLanguage::English), "/admin/monitors?lang=en");
    EXPECT_EQ(section_return_path(AdminSection::Sockets, UiLanguage::Persian), "/admin/sockets?lang=fa");
    EXPECT_EQ(admin_section_label(AdminSection::Folders, UiLanguage::Persian), "پوشه مانیتور\u200cها");
}

}  // namespace
}  // namespace castellavor
