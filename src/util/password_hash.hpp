#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Argon2id (v=19, m=19456, t=2, p=1, 32-byte output) in PHC string form, with a new salt each call.
Result<std::string> hash_admin_password(std::string_view password);

}  // namespace castellavor
