/*
 * Checks how the admin panel tells a user what just happened, from the short flash code in a
 * redirect to the notice on the next page. A form handler answers with redirect_with_flash, the
 * flash parameter travels in the Location address, and handle_admin_page turns it into an alert
 * through the notice table. The pure functions are tested without a database, while the page
 * itself is rendered through a fixture that loads its settings from a panel database. The nginx
 * text offered for a reverse proxy is checked here as well.
 */
#include "server/admin_page_controller.hpp"

#include "panel_fixture.hpp"
#include "server/flash_notices.hpp"
#include "storage/sql_runner.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace castellavor {
namespace {

using testing::header_of;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lookup is an exact match, so a different case or a trailing space already makes a text
// unknown. Unknown text comes back unchanged in either language, which lets a handler pass a raw
// error message as its flash. An empty or absent flash gives no notice at all, not an empty one.
TEST(FlashNotices, CodesBecomeNoticesInThePageLanguage) {
    EXPECT_EQ(admin_notice_for_flash("login_ok", UiLanguage::English), "Login successful.");
    EXPECT_EQ(admin_notice_for_flash("login_ok", UiLanguage::Persian), "ورود با موفقیت انجام شد.");
    EXPECT_EQ(admin_notice_for_flash("Login_OK", UiLanguage::English), "Login_OK");
    EXPECT_EQ(admin_notice_for_flash("login_ok ", UiLanguage::English), "login_ok ");
    EXPECT_EQ(admin_notice_for_flash("", UiLanguage::English), std::nullopt);
    EXPECT_EQ(admin_notice_for_flash(std::nullopt, UiLanguage::Persian), std::nullopt);
    EXPECT_EQ(admin_notice_for_flash("backup job saved", UiLanguage::English), "Backup job saved.");
    // U+200C is the zero-width non-joiner used in Persian spelling. It is written as an escape
    // because it can't be seen in an editor, and the comparison fails if the table's text lacks
    // it.
    EXPECT_EQ(admin_notice_for_flash("backup job saved", UiLanguage::Persian), "وظیفه\u200cی بکاپ ذخیره شد.");
    EXPECT_EQ(admin_notice_for_flash("update_started", UiLanguage::Persian),
              "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود.");
    EXPECT_EQ(admin_notice_for_flash("failed to execute tc: No such file", UiLanguage::Persian),
              "failed to execute tc: No such file");
}

// A new code must come with two different, non-empty texts, and the expected count below has to
// move with it.
TEST(FlashNotices, TheTableHoldsEveryCodeOnceWithBothTexts) {
    std::set<std::string_view> codes;
    for (const FlashNotice& notice : flash_notice_table()) {
        // insert reports false in second when the code is already in the set, so a duplicate is
        // caught here by name and not just through the final count.
        EXPECT_TRUE(codes.insert(notice.code).second) << notice.code;
        EXPECT_FALSE(notice.english.empty()) << notice.code;
        EXPECT_FALSE(notice.persian.empty()) << notice.code;
        EXPECT_NE(notice.english, notice.persian) << notice.code;
    }
    EXPECT_EQ(codes.size(), 32u);
    for (const auto& [code, english] : std::vector<std::pair<std::string, std::string>>{
             {"folder_saved", "Folder saved."},
             {"folder_deleted", "Folder deleted."},
             {"missing_folder_name", "Folder name is missing."},
             {"folder_assignments_saved", "Folder assignments saved."},
             {"speed_limits_applied", "Speed limit rules applied."},
             {"telegram_test_sent", "Telegram test message sent."},
         })
        EXPECT_EQ(admin_notice_for_flash(code, UiLanguage::English), english);
}

// The target comes from the form, so it is used only when it trims to a path under /admin;
// otherwise the default page takes its place. The flash is then appended as a query parameter.
TEST(RedirectWithFlash, ReturnToUnderAdminElseTheDefaultPage) {
    struct Case {
        std::optional<std::string> return_to;
        std::string flash;
        std::string location;
    };
    // Surrounding blanks are trimmed, so the trailing newline of the second case does no harm, but
    // a control character left inside the path rejects it, since CR LF would otherwise start a new
    // header line. A target that already has a query gets & in place of ?, and an old flash stays
    // in front of the new one. In the last case the flash is form-encoded by bytes: a space
    // becomes + and ä becomes %C3%A4.
    const std::vector<Case> cases = {
        {"/admin/notifications", "settings_saved", "/admin/notifications?flash=settings_saved"},
        {"  /admin/notifications?lang=en \n", "settings_saved", "/admin/notifications?lang=en&flash=settings_saved"},
        {"/admin/monitors?flash=old", "check_saved", "/admin/monitors?flash=old&flash=check_saved"},
        {"/status.json", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"https://elsewhere.example/admin", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"//elsewhere.example/admin", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"/Admin", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"", "settings_saved", "/admin/settings?flash=settings_saved"},
        {std::nullopt, "settings_saved", "/admin/settings?flash=settings_saved"},
        {"/admin\r\nSet-Cookie: x=1", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"/admin/monitors\tx", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"/admin/x\x7f", "settings_saved", "/admin/settings?flash=settings_saved"},
        {"/admin/sockets", "bad thing: ä & b", "/admin/sockets?flash=bad+thing%3A+%C3%A4+%26+b"},
    };
    for (const Case& c : cases) {
        TextMap form{{"other", "x"}};
        // The field is left out for nullopt and sent empty for "", so both ways of having no
        // target are covered.
        if (c.return_to) form["return_to"] = *c.return_to;
        const HttpResponse response = redirect_with_flash(form, "/admin/settings", c.flash);
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(header_of(response, "Location"), c.location) << c.return_to.value_or("(none)");
        EXPECT_EQ(response.body, "Redirecting to " + c.location);
    }
}

TEST(ReverseProxySnippet, DefaultsAndThePanelPort) {
    AppSettings settings = default_settings();
    settings.bind_addr = "0.0.0.0:6060";
    // A value of nothing but blanks counts as unset and gives way to the example.com placeholders.
    settings.reverse_proxy_server_name = " ";
    settings.ssl_cert_path = "";
    settings.ssl_key_path = "\t";
    EXPECT_EQ(build_reverse_proxy_snippet(settings),
              "server {\n"
              "    listen 443 ssl http2;\n"
              "    server_name example.com;\n"
              "\n"
              "    ssl_certificate /etc/letsencrypt/live/example.com/fullchain.pem;\n"
              "    ssl_certificate_key /etc/letsencrypt/live/example.com/privkey.pem;\n"
              "\n"
              "    location / {\n"
              "        proxy_pass http://127.0.0.1:6060;\n"
              "        proxy_set_header Host $host;\n"
              "        proxy_set_header X-Real-IP $remote_addr;\n"
              "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
              "        proxy_set_header X-Forwarded-Proto https;\n"
              "    }\n"
              "}\n"
              "\n"
              "server {\n"
              "    listen 80;\n"
              "    server_name example.com;\n"
              "    return 301 https://$host$request_uri;\n"
              "}\n");

    settings.reverse_proxy_server_name = " panel.example.org ";
    settings.ssl_cert_path = " /certs/full.pem";
    settings.ssl_key_path = "/certs/key.pem ";
    // The port is what follows the last colon, or the whole text when there is none, as with 9000.
    // A leading plus is accepted, while a name, a leading space, an empty text and 65536, one
    // above the largest port, fall back to 6060.
    for (const auto& [bind, port] : std::vector<std::pair<std::string, std::string>>{
             {"[::]:8443", "8443"}, {"127.0.0.1:+8080", "8080"}, {"9000", "9000"}, {"0.0.0.0:http", "6060"},
             {"0.0.0.0: 8080", "6060"}, {"0.0.0.0:65536", "6060"}, {"", "6060"}}) {
        settings.bind_addr = bind;
        const std::string snippet = build_reverse_proxy_snippet(settings);
        EXPECT_TRUE(contains(snippet, "proxy_pass http://127.0.0.1:" + port + ";\n")) << bind;
        // Matching through to the return line ties this check to the port 80 block, as the name
        // also stands in the TLS block.
        EXPECT_TRUE(contains(snippet, "    server_name panel.example.org;\n    return 301")) << bind;
        EXPECT_TRUE(contains(snippet, "    ssl_certificate /certs/full.pem;\n    ssl_certificate_key /certs/key.pem;\n"));
    }
}

class AdminPageController : public testing::PanelTest {
protected:
    // The base set-up has to run first, because the settings are read from context.db_path.
    void SetUp() override {
        PanelTest::SetUp();
        settings = load_settings(context.db_path).value();
        // These paths lead to no program, so the page doesn't depend on the addresses of the
        // machine running the test.
        options.host_address_tools = {{"/nonexistent/ip"}, {"/nonexistent/hostname"}};
    }
    HttpResponse page(std::optional<std::string> flash, UiLanguage language = UiLanguage::English,
                      AdminSection section = AdminSection::Overview) {
        return handle_admin_page(context, settings, language, flash, section, options);
    }

    AppSettings settings;
    AdminPageModelOptions options;
};

TEST_F(AdminPageController, PageWithItsNotice) {
    const HttpResponse english = page("login_ok");
    EXPECT_EQ(english.status, 200);
    EXPECT_EQ(english.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(contains(english.body, "<div class=\"alert alert--success\">Login successful.</div>"));
    EXPECT_TRUE(contains(page("login_ok", UiLanguage::Persian).body,
                         "<div class=\"alert alert--success\">ورود با موفقیت انجام شد.</div>"));
    // Unknown flash text reaches the page as it came, so it has to be escaped there; otherwise the
    // img tag would become part of the page.
    EXPECT_TRUE(contains(page("<img src=x onerror=alert(1)> & co").body,
                         "<div class=\"alert alert--success\">&lt;img src=x onerror=alert(1)&gt; &amp; co</div>"));
    EXPECT_FALSE(contains(page("").body, "class=\"alert alert--success\""));
    EXPECT_FALSE(contains(page(std::nullopt).body, "class=\"alert alert--success\""));
}

// Dropping a table the page model reads is a simple way to make it fail. The database's message is
// shown, but the login notice is not, and the missing admin-shell class shows that no half-built
// admin page is sent along.
TEST_F(AdminPageController, AFailingModelIsThe500ErrorPageWithoutTheNotice) {
    ASSERT_TRUE(execute_sql(context.db_path, "DROP TABLE traffic_watchers;"));
    const HttpResponse failed = page("login_ok");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(contains(failed.body, "no such table: traffic_watchers")) << failed.body;
    EXPECT_FALSE(contains(failed.body, "Login successful."));
    EXPECT_FALSE(contains(failed.body, "class=\"admin-shell"));
}

}  // namespace
}  // namespace castellavor
