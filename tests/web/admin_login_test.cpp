#include "panel_fixture.hpp"

#include "handlers/admin_login.hpp"
#include "handlers/admin_sessions.hpp"
#include "http/request_language.hpp"
#include "handlers/router.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <ctime>
#include <regex>
#include <vector>

namespace castellavor {
namespace {

using testing::PanelTest;
using testing::header_of;
using testing::kAdminPassword;
using testing::make_request;
using namespace std::chrono_literals;

class AdminLoginTest : public PanelTest {
protected:
    // From the given client address; failed logins from one address are throttled, so tests that
    // fail many times on purpose spread them over addresses.
    HttpResponse login(std::string username, std::string password, std::string client_address = "192.0.2.1") {
        HttpRequest request = make_request("POST", "/admin/login",
                                           {{"username", std::move(username)}, {"password", std::move(password)}});
        request.client_address = std::move(client_address);
        return route_panel_request(context, request);
    }

    // The token of a successful login's cookie.
    std::string login_token() {
        const HttpResponse response = login("admin", std::string(kAdminPassword));
        EXPECT_EQ(response.status, 302) << response.body;
        std::smatch match;
        const std::string cookie = header_of(response, "Set-Cookie");
        EXPECT_TRUE(std::regex_match(cookie, match, std::regex("vt_admin_session=([0-9a-f]{48}); .*"))) << cookie;
        return match.size() > 1 ? match[1].str() : "";
    }

    HttpResponse login_from(const std::string& client_address, std::string password) {
        return login("admin", std::move(password), client_address);
    }

    int status_with_token(const std::string& target, const std::string& token) {
        return route_panel_request(context, make_request("GET", target, {}, {{"vt_admin_session", token}})).status;
    }
};

TEST_F(AdminLoginTest, LoginSetsSessionCookieAndStoresOnlyItsDigest) {
    const uint64_t before = unix_now();
    const HttpResponse response = login("  admin\t", std::string(kAdminPassword));
    ASSERT_EQ(response.status, 302) << response.body;
    EXPECT_EQ(header_of(response, "Location"), "/admin?flash=login_ok&lang=fa");
    const std::string cookie = header_of(response, "Set-Cookie");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cookie, match,
                                 std::regex("vt_admin_session=([0-9a-f]{48}); Path=/; HttpOnly; SameSite=Strict; "
                                            "Max-Age=2592000")))
        << cookie;
    const std::string token = match[1];

    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions WHERE token = '" + token + "';"), "0");
    EXPECT_EQ(scalar("SELECT token FROM admin_sessions;"), sha256_hex(token));
    EXPECT_EQ(scalar("SELECT user_id FROM admin_sessions;"), "1");
    EXPECT_EQ(scalar("SELECT expires_at_unix - created_at_unix AS d FROM admin_sessions;"), "2592000");
    const uint64_t created = std::stoull(scalar("SELECT created_at_unix FROM admin_sessions;"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, unix_now());

    EXPECT_EQ(status_with_token("/admin", token), 200);
    EXPECT_EQ(status_with_token("/admin", sha256_hex(token)), 302);  // the stored digest is no key
}

TEST_F(AdminLoginTest, WrongCredentialsAnswerTheSame401) {
    const std::vector<std::pair<std::string, std::string>> attempts = {
        {"admin", "wrong"},
        {"admin", "c0rrect horse"},  // the trailing blank belongs to the password
        {"nobody", std::string(kAdminPassword)},
        {"Admin", std::string(kAdminPassword)},
        {"", ""},
    };
    int client = 0;
    for (const auto& [username, password] : attempts) {
        const HttpResponse response = login(username, password, "198.51.100." + std::to_string(++client));
        EXPECT_EQ(response.status, 401) << username << "/" << password;
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        // The node's default language is Persian.
        EXPECT_NE(response.body.find("<div class=\"alert alert--error\" role=\"alert\"><bdi>نام کاربری یا رمز عبور نادرست است."
                                     "</bdi></div>"),
                  std::string::npos);
        EXPECT_EQ(header_of(response, "Set-Cookie"), "");
    }
    // The English page says it in English, in the same error box.
    const HttpResponse english = route_panel_request(
        context, make_request("POST", "/admin/login?lang=en", {{"username", "admin"}, {"password", "wrong"}}));
    EXPECT_EQ(english.status, 401);
    EXPECT_NE(english.body.find("<div class=\"alert alert--error\" role=\"alert\"><bdi>invalid username or password</bdi></div>"),
              std::string::npos)
        << english.body;
    const HttpResponse no_fields = route_panel_request(context, make_request("POST", "/admin/login"));
    EXPECT_EQ(no_fields.status, 401);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "0");
}

// A name without an account is checked against a dummy Argon2 hash, so its answer takes as long
// as a wrong password's and the time does not tell which names exist.
TEST_F(AdminLoginTest, UnknownUserTakesAsLongAsAWrongPassword) {
    // The login runs on this thread, so the thread's own CPU time is the work the check did. A
    // wall clock would also count the time a busy machine gave to other programs, which differs
    // from one login to the next by more than the check takes.
    const auto thread_cpu_ms = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    int client = 0;
    const auto time_login = [&](const std::string& username) {
        const double started = thread_cpu_ms();
        EXPECT_EQ(login(username, "wrong", "198.51.100." + std::to_string(++client)).status, 401);
        return thread_cpu_ms() - started;
    };
    // Taken in turns, and the least of each: sharing the processor's caches only ever adds.
    double wrong_password = 1e12;
    double unknown_user = 1e12;
    for (int i = 0; i < 9; ++i) {
        wrong_password = std::min(wrong_password, time_login("admin"));
        unknown_user = std::min(unknown_user, time_login("nobody"));
    }
    // Without the dummy check the unknown name skips the 19 MiB Argon2 work, nearly all of the
    // login's own work: the account lookups around it are programs of their own.
    EXPECT_GT(unknown_user, 0.6 * wrong_password) << unknown_user << " ms against " << wrong_password << " ms";
}

TEST_F(AdminLoginTest, UserNameWithQuoteIsLookedUpLiterally) {
    auto hash = hash_admin_password("pw").value();
    ASSERT_TRUE(create_initial_admin(context.db_path, "o'brien", hash));
    EXPECT_EQ(login("o'brien", "pw").status, 302);
    EXPECT_EQ(login("o' OR '1'='1", "pw").status, 401);
    EXPECT_EQ(scalar("SELECT user_id FROM admin_sessions;"), "2");
}

TEST_F(AdminLoginTest, SessionsLastUntilLogoutAndAreIndependent) {
    const std::string first = login_token();
    const std::string second = login_token();
    EXPECT_NE(first, second);
    EXPECT_EQ(status_with_token("/admin/monitors", first), 200);
    EXPECT_EQ(status_with_token("/admin/monitors", second), 200);

    const HttpResponse logout =
        route_panel_request(context, make_request("GET", "/admin/logout", {}, {{"vt_admin_session", first}}));
    EXPECT_EQ(logout.status, 302);
    EXPECT_EQ(header_of(logout, "Location"), "/admin/login?flash=logout_ok&lang=fa");
    EXPECT_EQ(header_of(logout, "Set-Cookie"), "vt_admin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_EQ(status_with_token("/admin/monitors", first), 302);
    EXPECT_EQ(status_with_token("/admin/monitors", second), 200);

    // Again, and without any cookie: still the same answer.
    for (const TextMap& cookies : {TextMap{{"vt_admin_session", first}}, TextMap{}}) {
        const HttpResponse again = route_panel_request(context, make_request("GET", "/admin/logout", {}, cookies));
        EXPECT_EQ(again.status, 302);
        EXPECT_EQ(header_of(again, "Set-Cookie"), "vt_admin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "1");
}

TEST_F(AdminLoginTest, SessionValidThroughItsLastSecond) {
    const uint64_t now = 1'800'000'000;
    ASSERT_TRUE(insert_admin_session(context.db_path, "ends-now", 1, now, now - 10));
    ASSERT_TRUE(insert_admin_session(context.db_path, "ended", 1, now - 1, now - 10));
    EXPECT_EQ(admin_session_is_active(context.db_path, "ends-now", now), true);
    EXPECT_EQ(admin_session_is_active(context.db_path, "ends-now", now + 1), false);
    EXPECT_EQ(admin_session_is_active(context.db_path, "ended", now), false);
    EXPECT_EQ(admin_session_is_active(context.db_path, "unknown", now), false);

    // A row whose user id is not a 64-bit integer never counts.
    for (const std::string user_id : {"'abc'", "1.5", "9223372036854775808"}) {
        const std::string token = "odd-" + user_id;
        ASSERT_TRUE(execute_sql(context.db_path, "INSERT INTO admin_sessions VALUES (" +
                                                     sql_quote(admin_session_token_digest(token)) + ", " + user_id +
                                                     ", " + std::to_string(now) + ", 0);"));
        EXPECT_EQ(admin_session_is_active(context.db_path, token, now), false) << user_id;
    }
    ASSERT_TRUE(insert_admin_session(context.db_path, "largest", INT64_MAX, now, 0));
    EXPECT_EQ(admin_session_is_active(context.db_path, "largest", now), true);

    // A database that cannot be read counts as no session, and so does a request without the cookie.
    const auto unreadable = testing::make_app_context(dir.file("missing-dir/none.db"));
    EXPECT_FALSE(has_valid_admin_session(*unreadable, make_request("GET", "/admin", {}, {{"vt_admin_session", "x"}})));
    EXPECT_FALSE(has_valid_admin_session(context, make_request("GET", "/admin")));
}

TEST_F(AdminLoginTest, PasswordHashForms) {
    const std::string argon2 = hash_admin_password("secret").value();
    EXPECT_EQ(verify_admin_password(argon2, "secret"), PasswordCheck::Match);
    EXPECT_EQ(verify_admin_password(argon2, "Secret"), PasswordCheck::Mismatch);
    EXPECT_EQ(verify_admin_password(argon2, ""), PasswordCheck::Mismatch);

    const std::string salted = "pepper$" + sha256_hex("pepper:secret pw");
    EXPECT_EQ(verify_admin_password(salted, "secret pw"), PasswordCheck::Match);
    EXPECT_EQ(verify_admin_password(salted, "secret"), PasswordCheck::Mismatch);
    std::string upper = salted;
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_EQ(verify_admin_password(upper, "secret pw"), PasswordCheck::Mismatch);
    EXPECT_EQ(verify_admin_password("$" + sha256_hex(":x"), "x"), PasswordCheck::Match);  // empty salt
    EXPECT_EQ(verify_admin_password(sha256_hex("secret"), "secret"), PasswordCheck::Mismatch);
    EXPECT_EQ(verify_admin_password("", ""), PasswordCheck::Mismatch);

    for (const std::string broken : {"$argon2id$v=19$m=19456,t=2,p=1$bad", "$argon2", "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA"}) {
        auto check = verify_admin_password(broken, "secret");
        ASSERT_FALSE(check) << broken;
        EXPECT_TRUE(check.error().starts_with("invalid password hash: ")) << check.error();
    }
}

TEST_F(AdminLoginTest, ServerSideFailuresAnswer500OnTheLoginPage) {
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE admin_users SET password_hash = '$argon2id$nonsense';"));
    HttpResponse broken_hash = login("admin", "x");
    EXPECT_EQ(broken_hash.status, 500);
    EXPECT_NE(broken_hash.body.find("alert alert--error\" role=\"alert\"><bdi>invalid password hash: "), std::string::npos);

    ASSERT_TRUE(execute_sql(context.db_path, "DROP TABLE admin_users;"));
    HttpResponse no_table = login("admin", "x");
    EXPECT_EQ(no_table.status, 500);
    EXPECT_NE(no_table.body.find("no such table: admin_users"), std::string::npos) << no_table.body;

    ASSERT_TRUE(execute_sql(context.db_path, "CREATE TABLE admin_users (id INTEGER PRIMARY KEY, username TEXT, "
                                             "password_hash TEXT); INSERT INTO admin_users VALUES (1, 'admin', 'pepper$' || '" +
                                                 sha256_hex("pepper:pw") + "'); DROP TABLE admin_sessions;"));
    HttpResponse no_sessions = login("admin", "pw");
    EXPECT_EQ(no_sessions.status, 500);
    EXPECT_NE(no_sessions.body.find("no such table: admin_sessions"), std::string::npos) << no_sessions.body;
    EXPECT_EQ(header_of(no_sessions, "Set-Cookie"), "");
}

TEST(RequestLanguage, QueryThenCookieThenDefault) {
    struct Case {
        std::string target;
        TextMap cookies;
        UiLanguage fallback;
        UiLanguage expected;
    };
    const auto fa = UiLanguage::Persian;
    const auto en = UiLanguage::English;
    const std::vector<Case> cases = {
        {"/?lang=EN", {}, fa, en},
        {"/?lang=eN", {{"vt_lang", "fa"}}, fa, en},
        {"/?lang=eng", {{"vt_lang", "en"}}, en, fa},
        {"/?lang=de", {}, en, fa},
        {"/?lang=fa", {{"vt_lang", "en"}}, en, fa},
        {"/?lang=", {{"vt_lang", "en"}}, fa, en},
        {"/?lang=", {}, en, en},
        {"/", {{"vt_lang", ""}}, en, fa},
        {"/", {{"vt_lang", "En"}}, fa, en},
        {"/", {{"vt_lang", "english"}}, en, fa},
        {"/", {}, en, en},
        {"/", {}, fa, fa},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_ui_language(testing::make_request("GET", c.target, {}, c.cookies), c.fallback), c.expected)
            << c.target << (c.cookies.empty() ? "" : " vt_lang=" + c.cookies.begin()->second);
}

// Secure goes by how the request came: over plain http a browser drops a Secure cookie, whatever
// the admin address says. Only the operator's proxy, proven by its key, can say it came over
// https: a local client (or a proxy set up before the key) that says so signs in with the cookie
// of plain http, its https origin still the panel's own; a direct client that says so is refused
// by the origin check, which compares the scheme the request really came by.
TEST_F(AdminLoginTest, TheSessionCookieIsSecureWhenTheProvenProxySaysHttps) {
    AppSettings settings = load_settings(context.db_path).value();
    settings.admin_base_url = "https://panel.example.org:8443/admin";
    ASSERT_TRUE(save_settings(context.db_path, settings));
    struct Case {
        std::string peer;
        bool proven;
        std::optional<std::string> forwarded_proto;
        std::string origin_scheme;  // as the browser fetched the page it posts from
        int status;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, std::nullopt, "http", 302, false},   {"127.0.0.1", true, "https", "https", 302, true},
        {"::1", true, "HTTPS", "https", 302, true},               {"127.0.0.1", true, "https, http", "https", 302, true},
        {"127.0.0.1", true, "http", "http", 302, false},          {"127.0.0.1", false, "https", "https", 302, false},
        {"::1", false, "https", "http", 302, false},              {"192.0.2.60", false, "https", "http", 302, false},
        {"2001:db8::60", false, "https", "http", 302, false},     {"", false, "https", "http", 302, false},
        {"192.0.2.61", false, "https", "https", 403, false},
    };
    for (const auto& [peer, proven, forwarded_proto, origin_scheme, status, secure] : cases) {
        const std::string described = peer + (proven ? " with the key " : " ") + forwarded_proto.value_or("(none)");
        const std::string attributes = secure ? "Path=/; HttpOnly; SameSite=Strict; Secure; "
                                              : "Path=/; HttpOnly; SameSite=Strict; ";
        HttpRequest request = make_request("POST", "/admin/login",
                                           {{"username", "admin"}, {"password", std::string(kAdminPassword)}});
        HttpRequest logout = make_request("GET", "/admin/logout");
        request.client_address = logout.client_address = peer;
        request.from_proxy = logout.from_proxy = proven;
        request.headers["Origin"] = origin_scheme + "://" + std::string(testing::kPanelHost);
        if (forwarded_proto) {
            request.headers.emplace("X-Forwarded-Proto", *forwarded_proto);
            logout.headers.emplace("X-Forwarded-Proto", *forwarded_proto);
        }
        const HttpResponse answer = route_panel_request(context, request);
        EXPECT_EQ(answer.status, status) << described << ": " << answer.body;
        if (status != 302) continue;
        const std::string cookie = header_of(answer, "Set-Cookie");
        EXPECT_TRUE(std::regex_match(cookie, std::regex("vt_admin_session=[0-9a-f]{48}; " + attributes + "Max-Age=2592000")))
            << described << ": " << cookie;
        EXPECT_EQ(header_of(route_panel_request(context, logout), "Set-Cookie"),
                  "vt_admin_session=; " + attributes + "Max-Age=0")
            << described;
    }
}

// A browser that signed in and comes to the panel without the cookie it was just given refused
// it: the sign-in page says so instead of starting over in silence.
TEST_F(AdminLoginTest, ArrivingFromASignInWithoutTheCookieSaysWhy) {
    const HttpResponse signed_in = login("admin", std::string(kAdminPassword));
    ASSERT_EQ(signed_in.status, 302);
    const std::string next = header_of(signed_in, "Location");
    for (const auto& [language, text] : std::vector<std::pair<std::string, std::string>>{
             {"en", "this browser did not keep the sign-in cookie"},
             {"fa", "این مرورگر کوکی ورود را نگه نداشت"}}) {
        const HttpResponse arrived = route_panel_request(context, make_request("GET", next + "&lang=" + language));
        EXPECT_EQ(arrived.status, 401) << language;
        EXPECT_NE(arrived.body.find(text), std::string::npos) << arrived.body;
        EXPECT_NE(arrived.body.find("action=\"/admin/login?lang=" + language + "\""), std::string::npos)
            << "the sign-in form is there";
    }
    // Any other page without a session still goes to the sign-in page, with nothing to explain.
    const HttpResponse plain = route_panel_request(context, make_request("GET", "/admin?flash=access_saved"));
    EXPECT_EQ(plain.status, 302);
    EXPECT_EQ(header_of(plain, "Location"), "/admin/login?lang=fa");
}

TEST_F(AdminLoginTest, WrongLoginsFromOneAddressWaitWhileAnotherAddressSignsInAtOnce) {
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(login_from("192.0.2.7", "wrong").status, 401) << attempt;
    const HttpResponse throttled = login_from("192.0.2.7", "wrong");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(header_of(throttled, "Retry-After"), "30");
    EXPECT_NE(throttled.body.find("ورودهای ناموفق زیادی از این نشانی انجام شده است؛ 30 ثانیه\u200cی دیگر دوباره تلاش کنید."),
              std::string::npos);
    HttpRequest english = make_request("POST", "/admin/login?lang=en", {{"username", "admin"}, {"password", "wrong"}});
    english.client_address = "192.0.2.7";
    EXPECT_NE(route_panel_request(context, english).body.find("too many failed logins from this address; try again in "),
              std::string::npos);
    // While it waits, not even the right password is checked for that address.
    EXPECT_EQ(login_from("192.0.2.7", std::string(kAdminPassword)).status, 429);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "0");

    const HttpResponse other = login_from("192.0.2.8", std::string(kAdminPassword));
    EXPECT_EQ(other.status, 302) << other.body;
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "1");

    // The addresses of one IPv6 /64 count as one client; another /64 does not share their wait.
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(login_from("2001:db8:1:2::" + std::to_string(attempt), "wrong").status, 401) << attempt;
    EXPECT_EQ(login_from("2001:db8:1:2:ffff::9", "wrong").status, 429);
    EXPECT_EQ(login_from("2001:db8:1:3::1", std::string(kAdminPassword)).status, 302);
}

// Behind the operator's proxy every client comes from loopback; the X-Real-IP of the proxy,
// proven by its key, tells them apart, and a right sign-in makes the real client's network known.
// Any other peer, a local client without the key included, is throttled as itself whatever it
// names (a request here has no connection whose peer the kernel could show to be a proxy); a
// sign-in from loopback, the proxy's own or any local account's, makes nobody known; and every
// loopback address, which any local account may connect from, is one client.
TEST_F(AdminLoginTest, ClientsBehindTheProvenProxyAreThrottledAndKnownByTheirOwnAddress) {
    const auto login_via = [&](const std::string& peer, bool proven, const std::string& real_ip, std::string password) {
        HttpRequest request =
            make_request("POST", "/admin/login", {{"username", "admin"}, {"password", std::move(password)}});
        request.client_address = peer;
        request.from_proxy = proven;
        request.headers.emplace("X-Real-IP", real_ip);
        return route_panel_request(context, request).status;
    };
    for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_EQ(login_via("127.0.0.1", true, "203.0.113.9", "wrong"), 401);
    EXPECT_EQ(login_via("127.0.0.1", true, "203.0.113.9", "wrong"), 429);
    EXPECT_EQ(login_via("127.0.0.1", true, "203.0.113.10", std::string(kAdminPassword)), 302);
    EXPECT_TRUE(is_known_client_network(context, "203.0.113.10"));
    EXPECT_FALSE(is_known_client_network(context, "127.0.0.1"));
    EXPECT_FALSE(is_known_client_network(context, std::string(kLoopbackClientKey)));

    // Right sign-ins from loopback: the proxy naming a client there, and local clients directly.
    EXPECT_EQ(login_via("127.0.0.1", true, "127.0.0.5", std::string(kAdminPassword)), 302);
    EXPECT_EQ(login_from("127.0.0.2", std::string(kAdminPassword)).status, 302);
    EXPECT_EQ(login_from("::1", std::string(kAdminPassword)).status, 302);
    EXPECT_EQ(login_from("::ffff:127.0.0.3", std::string(kAdminPassword)).status, 302);
    for (const std::string network : {"127.0.0.5", "127.0.0.2", "127.0.0.3", "::/64", kLoopbackClientKey.data()})
        EXPECT_FALSE(is_known_client_network(context, network)) << network;
    EXPECT_EQ(scalar("SELECT group_concat(network) AS n FROM admin_sign_in_networks;"), "203.0.113.10");

    // Peers naming another address in the header are throttled as themselves.
    for (const std::string peer : {"192.0.2.50", "127.0.0.1"}) {
        for (int attempt = 1; attempt <= 5; ++attempt)
            EXPECT_EQ(login_via(peer, false, "198.51.100." + std::to_string(attempt), "wrong"), 401) << peer;
        EXPECT_EQ(login_via(peer, false, "198.51.100.99", "wrong"), 429) << peer;
    }
    // The one local client waits at each loopback address, named by the proxy or connected from.
    EXPECT_EQ(login_via("127.0.0.1", true, "127.0.0.5", std::string(kAdminPassword)), 429);
    for (const std::string peer : {"127.0.0.2", "127.255.0.9", "::1", "::ffff:127.0.0.3"})
        EXPECT_EQ(login_from(peer, std::string(kAdminPassword)).status, 429) << peer;
    EXPECT_EQ(login_via("127.0.0.1", true, "203.0.113.11", std::string(kAdminPassword)), 302);
}

// The place kept for clients that signed in before goes by the client the proxy's key proves: a
// local client naming the operator's address without the key waits with the strangers, while the
// operator himself passes them.
TEST_F(AdminLoginTest, ANamedAddressWithoutTheKeyNeverTakesTheKnownClientsPlace) {
    ASSERT_EQ(login_from("192.0.2.60", std::string(kAdminPassword)).status, 302);
    PasswordCheckQueue& queue = context.password_checks;
    const std::function<CheckClaim()> stranger = [] { return CheckClaim{CheckStanding::Clean, 1}; };
    std::vector<PasswordCheckQueue::Pass> held;
    while (held.size() < queue.places() - 1) held.push_back(std::move(*queue.enter(stranger, 0ms)));

    std::atomic<int> claimed_status = 0;
    std::thread claiming([&] {
        HttpRequest request = make_request("POST", "/admin/login", {{"username", "admin"}, {"password", std::string(kAdminPassword)}});
        request.client_address = "127.0.0.1";
        request.headers.emplace("X-Real-IP", "192.0.2.60");
        claimed_status = route_panel_request(context, request).status;
    });
    EXPECT_TRUE(testing::wait_until([&] { return queue.waiting() == 1; }, 60s)) << "the claim went through";
    EXPECT_EQ(login_from("192.0.2.60", std::string(kAdminPassword)).status, 302);
    EXPECT_EQ(claimed_status, 0);
    held.clear();
    claiming.join();
    EXPECT_EQ(claimed_status, 302);
}

// Every password check place that clients with failures may take is held here: a right login from
// a clean address still goes through at once, and the waiting one once a place comes free. With
// every place but the last held, a client that signed in before still goes through.
TEST_F(AdminLoginTest, ARightLoginFromACleanOrProvenAddressNeverWaitsBehindOthersFailures) {
    EXPECT_EQ(login_from("192.0.2.20", "wrong").status, 401);
    PasswordCheckQueue& queue = context.password_checks;
    const std::function<CheckClaim()> failing = [] { return CheckClaim{CheckStanding::Failing, 5}; };
    const std::function<CheckClaim()> clean = [] { return CheckClaim{CheckStanding::Clean, 1}; };
    std::vector<PasswordCheckQueue::Pass> held;
    for (std::size_t i = 0; i < queue.failing_places(); ++i) held.push_back(std::move(*queue.enter(failing, 0ms)));

    std::atomic<int> after_failure_status = 0;
    std::thread after_failure([&] { after_failure_status = login_from("192.0.2.20", std::string(kAdminPassword)).status; });
    const HttpResponse first = login_from("192.0.2.21", std::string(kAdminPassword));
    EXPECT_EQ(first.status, 302) << first.body;

    while (held.size() < queue.places() - 1) held.push_back(std::move(*queue.enter(clean, 0ms)));
    const HttpResponse again = login_from("192.0.2.21", std::string(kAdminPassword));
    EXPECT_EQ(again.status, 302) << again.body;
    EXPECT_EQ(after_failure_status, 0) << "the places it may take were held all along";
    held.clear();
    after_failure.join();
    EXPECT_EQ(after_failure_status, 302);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "3");
}

// Many addresses that keep failing at once, from threads of their own, queue for the failing
// lane while it is busy (held here, so that how fast checks run does not matter); the operator's
// right login from a clean address in the middle of it passes every one of them, and they all get
// their answers once the lane frees.
TEST_F(AdminLoginTest, ManyAddressesFailingAtOnceLeaveTheOperatorsLoginUnqueued) {
    PasswordCheckQueue& queue = context.password_checks;
    const std::size_t addresses = 4 * queue.failing_places();
    // Each address failed once already, and has four more failures before it must wait.
    constexpr int kFailuresEach = 4;
    const auto address_of = [](std::size_t i) {
        return "10.55." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    };
    for (std::size_t i = 0; i < addresses; ++i) {
        ASSERT_EQ(context.login_throttle.start_attempt(address_of(i), FailureThrottle::Clock::now()), std::nullopt);
        context.login_throttle.finish_attempt(address_of(i), true, FailureThrottle::Clock::now());
    }
    const std::function<CheckClaim()> failing = [] { return CheckClaim{CheckStanding::Failing, 5}; };
    std::vector<PasswordCheckQueue::Pass> lane;
    for (std::size_t i = 0; i < queue.failing_places(); ++i) lane.push_back(std::move(*queue.enter(failing, 0ms)));

    std::atomic<bool> stop = false;
    std::atomic<int> failed = 0;
    std::atomic<int> other_answers = 0;
    std::vector<std::thread> attackers;
    for (std::size_t i = 0; i < addresses; ++i)
        attackers.emplace_back([&, i] {
            for (int attempt = 0; attempt < kFailuresEach && !stop; ++attempt)
                if (login_from(address_of(i), "wrong").status == 401) ++failed;
                else ++other_answers;
        });
    // (Not ASSERTs: the threads must be joined either way.)
    EXPECT_TRUE(testing::wait_until([&] { return queue.waiting() == addresses; }, 60s)) << queue.waiting();

    std::atomic<int> clean_status = 0;
    std::thread operator_login([&] { clean_status = login_from("192.0.2.30", std::string(kAdminPassword)).status; });
    EXPECT_TRUE(testing::wait_until([&] { return clean_status != 0; }, 60s)) << "queued behind the failing checks";
    EXPECT_EQ(clean_status, 302);
    EXPECT_EQ(failed, 0) << "a failing check ran while its lane was held";
    EXPECT_EQ(queue.waiting(), addresses) << "the operator's check passed the waiting ones";
    stop = true;
    lane.clear();
    operator_login.join();
    for (auto& attacker : attackers) attacker.join();
    EXPECT_GE(failed, static_cast<int>(addresses));
    EXPECT_EQ(other_answers, 0);
}

// Fifty fresh addresses each send a wrong password at the same moment while every place a stranger
// may take is held, so all of them wait. The operator who signed in before is never queued behind
// them, however slow the machine: he signs in while they all still wait. Once the places are free,
// every one of the fifty is refused, or told when to come back, and none gets in.
TEST_F(AdminLoginTest, FiftyFreshAddressesFailingAtOnceNeverQueueTheOperatorWhoSignedInBefore) {
    ASSERT_EQ(login_from("192.0.2.31", std::string(kAdminPassword)).status, 302);
    constexpr std::size_t kAddresses = 50;
    PasswordCheckQueue& queue = context.password_checks;
    const std::function<CheckClaim()> stranger = [] { return CheckClaim{CheckStanding::Clean, 1}; };
    std::vector<PasswordCheckQueue::Pass> held;
    while (held.size() < queue.places() - 1) held.push_back(std::move(*queue.enter(stranger, 0ms)));

    std::vector<HttpResponse> answers(kAddresses);
    std::vector<std::thread> attackers;
    for (std::size_t i = 0; i < kAddresses; ++i)
        attackers.emplace_back([&, i] { answers[i] = login_from("10.66.0." + std::to_string(i + 1), "wrong"); });
    // (Not an ASSERT: the threads must be joined either way.)
    EXPECT_TRUE(testing::wait_until([&] { return queue.waiting() == kAddresses; }, 60s)) << queue.waiting() << " waiting";
    const HttpResponse operator_login = login_from("192.0.2.31", std::string(kAdminPassword));
    const std::size_t still_waiting = queue.waiting();
    held.clear();
    for (auto& attacker : attackers) attacker.join();

    EXPECT_EQ(operator_login.status, 302) << operator_login.body;
    EXPECT_EQ(still_waiting, kAddresses);
    for (std::size_t i = 0; i < kAddresses; ++i) {
        const HttpResponse& answer = answers[i];
        if (answer.status == 401) continue;
        // A loaded machine may keep some waiting past their 30 s: they are told when to come back.
        EXPECT_EQ(answer.status, 503) << i << ": " << answer.body.substr(0, 300);
        EXPECT_EQ(header_of(answer, "Retry-After"), "10") << i;
        EXPECT_NE(answer.body.find("10 ثانیه\u200cی دیگر دوباره تلاش کنید."), std::string::npos) << i;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions;"), "2") << "none of the fifty got in";
}

// The addresses that signed in are kept in the database: a node started again on it (a context of
// its own) knows the operator's address, or his IPv6 /64, at once, and his sign-in goes through
// while strangers hold every place they may take; loopback, which an earlier version kept too, it
// does not know. Each is kept for as long as the password checks keep it: the 256 latest, each for
// 30 days after its last sign-in.
TEST_F(AdminLoginTest, AnAddressThatSignedInIsKnownAgainAfterARestart) {
    ASSERT_EQ(login_from("192.0.2.60", std::string(kAdminPassword)).status, 302);
    ASSERT_EQ(login_from("2001:db8:5:6::1", std::string(kAdminPassword)).status, 302);
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sign_in_networks;"), "2");
    for (const std::string earlier : {"127.0.0.1", "127.0.0.2", "::/64", kLoopbackClientKey.data()})
        ASSERT_TRUE(store_signed_in_network(context.db_path, earlier, unix_now()));

    const auto restarted = testing::make_app_context(context.db_path);
    ASSERT_TRUE(recall_signed_in_networks(*restarted));
    PasswordCheckQueue& queue = restarted->password_checks;
    const std::function<CheckClaim()> stranger = [] { return CheckClaim{CheckStanding::Clean, 1}; };
    std::vector<PasswordCheckQueue::Pass> held;
    while (held.size() < queue.places() - 1) held.push_back(std::move(*queue.enter(stranger, 0ms)));
    for (const std::string address : {"192.0.2.60", "2001:db8:5:6::99"}) {
        HttpRequest request = make_request("POST", "/admin/login", {{"username", "admin"}, {"password", std::string(kAdminPassword)}});
        request.client_address = address;
        EXPECT_EQ(route_panel_request(*restarted, request).status, 302) << address;
        EXPECT_TRUE(is_known_client_network(*restarted, client_network_key(address))) << address;
    }
    held.clear();
    for (const std::string earlier : {"127.0.0.1", "127.0.0.2", "::/64", kLoopbackClientKey.data()})
        EXPECT_FALSE(is_known_client_network(*restarted, earlier)) << earlier;

    // What the database keeps: the latest 256, none older than 30 days.
    const uint64_t now = unix_now();
    ASSERT_TRUE(store_signed_in_network(context.db_path, "198.51.100.1", now - kProvenClientLifetime.count() - 1));
    ASSERT_TRUE(execute_sql(context.db_path,
                            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 298)\n"
                            "INSERT INTO admin_sign_in_networks SELECT '203.0.113.' || i, " + std::to_string(now) +
                                " + i FROM n;"));
    ASSERT_TRUE(store_signed_in_network(context.db_path, "203.0.113.299", now + 299));
    const auto kept = read_signed_in_networks(context.db_path, now);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), kProvenClientsKept);
    EXPECT_EQ(kept->front().network, "203.0.113.299");
    EXPECT_EQ(kept->back().network, "203.0.113.44");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sign_in_networks;"), "256");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sign_in_networks WHERE network = '198.51.100.1';"), "0");
}

// Before a body is read, and without the database, the listener asks whether a request shows a
// session found active lately, from any address, and whether its client signed in before. A session
// signed out, or one of those a password change ends, no longer counts; a password change made from
// loopback leaves no network known.
TEST_F(AdminLoginTest, TheOperatorIsToldApartBeforeTheBodyWithoutTheDatabase) {
    const std::string token = login_token();  // from 192.0.2.1
    HttpRequest elsewhere = make_request("POST", "/admin/folders/save", {}, {{"vt_admin_session", token}});
    elsewhere.client_address = "198.51.100.7";
    EXPECT_TRUE(has_remembered_admin_session(context, elsewhere));
    HttpRequest guessed = elsewhere;
    guessed.cookies = {{"vt_admin_session", std::string(48, 'a')}};
    EXPECT_FALSE(has_remembered_admin_session(context, guessed));
    EXPECT_TRUE(is_known_client_network(context, "192.0.2.1"));
    EXPECT_FALSE(is_known_client_network(context, "192.0.2.2"));

    // A session found active by the router counts too (as after a restart).
    ASSERT_TRUE(insert_admin_session(context.db_path, "stored-before", 1, unix_now() + 3600, unix_now()));
    HttpRequest stored = make_request("GET", "/admin", {}, {{"vt_admin_session", "stored-before"}});
    stored.client_address = "198.51.100.8";
    EXPECT_FALSE(has_remembered_admin_session(context, stored));
    EXPECT_EQ(route_panel_request(context, stored).status, 200);
    EXPECT_TRUE(has_remembered_admin_session(context, stored));

    HttpRequest logout = make_request("GET", "/admin/logout", {}, {{"vt_admin_session", token}});
    route_panel_request(context, logout);
    EXPECT_FALSE(has_remembered_admin_session(context, elsewhere));

    // A password change leaves only the client that made it known.
    HttpRequest changing = make_request("POST", "/admin/access", {}, {{"vt_admin_session", "stored-before"}});
    changing.client_address = "198.51.100.9";
    ASSERT_TRUE(forget_other_operators(context, changing));
    EXPECT_TRUE(has_remembered_admin_session(context, stored));
    EXPECT_FALSE(is_known_client_network(context, "192.0.2.1"));
    EXPECT_TRUE(is_known_client_network(context, "198.51.100.9"));
    EXPECT_EQ(scalar("SELECT network FROM admin_sign_in_networks;"), "198.51.100.9");
    changing.client_address = "127.0.0.1";
    ASSERT_TRUE(forget_other_operators(context, changing));
    EXPECT_FALSE(is_known_client_network(context, "198.51.100.9"));
    EXPECT_FALSE(is_known_client_network(context, "127.0.0.1"));
    EXPECT_FALSE(is_known_client_network(context, std::string(kLoopbackClientKey)));
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sign_in_networks;"), "0");
}

// Two right logins from one address at the same moment (two tabs, a double click) both sign in,
// even from an address whose earlier failures leave room for one attempt at a time.
TEST_F(AdminLoginTest, TwoRightLoginsAtOnceFromOneAddressBothSignIn) {
    for (int failure = 0; failure < 4; ++failure) EXPECT_EQ(login_from("192.0.2.40", "wrong").status, 401);
    // Both wait for a place at once, so their attempts overlap.
    PasswordCheckQueue& queue = context.password_checks;
    const std::function<CheckClaim()> failing = [] { return CheckClaim{CheckStanding::Failing, 5}; };
    std::vector<PasswordCheckQueue::Pass> held;
    for (std::size_t i = 0; i < queue.failing_places(); ++i) held.push_back(std::move(*queue.enter(failing, 0ms)));
    std::vector<int> statuses(2, 0);
    std::vector<std::thread> tabs;
    for (int& status : statuses)
        tabs.emplace_back([&] { status = login_from("192.0.2.40", std::string(kAdminPassword)).status; });
    EXPECT_TRUE(testing::wait_until([&] { return context.login_throttle.waiting_attempts() == 1; }, 60s));
    held.clear();
    for (auto& tab : tabs) tab.join();
    EXPECT_EQ(statuses, (std::vector<int>{302, 302}));

    // From a clean address both run at once.
    std::vector<int> clean(2, 0);
    tabs.clear();
    for (int& status : clean)
        tabs.emplace_back([&] { status = login_from("192.0.2.41", std::string(kAdminPassword)).status; });
    for (auto& tab : tabs) tab.join();
    EXPECT_EQ(clean, (std::vector<int>{302, 302}));
}

}  // namespace
}  // namespace castellavor
