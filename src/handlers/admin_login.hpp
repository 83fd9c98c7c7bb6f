#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "http/http_message.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

enum class PasswordCheck { Match, Mismatch };

// Argon2 PHC strings ("$argon2...") and the older "<salt>$<sha256 hex of salt:password>" form.
// Errors: "invalid password hash: <parser message>", or a failure of the openssl program.
Result<PasswordCheck> verify_admin_password(const std::string& stored_hash, const std::string& password);

// A current password that a signed-in form asks for, checked as a login's is and counted with
// the client's logins: a wrong one is a failed login of its address, and an address that must
// wait is not checked at all (`retry_after_secs` then says for how long).
struct CurrentPasswordCheck {
    PasswordCheck outcome = PasswordCheck::Mismatch;
    std::optional<int64_t> retry_after_secs;
};
Result<CurrentPasswordCheck> check_current_admin_password(AppContext& context, const HttpRequest& request,
                                                          const std::string& stored_hash, const std::string& typed);

// Whether a client network (client_network_key of the client the reverse proxy names when its key
// proves it, else of the peer) signed in with the right password lately, without asking the
// database. A sign-in from loopback makes no network known: every local account connects from there.
bool is_known_client_network(const AppContext& context, const std::string& network);

// After a password change: whoever signed in with the old one is a stranger again; only the
// request's own client (unless on loopback) and session stay known.
Status forget_other_operators(AppContext& context, const HttpRequest& request);

// Makes the clients that signed in before, as the database keeps them, known again (at start-up).
Status recall_signed_in_networks(AppContext& context);

// GET /admin/login: the sign-in page, with or without a session.
HttpResponse handle_login_page(const AppSettings& settings, UiLanguage language);

// POST /admin/login: on success a new session row, its cookie and a redirect to the panel in the
// request's language (the sign-in page's form carries it). A client
// address with too many failed logins waits, doubling, before its next try is checked: 429 with
// Retry-After meanwhile (the context's login throttle).
HttpResponse handle_admin_login(AppContext& context, const AppSettings& settings, UiLanguage language,
                                const HttpRequest& request);

// GET /admin/logout: removes the session row of the cookie (if any), clears the cookie, and leads
// to the sign-in page in the panel's language.
HttpResponse handle_admin_logout(AppContext& context, UiLanguage language, const HttpRequest& request);

// The sign-in page, 401, saying that the browser did not send back the cookie of the sign-in it
// has just made (as when it keeps an older https-only cookie of this host): the page a browser
// comes to right after signing in, when it arrives without a session.
HttpResponse respond_session_cookie_not_kept(const AppSettings& settings, UiLanguage language);

// 401 with the "authentication required" page.
HttpResponse respond_authentication_required(const AppSettings& settings, UiLanguage language);

}  // namespace castellavor
