#pragma once

#include "http/http_message.hpp"
#include "app/app_context.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

inline constexpr std::string_view kAdminSessionCookie = "vt_admin_session";
inline constexpr uint64_t kAdminSessionLifetimeSecs = 2592000;  // 30 days

// The admin_sessions table keeps the SHA-256 digest of each token, never the token itself, so a
// copy of the database cannot be replayed as a login.
std::string admin_session_token_digest(std::string_view token);

Status insert_admin_session(const std::string& db_path, std::string_view token, int64_t user_id,
                            uint64_t expires_at_unix, uint64_t created_at_unix);

// True when a row for the token exists whose expiry is at or after `now_unix`.
Result<bool> admin_session_is_active(const std::string& db_path, std::string_view token, uint64_t now_unix);

Status delete_admin_session(const std::string& db_path, std::string_view token);

// Signs the account out everywhere but in the session of `kept_token` (none kept when empty).
Status delete_other_admin_sessions(const std::string& db_path, int64_t user_id, std::string_view kept_token);

// The request's session cookie names an active session; database errors count as no session.
// A session found active is remembered as such for a while (the context's `valid_sessions`).
bool has_valid_admin_session(AppContext& context, const HttpRequest& request);

// Whether the request's session cookie names a session found active lately, without asking the
// database: what the listener may ask of every request before its body.
bool has_remembered_admin_session(const AppContext& context, const HttpRequest& request);

// The client networks (the login throttle's keys) that signed in with the right password, kept in
// the database as long as the password checks keep them in memory (`kProvenClientsKept`,
// `kProvenClientLifetime`), so they are known again after a restart or an update.
Status store_signed_in_network(const std::string& db_path, const std::string& network, uint64_t at_unix);
// The same, forgetting every other network (after a password change); an empty one keeps none.
Status keep_only_signed_in_network(const std::string& db_path, const std::string& network, uint64_t at_unix);
struct SignedInNetwork {
    std::string network;
    uint64_t at_unix = 0;
};
Result<std::vector<SignedInNetwork>> read_signed_in_networks(const std::string& db_path, uint64_t now_unix);

}  // namespace castellavor
