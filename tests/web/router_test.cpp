/*
 * Sends requests to the panel's router and checks the status, headers and body that come back.
 * Requests go in by three ways: route_panel_request uses the panel's own routes, route_request
 * takes a table built in the test, whose handlers can count their calls, and make_panel_handler is
 * driven over a loopback socket. The fixture stores an admin session in the database before each
 * test, and requests log in by carrying its token as a cookie; the listener test earns its own
 * through the login form. Settings live in the same database, so a test changes the answers by
 * saving them, or by spoiling the file, between requests.
 */
#include "loopback_server.hpp"
#include "panel_fixture.hpp"

#include "handlers/admin_sessions.hpp"
#include "handlers/router.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"

#include "admin_section_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::PanelTest;
using testing::header_of;
using testing::make_request;

class RouterTest : public PanelTest {
protected:
    // The session row is written after the base set-up, through context.db_path, and is dated an
    // hour ahead so that it cannot run out during a test. If the insert fails, the fatal assertion
    // keeps the test body from running, so no test mistakes a missing session for a router
    // refusal.
    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_TRUE(insert_admin_session(context.db_path, kToken, 1, unix_now() + 3600, unix_now()));
    }

    // The target may hold a query string, which is how the tests pick a language. Without the
    // second argument the request carries no cookie at all.
    HttpResponse get(const std::string& target, bool with_session = false) {
        return route_panel_request(context, make_request("GET", target, {}, session_cookie(with_session)));
    }

    // The result goes into the cookie argument of make_request. The cookie name has to stay the
    // one the router looks up, or the logged-in cases turn into refusals.
    static TextMap session_cookie(bool with_session) {
        return with_session ? TextMap{{"vt_admin_session", kToken}} : TextMap{};
    }

    // Loads, changes one field and saves, so the other settings keep their values. The router sees
    // the change on the next request. The assertion here ends only this helper: after a failed
    // save the calling test still goes on, though it is marked failed.
    void set_default_language(UiLanguage language) {
        AppSettings settings = load_settings(context.db_path).value();
        settings.default_language = language;
        ASSERT_TRUE(save_settings(context.db_path, settings));
    }

    // Forty-eight characters, the same length as the token which the listener test cuts out of a
    // real login answer.
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
};

// Empty headers are part of the check: this answer lacks the frame refusal that other admin
// answers carry, even for a path under /admin.
bool is_not_found(const HttpResponse& response) {
    return response.status == 404 && response.body == "not found" &&
           response.content_type == "text/plain; charset=utf-8" && response.headers.empty();
}

// The language of the redirect comes from the lang query value first, then the vt_lang cookie,
// then the node's default, which starts as Persian. So /admin leads to lang=fa, and /admin?lang=en
// to lang=en.
TEST_F(RouterTest, PageRoutesWithoutSessionRedirectToLoginInTheRequestLanguage) {
    for (const char* path : {"/admin", "/admin/", "/admin/dashboard", "/admin/monitors", "/admin/sockets",
                             "/admin/reports", "/admin/branding"}) {
        const HttpResponse response = get(path);
        EXPECT_EQ(response.status, 302) << path;
        EXPECT_EQ(header_of(response, "Location"), "/admin/login?lang=fa") << path;
    }
    EXPECT_EQ(header_of(get("/admin?lang=en"), "Location"), "/admin/login?lang=en");
    EXPECT_EQ(header_of(route_panel_request(context, make_request("GET", "/admin", {}, {{"vt_lang", "en"}})),
                        "Location"),
              "/admin/login?lang=en");
    // Asked again after the English requests: a language named by one request must not stick to
    // the next one.
    EXPECT_EQ(header_of(get("/admin", false), "Location"), "/admin/login?lang=fa");
    // With the default now English, a bare /admin gives lang=en, while an explicit lang=fa still
    // wins over it.
    set_default_language(UiLanguage::English);
    EXPECT_EQ(header_of(get("/admin"), "Location"), "/admin/login?lang=en");
    EXPECT_EQ(header_of(get("/admin?lang=fa"), "Location"), "/admin/login?lang=fa");
}

// Rebuilds the sidebar's markup character for character, so a change to the template's classes or
// attribute order has to be made here too. The href is matched as given and must already include
// the language query.
std::string active_link(const std::string& href, const std::string& label) {
    return "<a href=\"" + href + "\" class=\"admin-sidebar__link is-active\"><span class=\"admin-sidebar__dot\">"
           "</span><span>" + label + "</span></a>";
}

TEST_F(RouterTest, SectionRowsWithSessionShowTheirSectionInTheShell) {
    // The path requested and the href expected to be marked are separate columns, so a row can ask
    // for one address and expect another section's link to be active.
    for (const auto& [path, href, label] : testing::admin_section_paths()) {
        const HttpResponse response = get(path + "?lang=en", true);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        EXPECT_NE(response.body.find("<section class=\"admin-shell fade-up\" dir=\"ltr\">"), std::string::npos);
        EXPECT_NE(response.body.find(active_link(href + "?lang=en", label)), std::string::npos) << path;
        const std::string active = "class=\"admin-sidebar__link is-active\"";
        // Looks for a second active link by searching again from one past the first. With no
        // active link at all, npos + 1 wraps to 0 and this check would pass, so it relies on the
        // one before it to prove that the first exists.
        EXPECT_EQ(response.body.find(active, response.body.find(active) + 1), std::string::npos) << path;
    }
    // The flash value is a code here: login_ok selects a ready sentence, in Persian because the
    // request names no language.
    EXPECT_NE(get("/admin/dashboard?flash=login_ok", true).body.find(
                  "<div class=\"alert alert--success\" role=\"status\">ورود با موفقیت انجام شد.</div>"),
              std::string::npos);
    // A value that is no known code is shown as an error, and as text: %3Cb%3E is decoded to a tag
    // and then escaped to &lt;b&gt;, so it never becomes markup in the page.
    EXPECT_NE(get("/admin/monitors?flash=%3Cb%3Eraw%3C%2Fb%3E&lang=en", true).body.find(
                  "<div class=\"alert alert--error\" role=\"alert\">Failed: <bdi>&lt;b&gt;raw&lt;/b&gt;</bdi></div>"),
              std::string::npos);
    EXPECT_NE(get("/admin?lang=en", true).body.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);

    // This path redirects even with a session, to the panel settings instead of the login page.
    const HttpResponse reports = get("/admin/reports", true);
    EXPECT_EQ(reports.status, 302);
    EXPECT_EQ(header_of(reports, "Location"), "/admin/panel-settings");
}

// A fragment is put into a page already open, so a missing session has to give 401 and not a
// redirect, whose login page would land inside that page. For the same reason the body starts at
// the grid and holds no html element.
TEST_F(RouterTest, LiveSystemFragmentNeedsASession) {
    const HttpResponse denied = get("/admin/live/system?lang=en");
    EXPECT_EQ(denied.status, 401);
    EXPECT_NE(denied.body.find("authentication required"), std::string::npos);
    const HttpResponse fragment = get("/admin/live/system?lang=en", true);
    EXPECT_EQ(fragment.status, 200) << fragment.body;
    EXPECT_TRUE(fragment.body.starts_with("<div class=\"metrics-live-grid\">")) << fragment.body;
    EXPECT_EQ(fragment.body.find("<html"), std::string::npos);
    EXPECT_TRUE(is_not_found(route_panel_request(context, make_request("POST", "/admin/live/system", {},
                                                                       session_cookie(true)))));
}

// Matching is exact in path and method, letter case included. /admin/ is served but
// /admin/monitors/ is not, and "get" is not GET. Both session states run, since a login must not
// change which routes exist.
TEST_F(RouterTest, UnlistedMethodsAndPathsAreNotFound) {
    for (bool with_session : {false, true}) {
        for (const char* path : {"/Admin", "/admin/monitors/", "/admin//", "/nothing", "/admin/dashboard/x",
                                 "/admin/checks/save", "/admin/login/"})
            EXPECT_TRUE(is_not_found(get(path, with_session))) << path;
        // Paths such as /, /admin and /admin/login do answer GET, so these requests fail on the
        // method alone; HEAD is not treated as a GET.
        const std::vector<std::pair<std::string, std::string>> requests = {
            {"HEAD", "/"},           {"HEAD", "/admin"}, {"get", "/admin"},         {"PUT", "/admin/login"},
            {"POST", "/admin/dashboard"}, {"POST", "/admin"}, {"POST", "/admin/logout"}, {"DELETE", "/admin"},
        };
        for (const auto& [method, path] : requests)
            EXPECT_TRUE(is_not_found(
                route_panel_request(context, make_request(method, path, {}, session_cookie(with_session)))))
                << method << " " << path;
    }
}

// A valid session does not redirect away from the login page. The form's action repeats the
// language, so that the answer to the post stays in it, and a first visit shows no error alert.
TEST_F(RouterTest, LoginPageIsServedWithOrWithoutSession) {
    for (bool with_session : {false, true}) {
        const HttpResponse page = get("/admin/login?lang=en", with_session);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<form method=\"post\" action=\"/admin/login?lang=en\" class=\"stack-form\">"),
                  std::string::npos);
        EXPECT_NE(page.body.find("Administrator Login"), std::string::npos);
        EXPECT_EQ(page.body.find("class=\"alert alert--error\""), std::string::npos);
    }
    EXPECT_NE(get("/admin/login").body.find("ورود مدیر"), std::string::npos);
}

TEST_F(RouterTest, ApiRowsAnswer401WithoutSession) {
    int calls = 0;
    // The handlers stand in for the real ones and count their calls, which shows whether a refusal
    // came before the handler ran. The first returns the language code it was given, so the body
    // also proves that the router passed the language on.
    const std::vector<PanelRoute> routes = {
        {"GET", "/admin/live/system", SessionRule::Api,
         [&calls](RouteCall& call) {
             ++calls;
             return html_response(std::string(ui_language_code(call.language)));
         }},
        {"POST", "/admin/checks/save", SessionRule::Api, [&calls](RouteCall&) {
             ++calls;
             return redirect_response("/admin/monitors");
         }},
    };
    for (const char* method : {"GET", "POST"}) {
        // One side is made a std::string so that the text is compared; two char pointers would be
        // compared by address.
        const char* path = method == std::string("GET") ? "/admin/live/system?lang=en" : "/admin/checks/save";
        // Posts meet the origin check before the session check, so the POST gets its 401 only if
        // make_request supplies headers which that check accepts.
        const HttpResponse denied = route_request(context, make_request(method, path), routes);
        EXPECT_EQ(denied.status, 401) << method;
        EXPECT_EQ(denied.content_type, "text/html; charset=utf-8");
        // In the page's language: the post names none, so it is the node's default, Persian.
        EXPECT_NE(denied.body.find(method == std::string("GET") ? "authentication required" : "نخست وارد پنل شوید"),
                  std::string::npos)
            << method;
        EXPECT_EQ(denied.headers.size(), 2u);  // the frame refusal of every admin answer
        // A cookie with the right name but an unknown token is refused just like a missing one.
        const HttpResponse wrong_token =
            route_request(context, make_request(method, path, {}, {{"vt_admin_session", "forged"}}), routes);
        EXPECT_EQ(wrong_token.status, 401);
    }
    // Four requests were refused by now, two for each method, and none reached a handler.
    EXPECT_EQ(calls, 0);
    EXPECT_NE(route_request(context, make_request("GET", "/admin/live/system?lang=en"), routes)
                  .body.find("<html lang=\"en\""),
              std::string::npos);

    const HttpResponse allowed =
        route_request(context, make_request("GET", "/admin/live/system?lang=en", {}, session_cookie(true)), routes);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "en");
    EXPECT_EQ(calls, 1);
}

TEST_F(RouterTest, UnreadableSettingsAnswerThePersian500PageEverywhere) {
    testing::write_text_file(context.db_path, std::string(4096, 'x'));  // not a database any more
    // Even /nothing gives 500 here, because settings are loaded before a route is looked up. The
    // language choice is part of what cannot be read, so the page is Persian although one target
    // asks for lang=en.
    for (const char* target : {"/", "/status.json", "/assets/custom", "/admin/login?lang=en", "/nothing"}) {
        const HttpResponse response = get(target, true);
        EXPECT_EQ(response.status, 500) << target;
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        EXPECT_NE(response.body.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
        EXPECT_NE(response.body.find("<p><bdi class=\"node-text\">تنظیمات بارگذاری نشد: \u2068Error: in prepare, file is "
                                     "not a database"),
                  std::string::npos)
            << response.body;
    }
    // With readable settings this same request is a 404, as the test of unlisted methods shows.
    EXPECT_EQ(route_panel_request(context, make_request("HEAD", "/")).status, 500);
}

TEST_F(RouterTest, HandlerServesThroughTheListener) {
    testing::LoopbackServer server(
        [handler = make_panel_handler(shared_context)](const HttpRequest& request) {
            return (*handler)(request);
        });
    // In a form body + stands for a space, so the password sent has one inside and one at its end;
    // the login depends on both surviving the decoding.
    const std::string body = "username=admin&password=c0rrect+horse+";
    // The port is known only once the server is up. It has to stand in both Host and Origin, or
    // the login post is refused as foreign.
    const std::string own = "127.0.0.1:" + std::to_string(server.port());
    const std::string login = testing::exchange(
        server.port(), "POST /admin/login HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(login.starts_with("HTTP/1.1 302 Found\r\n")) << login;
    const std::size_t cookie_at = login.find("Set-Cookie: vt_admin_session=");
    // Must be fatal: npos + 29 would wrap to 28, and the lines below would cut a token out of
    // unrelated header text.
    ASSERT_NE(cookie_at, std::string::npos);
    // The searched text, from Set-Cookie up to and including the equals sign, is 29 characters
    // long; the token is the 48 after it.
    const std::string token = login.substr(cookie_at + 29, 48);

    // The cookie asks for Persian and the query for English, so the English label checked below
    // also shows that the query wins over the wire.
    const std::string page = testing::exchange(
        server.port(), "GET /admin/monitors?lang=en HTTP/1.1\r\nCookie: vt_lang=fa; vt_admin_session=" + token +
                           "\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(page.find(active_link("/admin/monitors?lang=en", "Monitors")), std::string::npos);

    // The whole answer is compared, so a header added, dropped or reordered fails here. The length
    // 9 is that of "not found".
    EXPECT_EQ(testing::exchange(server.port(), "GET /Admin HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\nnot found");
}

// Every post must name the panel's own origin (the request's Host, or the configured admin
// address) in Origin, or in Referer when Origin is absent; anything else is refused before the
// session is looked at or the target runs.
TEST_F(RouterTest, PostsAreAcceptedOnlyFromThePanelsOwnOrigin) {
    AppSettings settings = load_settings(context.db_path).value();
    // Only scheme, host and port of this setting take part in the comparison. The /admin path is
    // ignored, but the port counts: the same host without :8443 is refused below.
    settings.admin_base_url = "https://panel.example.org:8443/admin";
    ASSERT_TRUE(save_settings(context.db_path, settings));
    int calls = 0;
    const std::vector<PanelRoute> routes = {
        {"POST", "/admin/folders/save", SessionRule::Api, [&calls](RouteCall&) {
             ++calls;
             return redirect_response("/admin/folders");
         }},
    };
    // The defaults let a row give just headers and verdict. The default peer is neither loopback
    // nor a proven proxy, the strictest of the combinations.
    struct Case {
        TextMap headers;
        bool accepted;
        std::string peer = "192.0.2.9";
        bool proven = false;  // the operator's proxy, which showed its key
    };
    // Hosts compare without regard to letter case, and a missing port means the scheme's default:
    // an Origin with :80 matches a Host with no port, while 6061 against 6060 is refused. Origin
    // decides whenever it is present, so a foreign Origin is refused even beside a matching
    // Referer. A Referer counts by its own origin, not by a panel address further along in its
    // path.
    const std::vector<Case> cases = {
        {{{"Host", "panel.test"}, {"Origin", "http://panel.test"}}, true},
        {{{"host", "PANEL.test:6060"}, {"origin", "http://panel.TEST:6060"}}, true},
        {{{"Host", "panel.test"}, {"Origin", "http://panel.test:80"}}, true},
        {{{"Host", "[::1]:6060"}, {"Origin", "http://[::1]:6060"}}, true},
        {{{"Host", "panel.test"}, {"Referer", "http://panel.test/admin/folders?lang=en"}}, true},
        {{{"Host", "127.0.0.1:6060"}, {"Origin", "https://panel.example.org:8443"}}, true},
        // The scheme the proven proxy says the browser used; from any other peer the header is the
        // client's own word, and the scheme compared stays http, or is either from loopback (a
        // proxy set up before it had the key).
        {{{"Host", "panel.test"}, {"Origin", "https://panel.test"}, {"X-Forwarded-Proto", "https"}}, true, "127.0.0.1", true},
        {{{"Host", "panel.test"}, {"Origin", "http://panel.test"}, {"X-Forwarded-Proto", "https"}}, false, "::1", true},
        {{{"Host", "panel.test"}, {"Origin", "https://panel.test"}, {"X-Forwarded-Proto", "http"}}, false, "::1", true},
        {{{"Host", "panel.test"}, {"Origin", "https://panel.test"}, {"X-Forwarded-Proto", "https"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "http://panel.test"}, {"X-Forwarded-Proto", "https"}}, true},
        {{{"Host", "panel.test:8443"}, {"Origin", "https://panel.test:8443"}}, true, "127.0.0.1"},
        {{{"Host", "panel.test:8443"}, {"Origin", "http://panel.test:8443"}, {"X-Forwarded-Proto", "https"}}, true, "::1"},
        {{{"Host", "panel.test:8443"}, {"Origin", "https://elsewhere.test:8443"}}, false, "127.0.0.1"},
        {{{"Host", "panel.test:6060"}, {"Origin", "http://panel.test:6061"}}, false},  // another port, same site
        {{{"Host", "panel.test:6060"}, {"Origin", "https://panel.test:6060"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "https://panel.test"}}, false},
        {{{"Host", "127.0.0.1:6060"}, {"Origin", "https://panel.example.org"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "null"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "http://panel.test.evil.test"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "http://user@panel.test"}}, false},
        {{{"Host", "panel.test"}, {"Origin", "http://evil.test"}, {"Referer", "http://panel.test/admin"}}, false},
        {{{"Host", "panel.test"}, {"Referer", "http://evil.test/http://panel.test/"}}, false},
        {{{"Host", "panel.test"}}, false},
        {{{"Origin", "http://panel.test"}}, false},
        {{}, false},
    };
    for (const Case& tried : cases) {
        // The request carries a valid session, so a refusal in this loop can only come from the
        // origin check.
        HttpRequest request = make_request("POST", "/admin/folders/save", {{"folder_name", "x"}}, session_cookie(true));
        // Replaces whatever headers make_request put in, so that the last row really is sent with
        // neither Host nor Origin.
        request.headers = tried.headers;
        request.client_address = tried.peer;
        request.from_proxy = tried.proven;
        // The counter runs on through the loop, so each row is judged by the difference: one call
        // if accepted, none if refused.
        const int calls_before = calls;
        const HttpResponse answer = route_request(context, request, routes);
        std::string described = "from " + tried.peer + ": ";
        for (const auto& [name, value] : tried.headers) described += name + ": " + value + "; ";
        EXPECT_EQ(answer.status, tried.accepted ? 302 : 403) << described;
        EXPECT_EQ(calls - calls_before, tried.accepted ? 1 : 0) << described;
        if (!tried.accepted) {
            // Persian, since the request names no language. The escape in the middle is a
            // zero-width non-joiner that belongs to the word's spelling; without it the search
            // finds nothing.
            EXPECT_NE(answer.body.find("درخواست پذیرفته نشد: از صفحه\u200cهای خود این پنل فرستاده نشده بود"),
                      std::string::npos)
                << answer.body;
        }
    }

    // Refused before the session: without a cookie, a foreign post still gets 403, not 401.
    HttpRequest foreign = make_request("POST", "/admin/folders/save");
    foreign.headers = {{"Host", "panel.test"}, {"Origin", "http://panel.test:27001"}};
    EXPECT_EQ(route_request(context, foreign, routes).status, 403);
}

TEST_F(RouterTest, AdminAnswersRefuseFramesAndPublicOnesDoNot) {
    // The handlers set no frame headers themselves, and / and /admin/login share the same session
    // rule, so a difference between their answers comes from the router telling the paths apart.
    const std::vector<PanelRoute> routes = {
        {"GET", "/", SessionRule::None, [](RouteCall&) { return html_response("public"); }},
        {"GET", "/admin/login", SessionRule::None, [](RouteCall&) { return html_response("login"); }},
        {"GET", "/admin/monitors", SessionRule::Page, [](RouteCall&) { return html_response("page"); }},
    };
    // The last pair has no session and gets the login redirect instead of the page; that answer
    // has to carry the headers as well.
    for (const auto& [target, cookie] : std::vector<std::pair<std::string, bool>>{
             {"/admin/login", false}, {"/admin/monitors", true}, {"/admin/monitors", false}}) {
        const HttpResponse answer = route_request(context, make_request("GET", target, {}, session_cookie(cookie)), routes);
        EXPECT_EQ(header_of(answer, "X-Frame-Options"), "DENY") << target << cookie;
        EXPECT_EQ(header_of(answer, "Content-Security-Policy"), "frame-ancestors 'none'") << target << cookie;
    }
    const HttpResponse page = route_request(context, make_request("GET", "/"), routes);
    // header_of gives an empty string here because the public answer has no such header.
    EXPECT_EQ(header_of(page, "X-Frame-Options"), "");
}

}  // namespace
}  // namespace castellavor
