#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Argon2id (v=19, m=19456, t=2, p=1, 32-byte output) in PHC string form, with a new salt each call.
Result<std::string> hash_admin_password(std::string_view password);

// The fewest characters (code points) a new administrator password may have.
inline constexpr std::size_t kMinAdminPasswordLength = 8;

// The one rule for a new administrator password, wherever it is set (init, console, panel): it is
// kept exactly as typed, as the login compares it, and it needs kMinAdminPasswordLength code points
// besides the white space at its ends, so blanks cannot make up its length. Refusal: "the password
// must be at least 8 characters long, not counting blanks at its ends".
Status check_new_admin_password(std::string_view password);

}  // namespace castellavor
