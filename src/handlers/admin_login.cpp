#include "handlers/admin_login.hpp"

#include "handlers/admin_sessions.hpp"
#include "handlers/request_origin.hpp"
#include "http/reverse_proxy_key.hpp"
#include "pages/page_branding.hpp"
#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "views/login_page.hpp"
#include "views/localized.hpp"
#include "views/notice_pages.hpp"

#include <argon2.h>

#include <functional>
#include <optional>

namespace castellavor {
namespace {

constexpr std::size_t kSessionTokenBytes = 24;

// Checked against when the user name has no account, so an unknown name costs the same time as a
// wrong password. Made with the parameters of hash_admin_password from a random password that was
// thrown away; its outcome is never used.
constexpr std::string_view kUnknownUserHash =
    "$argon2id$v=19$m=19456,t=2,p=1$obQq0Hl9FRjFFGlx4qqEEg$XT6s6eAHGEoK2zlh6A68JsAl/MLEdqzzqtx1G3dvftg";

// A digest of a few bytes takes openssl milliseconds; a hung one must not hold the sign-in.
constexpr std::chrono::seconds kDigestTimeLimit{10};

// How long a login waits for a free password check before it is told to retry, and when.
constexpr std::chrono::seconds kPasswordCheckWait{30};
constexpr std::chrono::seconds kBusyRetryAfter{10};

std::optional<argon2_type> argon2_type_of(std::string_view phc) {
    if (phc.starts_with("$argon2id$")) return Argon2_id;
    if (phc.starts_with("$argon2i$")) return Argon2_i;
    if (phc.starts_with("$argon2d$")) return Argon2_d;
    return std::nullopt;
}

Result<PasswordCheck> verify_argon2_password(const std::string& phc, const std::string& password) {
    const auto type = argon2_type_of(phc);
    if (!type) return fail(std::string("invalid password hash: ") + argon2_error_message(ARGON2_DECODING_FAIL));
    const int code = argon2_verify(phc.c_str(), password.data(), password.size(), *type);
    switch (code) {
        case ARGON2_OK: return PasswordCheck::Match;
        case ARGON2_VERIFY_MISMATCH:
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        case ARGON2_THREAD_FAIL: return PasswordCheck::Mismatch;
        default: return fail(std::string("invalid password hash: ") + argon2_error_message(code));  // unreadable string
    }
}

// The password goes to openssl on standard input, never in its arguments.
Result<PasswordCheck> verify_salted_sha256_password(std::string_view stored, const std::string& password) {
    const std::size_t dollar = stored.find('$');
    if (dollar == std::string_view::npos) return PasswordCheck::Mismatch;
    const std::string_view salt = stored.substr(0, dollar);
    const std::string_view stored_digest = stored.substr(dollar + 1);
    ProcessRequest hashing{"openssl", {"dgst", "-sha256", "-hex"}, std::string(salt) + ":" + password, {}};
    hashing.time_limit = kDigestTimeLimit;
    auto outcome = run_process(hashing);
    if (!outcome) return fail(outcome.error());
    if (outcome->timed_out)
        return fail("openssl took longer than " + std::to_string(kDigestTimeLimit.count()) + " s and was stopped");
    if (!outcome->succeeded()) return fail(outcome->stderr_trimmed());
    const std::string output = outcome->stdout_text();
    const std::size_t equals = output.find('=');
    if (equals == std::string::npos) return fail("openssl did not return a sha256 digest");
    const std::string_view after = std::string_view(output).substr(equals + 1);
    const std::string_view digest = trim(after.substr(0, after.find('=')));
    if (digest.empty()) return fail("openssl did not return a sha256 digest");
    return constant_time_equals(digest, stored_digest) ? PasswordCheck::Match : PasswordCheck::Mismatch;
}

HttpResponse login_page_response(const AppSettings& settings, UiLanguage language, uint16_t status,
                                 std::optional<std::string_view> error) {
    HttpResponse response = html_response(render_login_page(page_branding_from_settings(settings), language, error));
    response.status = status;
    return response;
}

// Strict, not Lax: a page on another port of the same host is the same site to a browser, and
// Lax would send the cookie with its posts. Secure when this request came over https: a browser
// drops a Secure cookie that comes over plain http, and the sign-in would start over silently.
std::string session_cookie(const HttpRequest& request, std::string_view token, uint64_t max_age) {
    const bool secure = came_over_https(request);
    return std::string(kAdminSessionCookie) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict; " +
           (secure ? "Secure; " : "") + "Max-Age=" + std::to_string(max_age);
}

// Who a sign-in counts as. `throttle_key` for its failures (sign_in_client_key); `network` for
// whether it signed in before and is remembered when it does, which only the proxy's key proves.
struct SignInClient {
    std::string throttle_key;
    std::string network;
};

SignInClient sign_in_client(AppContext& context, const HttpRequest& request) {
    return {sign_in_client_key(request, context.root_server_workers),
            client_network_key(forwarded_client_address(request))};
}

// Every local account can connect from loopback (the reverse proxy's own address included): a
// sign-in from there makes nobody known, or each of them would be. An earlier version kept
// loopback under its addresses, ::1 as "::/64".
bool shared_by_local_accounts(const std::string& network) {
    return network.empty() || client_network_key(network) == kLoopbackClientKey || network == "::/64" ||
           no_host_address_kind(network) == NoHostAddress::unspecified;
}

// The network of a right sign-in becomes known (when it may): after a restart too. Should the
// database refuse the record, it is still known until the next restart.
void remember_signed_in_network(AppContext& context, const std::string& network, uint64_t now) {
    if (shared_by_local_accounts(network)) return;
    context.password_checks.proven.remember(network, now);
    (void)store_signed_in_network(context.db_path, network, now);
}

// One login attempt of a client: it ends as a failure unless the password matched.
class ThrottledLoginAttempt {
public:
    ThrottledLoginAttempt(FailureThrottle& throttle, std::string key) : throttle_(throttle), key_(std::move(key)) {}
    ThrottledLoginAttempt(const ThrottledLoginAttempt&) = delete;
    ThrottledLoginAttempt& operator=(const ThrottledLoginAttempt&) = delete;
    ~ThrottledLoginAttempt() { throttle_.finish_attempt(key_, !matched_, FailureThrottle::Clock::now()); }
    void matched() { matched_ = true; }

private:
    FailureThrottle& throttle_;
    std::string key_;
    bool matched_ = false;
};

// Where a client's password check stands while it waits: proven once it has signed in, else clean
// while it has no recent failure and no other attempt running, else failing. An address that
// sends several wrong passwords at once is failing from its second on, before any has failed.
CheckClaim password_check_claim(AppContext& context, const SignInClient& client) {
    const auto activity = context.login_throttle.activity(client.throttle_key, FailureThrottle::Clock::now());
    const uint32_t weight = activity.running + activity.recent_failures;
    if (context.password_checks.proven.contains(client.network, unix_now())) return {CheckStanding::Proven, weight};
    if (activity.recent_failures == 0 && activity.running <= 1) return {CheckStanding::Clean, weight};
    return {CheckStanding::Failing, weight};
}

// A place for one password check of the client, in its turn (util/password_check_lanes.hpp).
std::optional<PasswordCheckQueue::Pass> enter_password_check(AppContext& context, const SignInClient& client) {
    const std::function<CheckClaim()> claim = [&] { return password_check_claim(context, client); };
    return context.password_checks.enter(claim, kPasswordCheckWait);
}

// A right password: the client's checks and connections go first from now on.
void remember_right_login(AppContext& context, ThrottledLoginAttempt& attempt, const SignInClient& client) {
    attempt.matched();
    remember_signed_in_network(context, client.network, unix_now());
}

// The whole seconds a client is told to wait, at least one.
int64_t seconds_to_wait(std::chrono::milliseconds wait) {
    return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

HttpResponse too_many_logins_response(const AppSettings& settings, UiLanguage language, std::chrono::milliseconds wait) {
    const int64_t seconds = seconds_to_wait(wait);
    const std::string count = std::to_string(seconds);
    const std::string persian =
        "ورودهای ناموفق زیادی از این نشانی انجام شده است؛ " + count + " ثانیه\u200cی دیگر دوباره تلاش کنید.";
    const std::string english = "too many failed logins from this address; try again in " + count + " seconds";
    HttpResponse response = login_page_response(settings, language, 429, localized(language, persian, english));
    response.headers.emplace_back("Retry-After", std::to_string(seconds));
    return response;
}

}  // namespace

Result<PasswordCheck> verify_admin_password(const std::string& stored_hash, const std::string& password) {
    if (stored_hash.starts_with("$argon2")) return verify_argon2_password(stored_hash, password);
    return verify_salted_sha256_password(stored_hash, password);
}

Result<CurrentPasswordCheck> check_current_admin_password(AppContext& context, const HttpRequest& request,
                                                          const std::string& stored_hash, const std::string& typed) {
    const SignInClient client = sign_in_client(context, request);
    if (const auto wait = context.login_throttle.start_attempt_after_running(client.throttle_key, kPasswordCheckWait))
        return CurrentPasswordCheck{PasswordCheck::Mismatch, seconds_to_wait(*wait)};
    ThrottledLoginAttempt attempt(context.login_throttle, client.throttle_key);
    const auto check_slot = enter_password_check(context, client);
    if (!check_slot) return fail("server is busy; retry shortly");
    auto check = verify_admin_password(stored_hash, typed);
    if (!check) return fail(check.error());
    if (*check == PasswordCheck::Match) remember_right_login(context, attempt, client);
    return CurrentPasswordCheck{*check, std::nullopt};
}

bool is_known_client_network(const AppContext& context, const std::string& network) {
    return context.password_checks.proven.contains(network, unix_now());
}

Status forget_other_operators(AppContext& context, const HttpRequest& request) {
    const std::string network = client_network_key(forwarded_client_address(request));
    const uint64_t now = unix_now();
    context.valid_sessions.forget_all();
    context.password_checks.proven.forget_all();
    if (const auto cookie = request.cookies.find(kAdminSessionCookie); cookie != request.cookies.end())
        context.valid_sessions.remember(admin_session_token_digest(cookie->second), now);
    const bool kept = !shared_by_local_accounts(network);
    if (kept) context.password_checks.proven.remember(network, now);
    return keep_only_signed_in_network(context.db_path, kept ? network : "", now);
}

Status recall_signed_in_networks(AppContext& context) {
    auto networks = read_signed_in_networks(context.db_path, unix_now());
    if (!networks) return fail(networks.error());
    // An earlier version also kept loopback.
    for (const SignedInNetwork& signed_in : *networks)
        if (!shared_by_local_accounts(signed_in.network))
            context.password_checks.proven.remember(signed_in.network, signed_in.at_unix);
    return ok();
}

HttpResponse handle_login_page(const AppSettings& settings, UiLanguage language) {
    return login_page_response(settings, language, 200, std::nullopt);
}

HttpResponse handle_admin_login(AppContext& context, const AppSettings& settings, UiLanguage language,
                                const HttpRequest& request) {
    const std::string username(trim(lookup_form_value(request.form, "username")));
    const std::string password = lookup_form_value(request.form, "password");

    const SignInClient client = sign_in_client(context, request);
    // A second sign-in from the same address waits for the first instead of being refused.
    if (const auto wait = context.login_throttle.start_attempt_after_running(client.throttle_key, kPasswordCheckWait))
        return too_many_logins_response(settings, language, *wait);
    ThrottledLoginAttempt attempt(context.login_throttle, client.throttle_key);

    auto rows = query_sql_rows(context.db_path,
                               "SELECT id, password_hash FROM admin_users WHERE username = " + sql_quote(username) +
                                   " LIMIT 1;");
    if (!rows) return login_page_response(settings, language, 500, rows.error());
    bool matched = false;
    int64_t user_id = 0;
    {
        const auto check_slot = enter_password_check(context, client);
        if (!check_slot) {
            const std::string seconds = std::to_string(kBusyRetryAfter.count());
            HttpResponse busy = login_page_response(
                settings, language, 503,
                localized(language, "سرور مشغول است؛ " + seconds + " ثانیه\u200cی دیگر دوباره تلاش کنید.",
                          "server is busy; try again in " + seconds + " seconds"));
            busy.headers.emplace_back("Retry-After", seconds);
            return busy;
        }
        if (rows->empty()) {
            (void)verify_admin_password(std::string(kUnknownUserHash), password);
        } else {
            const SqlRow& row = rows->front();
            user_id = row_int64(row, "id", 0);
            auto check = verify_admin_password(row_text(row, "password_hash"), password);
            if (!check) return login_page_response(settings, language, 500, check.error());
            matched = *check == PasswordCheck::Match;
        }
    }
    if (!matched) return login_page_response(settings, language, 401,
                                     localized(language, "نام کاربری یا رمز عبور نادرست است.",
                                               "invalid username or password"));
    remember_right_login(context, attempt, client);

    auto token = random_hex_token(kSessionTokenBytes);
    if (!token) return login_page_response(settings, language, 500, token.error());
    const uint64_t now = unix_now();
    if (auto stored = insert_admin_session(context.db_path, *token, user_id, now + kAdminSessionLifetimeSecs, now);
        !stored)
        return login_page_response(settings, language, 500, stored.error());
    context.valid_sessions.remember(admin_session_token_digest(*token), now);
    return add_set_cookie(redirect_response("/admin?flash=login_ok&lang=" + std::string(ui_language_code(language))),
                          session_cookie(request, *token, kAdminSessionLifetimeSecs));
}

HttpResponse handle_admin_logout(AppContext& context, UiLanguage language, const HttpRequest& request) {
    if (const auto cookie = request.cookies.find(kAdminSessionCookie); cookie != request.cookies.end()) {
        context.valid_sessions.forget(admin_session_token_digest(cookie->second));
        (void)delete_admin_session(context.db_path, cookie->second);
    }
    return add_set_cookie(
        redirect_response("/admin/login?flash=logout_ok&lang=" + std::string(ui_language_code(language))),
        session_cookie(request, "", 0));
}

HttpResponse respond_session_cookie_not_kept(const AppSettings& settings, UiLanguage language) {
    return login_page_response(
        settings, language, 401,
        localized(language,
                  "ورود انجام شد، اما این مرورگر کوکی ورود را نگه نداشت. اگر این پنل پیش\u200cتر با https باز شده، "
                  "آن را با نشانی https باز کنید (یا کوکی\u200cهای این سایت را پاک کنید) و دوباره وارد شوید.",
                  "You signed in, but this browser did not keep the sign-in cookie. If this panel was opened over "
                  "https before, open it at its https address (or remove this site's cookies) and sign in again."));
}

HttpResponse respond_authentication_required(const AppSettings& settings, UiLanguage language) {
    HttpResponse response =
        html_response(render_error_page(page_branding_from_settings(settings), language, "authentication required"));
    response.status = 401;
    return response;
}

}  // namespace castellavor
