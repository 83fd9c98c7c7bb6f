#pragma once

#include "http/http_message.hpp"
#include "app/app_context.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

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
bool has_valid_admin_session(const AppContext& context, const HttpRequest& request);

}  // namespace castellavor
