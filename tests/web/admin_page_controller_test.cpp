/*
 * Follows the outcome of an admin action from the handler's own words to the box on the next page,
 * and checks the nginx block built for a reverse proxy. The redirect turns a known wording into a
 * short code and puts it in the address as the flash parameter; the page then turns that parameter
 * back into a notice in its own language. The tests of wording, table, redirect and snippet call
 * plain functions and need no database. The later ones render whole pages through the handler, on
 * a fixture whose settings are read from the test database before each test.
 */
#include "handlers/admin_page_controller.hpp"
#include "backups/backup_transfer.hpp"

#include "panel_fixture.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;

using testing::header_of;

// Taking an optional lets the cases pass a string, a literal or nullopt alike, the last standing
// for an address without a flash parameter.
std::optional<AdminNotice> notice_for(const std::optional<std::string>& flash, UiLanguage language) {
    return admin_notice_for_flash(flash, language);
}

// A recognized flash puts its whole sentence in text and leaves detail empty. An unrecognized one
// gets a short localized lead in text, and its own words go to detail. Recognition is exact: a
// capital letter or a trailing space is enough to turn a success code into an error.
TEST(FlashNotices, CodesBecomeNoticesOfTheirKindInThePageLanguage) {
    struct Case {
        std::string flash;
        UiLanguage language;
        NoticeKind shown;
        std::string text;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"login_ok", UiLanguage::English, NoticeKind::Success, "Login successful.", ""},
        {"login_ok", UiLanguage::Persian, NoticeKind::Success, "ورود با موفقیت انجام شد.", ""},
        {"backup job saved", UiLanguage::Persian, NoticeKind::Success, "وظیفه\u200cی بکاپ ذخیره شد.", ""},
        {"update_started", UiLanguage::Persian, NoticeKind::Success,
         "به\u200cروزرسانی شروع شد. اگر سرویس ری\u200cاستارت شود چند لحظه صفحه از دسترس خارج می\u200cشود.", ""},
        {"missing_folder_name", UiLanguage::English, NoticeKind::Error, "Folder name is missing.", ""},
        // The handlers' own refusals are errors that name the field, in Persian on a Persian page.
        {"new password and confirmation do not match", UiLanguage::English, NoticeKind::Error,
         "\u201cNew Password\u201d and \u201cConfirm Password\u201d differ. Nothing was changed.", ""},
        {"new password and confirmation do not match", UiLanguage::Persian, NoticeKind::Error,
         "\u00abرمز عبور جدید\u00bb و \u00abتکرار رمز عبور\u00bb یکسان نیستند. چیزی تغییر نکرد.", ""},
        // A partial outcome is a warning, neither a success nor a failure.
        {"speed_limits_skipped", UiLanguage::English, NoticeKind::Warning,
         "Speed limit rules applied, except those that show an error in their row.", ""},
        // A target's name stays as it is, and so do a program's words, framed in the page's language.
        {"backup_run_partial:ftp: curl: (7) Failed to connect", UiLanguage::Persian, NoticeKind::Warning,
         "بکاپ فقط به برخی از مقصدهایش رسید. ناموفق: \u2068ftp\u2069: پیام curl: \u2068(7) Failed to connect\u2069", ""},
        // The node's own sentences inside a failure are in the page's language too.
        {"backup_run_failed:ftp: " + std::string(kBackupRenameRefused), UiLanguage::English, NoticeKind::Error,
         "The backup failed: ftp: " + std::string(kBackupRenameRefused), ""},
        {"backup_run_failed:ftp: " + std::string(kBackupRenameRefused), UiLanguage::Persian, NoticeKind::Error,
         "بکاپ انجام نشد: \u2068ftp\u2069: سرور کل آرشیو را گرفت اما نگذاشت نام خودش را بگیرد: این حساب در آنجا اجازه\u200cی "
         "تغییر نام فایل\u200cها را ندارد؛ به آن اجازه\u200cی تغییر نام فایل\u200cها را در پوشه\u200cی مقصد بدهید، یا از "
         "حسابی استفاده کنید که این اجازه را دارد",
         ""},
        // An argument that names fields shows their labels in the page's language.
        {"kept_newer_values:public_title,dark_mode_default", UiLanguage::English, NoticeKind::Warning,
         "Saved, except \u201cPublic Title\u201d, \u201cdark_mode_default\u201d: it was changed elsewhere after this "
         "page was opened, and that change was kept.",
         ""},
        {"color_invalid:primary_color,background_color", UiLanguage::Persian, NoticeKind::Error,
         "\u00abرنگ اصلی\u00bb\u060c \u00abرنگ پس\u200cزمینه\u00bb باید # و شش رقم هگزادسیمال باشد، مانند #22c55e. "
         "چیزی ذخیره نشد.",
         ""},
        // Any other text is a program's failure inside a localized sentence: never a success,
        // whatever else the address says.
        {"Login_OK", UiLanguage::English, NoticeKind::Error, "Failed:", "Login_OK"},
        {"login_ok ", UiLanguage::English, NoticeKind::Error, "Failed:", "login_ok "},
        {"tc: Cannot find device \"nosuch0\"", UiLanguage::Persian, NoticeKind::Error, "انجام نشد:",
         "پیام \u2068tc\u2069: \u2068Cannot find device \"nosuch0\"\u2069"},
        {"backup uploaded to 2 target(s)", UiLanguage::English, NoticeKind::Error, "Failed:",
         "backup uploaded to 2 target(s)"},
    };
    for (const Case& c : cases) {
        const auto notice = notice_for(c.flash, c.language);
        // Ends the test when there is no notice, because the lines below dereference it.
        ASSERT_TRUE(notice) << c.flash;
        EXPECT_EQ(notice->kind, c.shown) << c.flash;
        EXPECT_EQ(notice->text, c.text) << c.flash;
        EXPECT_EQ(notice->detail, c.detail) << c.flash;
    }
    // Empty and absent both mean that there is nothing to report, so neither may fall into the
    // branch that shows unknown text as a failure.
    EXPECT_EQ(notice_for("", UiLanguage::English), std::nullopt);
    EXPECT_EQ(notice_for(std::nullopt, UiLanguage::Persian), std::nullopt);
}

// The node's own wording of an outcome travels as its code, with the part the notice shows.
TEST(FlashNotices, TheNodesOwnWordingBecomesItsCode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"traffic watcher port must be from 1 to 65535", "watcher_port_invalid"},
        {"traffic watcher source IP does not match family ipv6", "watcher_source_family_mismatch"},
        {"forward rule 'db' cannot forward to the loopback address 127.0.0.1: connections from other hosts never reach "
         "it; use an address of this host that the service listens on",
         "forward_target_loopback:127.0.0.1"},
        {"no free traffic-control slot: delete a speed limit first (at most 65535)", "speed_limit_no_slot:65535"},
        {"speed limit rate must be a whole number from 1 to 1000000000 kbps", "speed_limit_rate_invalid:1000000000 kbps"},
        // A label holding the words that follow it still reads as the rule.
        {"forward rule 'a' needs a target IP' needs a target IP", "forward_target_missing"},
        {"forward rule 'x' needs a listen port for udp forwarding", "forward_listen_port_missing"},
        {"source ip rule '' has an invalid source ip", "source_ip_source_invalid"},
        {"telegram bot test failed: curl: (6) Could not resolve host", "telegram_bot_test_failed:curl: (6) Could not resolve host"},
        {"unsupported socket action: reload", "socket_action_invalid:reload"},
        {"server is busy; retry shortly", "password_check_busy"},
        // Codes stay as they are; anything else is sent as it is, and shown as a failure.
        {"watcher_saved", "watcher_saved"},
        {"check_id_taken:web-1", "check_id_taken:web-1"},
        {"speed limit port must be from 1 to 655350", "speed limit port must be from 1 to 655350"},
        {"xforward rule 'x' needs a target IP", "xforward rule 'x' needs a target IP"},
        {"iptables: Bad rule", "iptables: Bad rule"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(flash_code_for(text), code) << text;
}

// The text is cut in two places, and each is checked by itself: the notice below is made from the
// full 20013 bytes, not from the shortened address. An address can be typed or kept from
// elsewhere, so the page cannot rely on the redirect having cut it.
TEST(FlashNotices, ALongProgramErrorIsCutInTheAddressAndOnThePage) {
    const std::string long_error = "Bad Request: " + std::string(20000, 'x');
    // The empty form has no return_to, so the address begins with the default page given here.
    const HttpResponse response = redirect_with_flash({}, "/admin/notifications", long_error);
    const std::string location = header_of(response, "Location");
    EXPECT_LT(location.size(), 1000u);
    EXPECT_TRUE(location.starts_with("/admin/notifications?flash=Bad+Request%3A+xxx")) << location;
    const auto notice = notice_for(long_error, UiLanguage::English);
    ASSERT_TRUE(notice);
    // The three bytes over the limit are the dots that mark the cut.
    EXPECT_EQ(notice->detail.size(), kFlashTextLimit + 3);
    EXPECT_TRUE(notice->detail.ends_with("x...")) << notice->detail;
}

// Checks the rules that hold across the whole table, so that a new entry that breaks one fails
// here under its code, without a case of its own.
TEST(FlashNotices, TheTableHoldsEveryCodeOnceWithBothTexts) {
    std::set<std::string_view> codes;
    for (const FlashNotice& notice : flash_notice_table()) {
        // The set refuses a code it already holds, which makes second false for a duplicate.
        EXPECT_TRUE(codes.insert(notice.code).second) << notice.code;
        EXPECT_FALSE(notice.english.empty()) << notice.code;
        EXPECT_FALSE(notice.persian.empty()) << notice.code;
        EXPECT_NE(notice.english, notice.persian) << notice.code;
        // A code with an argument shows it in both languages, and is never a success: a link
        // from elsewhere could otherwise put its own words into a green box.
        const bool takes_argument = notice.code.ends_with(':');
        // Equality asks for both directions: a code ending in a colon needs the placeholder, and a
        // code without the colon must not have one, or the braces themselves would appear on the
        // page. The Persian text is held to the same rule.
        EXPECT_EQ(notice.english.find("{}") != std::string_view::npos, takes_argument) << notice.code;
        EXPECT_EQ(notice.persian.find("{}") != std::string_view::npos, takes_argument) << notice.code;
        if (takes_argument) {
            EXPECT_NE(notice.kind, NoticeKind::Success) << notice.code;
        }
        // This one goes in one direction. A wording with a placeholder needs a code that can carry
        // the part it captures, while a code with an argument may have a wording without a
        // placeholder, or none.
        EXPECT_EQ(notice.from_text.find("{}") != std::string_view::npos && !takes_argument, false) << notice.code;
    }
    // A lower bound, so entries can be added without touching this line, while losing many of them
    // is noticed.
    EXPECT_GE(codes.size(), 43u);
    // The result is dereferenced unchecked: a code missing from the table would still give a
    // notice, the failure with its lead text, so the comparison fails instead of reading an empty
    // optional.
    for (const auto& [code, english] : std::vector<std::pair<std::string, std::string>>{
             {"folder_saved", "Folder saved."},
             {"folder_deleted", "Folder deleted."},
             {"missing_folder_name", "Folder name is missing."},
             {"folder_assignments_saved", "Folder assignments saved."},
             {"speed_limits_applied", "Speed limit rules applied."},
             {"forward_rules_skipped", "Forwarding rules applied, except those that show an error in their row."},
             {"telegram_test_sent", "Telegram test message sent."},
         })
        EXPECT_EQ(notice_for(code, UiLanguage::English)->text, english);
}

// The form's return_to is trimmed first and judged afterwards, which is why the newline at the end
// of the second case does no harm while a tab or line break inside a path sends the user to the
// default page. A line break let through would end the Location header and start another one. A
// path beginning with two slashes is refused because browsers read it as another host.
TEST(RedirectWithFlash, ReturnToUnderAdminElseTheDefaultPage) {
    struct Case {
        std::optional<std::string> return_to;
        std::string flash;
        std::string location;
    };
    // The flash joins with ? or, where the path already has a query, with &; an older flash stays
    // in front of the new one. Its text is form-encoded: a space becomes +, ä becomes its two
    // UTF-8 bytes %C3%A4, and & becomes %26, since a bare one would start another parameter.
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
        {"/admin/backups", "backup job saved", "/admin/backups?flash=backup+job+saved"},
        // The node's own wording goes as its code.
        {"/admin/enterprise", "traffic watcher port must be from 1 to 65535", "/admin/enterprise?flash=watcher_port_invalid"},
    };
    for (const Case& c : cases) {
        TextMap form{{"other", "x"}};
        // Keeps a missing field apart from an empty one: nullopt leaves the key out of the form,
        // "" stores it without a value.
        if (c.return_to) form["return_to"] = *c.return_to;
        const HttpResponse response = redirect_with_flash(form, "/admin/settings", c.flash);
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(header_of(response, "Location"), c.location) << c.return_to.value_or("(none)");
        EXPECT_EQ(response.body, "Redirecting to " + c.location);
    }
}

// Blank settings fall back to working placeholders, and a value of nothing but spaces or tabs
// counts as blank. The certificate paths then follow from the placeholder name example.com.
TEST(ReverseProxySnippet, DefaultsAndThePanelPort) {
    AppSettings settings = default_settings();
    settings.bind_addr = "0.0.0.0:6060";
    settings.reverse_proxy_server_name = " ";
    settings.ssl_cert_path = "";
    settings.ssl_key_path = "\t";
    // Compares the whole text, because order matters to nginx: the two zone lines are accepted at
    // the http level and so stand outside the server blocks that use them. The proxy goes to the
    // loopback address with the port of bind_addr, though the panel listens on 0.0.0.0. The plain
    // key path stays unquoted.
    EXPECT_EQ(build_reverse_proxy_snippet(settings, "/var/lib/castellavor/nginx_proxy_key.conf"),
              "limit_conn_zone $binary_remote_addr zone=castellavor_panel_connections:10m;\n"
              "limit_req_zone $binary_remote_addr zone=castellavor_panel_requests:10m rate=30r/s;\n"
              "\n"
              "server {\n"
              "    listen 443 ssl http2;\n"
              "    server_name example.com;\n"
              "\n"
              "    ssl_certificate /etc/letsencrypt/live/example.com/fullchain.pem;\n"
              "    ssl_certificate_key /etc/letsencrypt/live/example.com/privkey.pem;\n"
              "\n"
              "    location / {\n"
              "        client_max_body_size 8m;\n"
              "        limit_conn castellavor_panel_connections 64;\n"
              "        limit_req zone=castellavor_panel_requests burst=120 nodelay;\n"
              "        limit_conn_status 429;\n"
              "        limit_req_status 429;\n"
              "        proxy_pass http://127.0.0.1:6060;\n"
              "        proxy_set_header Host $http_host;\n"
              "        proxy_set_header X-Real-IP $remote_addr;\n"
              "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
              "        proxy_set_header X-Forwarded-Proto $scheme;\n"
              "        include /var/lib/castellavor/nginx_proxy_key.conf;\n"
              "    }\n"
              "}\n"
              "\n"
              "server {\n"
              "    listen 80;\n"
              "    server_name example.com;\n"
              "    return 301 https://$host$request_uri;\n"
              "}\n");

    // The spaces around these values must be gone in the snippet, unlike a space inside the port
    // below, which makes the port invalid.
    settings.reverse_proxy_server_name = " panel.example.org ";
    settings.ssl_cert_path = " /certs/full.pem";
    settings.ssl_key_path = "/certs/key.pem ";
    // The port is what follows the last colon, so the colons of [::]:8443 do not disturb it, and
    // an address without a colon is read as a port. A leading plus is accepted. A word, a leading
    // space, an empty value or 65536, one above the highest port, gives 6060.
    for (const auto& [bind, port] : std::vector<std::pair<std::string, std::string>>{
             {"[::]:8443", "8443"}, {"127.0.0.1:+8080", "8080"}, {"9000", "9000"}, {"0.0.0.0:http", "6060"},
             {"0.0.0.0: 8080", "6060"}, {"0.0.0.0:65536", "6060"}, {"", "6060"}}) {
        settings.bind_addr = bind;
        // Unescaped, this path is /data dir/"x"\;{}/key.conf. Between the quotes nginx takes the
        // space, semicolon and braces literally, so just the inner quotes and the backslash get a
        // backslash of their own.
        const std::string snippet = build_reverse_proxy_snippet(settings, "/data dir/\"x\"\\;{}/key.conf");
        EXPECT_TRUE(contains(snippet, "proxy_pass http://127.0.0.1:" + port + ";\n")) << bind;
        // The name is followed directly by the return in the port 80 block alone, so this looks at
        // the redirecting server and not at the one on 443.
        EXPECT_TRUE(contains(snippet, "    server_name panel.example.org;\n    return 301")) << bind;
        EXPECT_TRUE(contains(snippet, "    ssl_certificate /certs/full.pem;\n    ssl_certificate_key /certs/key.pem;\n"));
        // A path nginx would read otherwise is one quoted word.
        EXPECT_TRUE(contains(snippet, "        include \"/data dir/\\\"x\\\"\\\\;{}/key.conf\";\n")) << snippet;
    }
}

// Renders admin pages by calling the handler directly on the test database, with no server,
// request or sign-in between.
class AdminPageController : public testing::PanelTest {
protected:
    void SetUp() override {
        // Has to come first, since the settings below are read from the database path it prepares.
        PanelTest::SetUp();
        settings = load_settings(context.db_path).value();
        // With programs that do not exist, the pages cannot depend on the addresses or the name of
        // the machine running the tests.
        options.host_address_tools = {{"/nonexistent/ip"}, {"/nonexistent/hostname"}};
    }
    // Makes the notice from the flash in the same language as the page, so a test cannot mix the
    // two by mistake. With nullopt or an empty flash the page gets no notice.
    HttpResponse page(std::optional<std::string> flash, UiLanguage language = UiLanguage::English,
                      AdminSection section = AdminSection::Overview) {
        return handle_admin_page(context, settings, language, admin_notice_for_flash(flash, language), section,
                                 options);
    }

    // A copy read once in SetUp: a test that changes the stored settings has to load them again
    // before page() passes the new ones on.
    AppSettings settings;
    AdminPageModelOptions options;
};

// Success is announced with role status, while warnings and errors use role alert, which screen
// readers speak at once.
TEST_F(AdminPageController, PageWithItsNotice) {
    const HttpResponse english = page("login_ok");
    EXPECT_EQ(english.status, 200);
    EXPECT_EQ(english.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(contains(english.body, "<div class=\"alert alert--success\" role=\"status\">Login successful.</div>"));
    EXPECT_TRUE(contains(page("login_ok", UiLanguage::Persian).body,
                         "<div class=\"alert alert--success\" role=\"status\">ورود با موفقیت انجام شد.</div>"));
    // Text from the address can be anything, so its markup must arrive escaped, as words inside
    // the error box. The bdi element keeps its writing direction apart from the sentence around
    // it.
    const std::string failed = page("<img src=x onerror=alert(1)> & co").body;
    EXPECT_TRUE(contains(failed, "<div class=\"alert alert--error\" role=\"alert\">Failed: <bdi>&lt;img src=x "
                                 "onerror=alert(1)&gt; &amp; co</bdi></div>"))
        << failed;
    EXPECT_FALSE(contains(failed, "class=\"alert alert--success"));
    // The flash here is the node's wording and not a code: the page recognizes it too, without a
    // redirect having translated it first.
    EXPECT_TRUE(contains(page("username cannot be empty", UiLanguage::Persian).body,
                         "<div class=\"alert alert--error\" role=\"alert\">\u00abنام کاربری\u00bb نباید خالی باشد. "
                         "چیزی تغییر نکرد.</div>"));
    EXPECT_TRUE(contains(page("forward_rules_skipped").body,
                         "<div class=\"alert alert--warn\" role=\"alert\">Forwarding rules applied, except those that "
                         "show an error in their row.</div>"));
    // The unfinished class name matches a box of whatever kind, so these two lines show that none
    // is drawn.
    EXPECT_FALSE(contains(page("").body, "class=\"alert alert--"));
    EXPECT_FALSE(contains(page(std::nullopt).body, "class=\"alert alert--"));
}

// A warning that says two things names each group of fields where its text names them, by the
// labels the page shows.
TEST_F(AdminPageController, AWarningNamesEachGroupOfFieldsInItsPlace) {
    // A semicolon separates the groups of the argument, and each group fills the next gap in the
    // text: username goes to the part on kept values, password to the part on cleared ones. Within
    // a group, commas separate the fields.
    const std::string english =
        page("monitor_kept_newer_values_secrets_left_behind:username;password", UiLanguage::English, AdminSection::Monitors)
            .body;
    EXPECT_TRUE(contains(english, "Saved, except \u201cOptional Username\u201d: it was changed elsewhere after this page "
                                  "was opened, and that change was kept. Cleared: \u201cOptional Password\u201d, which "
                                  "was given"))
        << english.substr(english.find("alert alert--warn\" role"), 500);
    const std::string persian =
        page("kept_newer_values_secret_cleared:public_title;telegram_socks5_password", UiLanguage::Persian,
             AdminSection::Notifications)
            .body;
    EXPECT_TRUE(contains(persian, "ذخیره شد، به\u200cجز \u00abعنوان عمومی\u00bb: "))
        << persian.substr(persian.find("alert alert--warn\" role"), 800);
    EXPECT_TRUE(contains(persian, "\u00abرمز عبور SOCKS5\u00bb پاک شد"));
}

// While requests naming a forwarded client came lately without the proxy's key, and none with it
// since, every admin page tells the operator that his proxy block lacks the key line, and which.
TEST_F(AdminPageController, AProxyWithoutTheKeyLatelyIsToldWithTheLineItsBlockLacks) {
    // The line is built from the node's data directory, so each node below is given the same
    // directory.
    const std::string line = "include " + dir.path() + "/nginx_proxy_key.conf;";
    // The direction is fixed to ltr because the line is nginx syntax that must read the same on
    // the Persian page.
    const std::string note = "<code class=\"proxy-key-line\" dir=\"ltr\">" + line + "</code>";
    // Read once, so that all sightings are placed against the same moment. Time passing before a
    // page is rendered only makes them older, which keeps the sighting of 3601 seconds ago beyond
    // the hour.
    const uint64_t now = unix_now();
    struct Case {
        std::string what;
        // Fed to the node in this order. The most recent sighting decides: without the key at now
        // - 60 and with it at now gives no note, and the reverse order gives one.
        std::vector<std::pair<bool, uint64_t>> seen;  // (with the key, when)
        bool told;
    };
    const std::vector<Case> cases = {
        {"nothing forwarded", {}, false},
        {"only with the key", {{true, now}}, false},
        {"without the key just now", {{false, now}}, true},
        {"without it after one with it", {{true, now - 60}, {false, now}}, true},
        {"with it since (nginx reloaded with the line)", {{false, now - 60}, {true, now}}, false},
        {"without it, but over an hour ago", {{false, now - 3601}}, false},
    };
    for (const Case& c : cases) {
        // A new context for each case, because sightings stay in the node's memory and would
        // otherwise carry over into the next case.
        const auto node = testing::make_app_context(context.db_path);
        node->data_dir = dir.path();
        for (const auto& [keyed, at] : c.seen) node->forwarding_sightings.seen(keyed, at);
        for (const AdminSection section : {AdminSection::Overview, AdminSection::PanelSettings}) {
            const auto body = [&](UiLanguage language) {
                // Without a flash notice, the line can come from nothing but the sightings.
                return handle_admin_page(*node, settings, language, std::nullopt, section, options).body;
            };
            const std::string english = body(UiLanguage::English);
            const std::string persian = body(UiLanguage::Persian);
            EXPECT_EQ(contains(english, note), c.told) << c.what;
            EXPECT_EQ(contains(persian, note), c.told) << c.what;
            EXPECT_EQ(contains(english, "If they come from your nginx, its block lacks the key line"), c.told) << c.what;
            EXPECT_EQ(contains(persian, "اگر از Nginx شما می\u200cآیند، بلوک آن خط کلید را ندارد"), c.told) << c.what;
        }
    }
}

// Dropping the table makes the model of this section fail while it is being built. A success code
// is passed along on purpose: a green box beside the error would tell the operator that things
// went well.
TEST_F(AdminPageController, AFailingModelIsThe500ErrorPageWithoutTheNotice) {
    ASSERT_TRUE(execute_sql(context.db_path, "DROP TABLE traffic_watchers;"));
    const HttpResponse failed = page("login_ok", UiLanguage::English, AdminSection::NetworkControls);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(contains(failed.body, "no such table: traffic_watchers")) << failed.body;
    EXPECT_FALSE(contains(failed.body, "Login successful."));
    // The shell's absence shows that the error page replaces the admin page as a whole and is not
    // drawn inside a half-filled one.
    EXPECT_FALSE(contains(failed.body, "class=\"admin-shell"));
}

}  // namespace
}  // namespace castellavor
