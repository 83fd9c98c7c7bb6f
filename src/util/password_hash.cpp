/*
 * Hashes administrator passwords with Argon2id and checks the length of new ones. The two are
 * separate steps: hashing does not apply the length rule, so a caller setting a password must run
 * the check itself.
 */
#include "util/password_hash.hpp"

#include "util/random.hpp"
#include "util/text.hpp"

#include <argon2.h>

#include <vector>

namespace castellavor {
namespace {
constexpr uint32_t kPasses = 2;
constexpr uint32_t kMemoryKib = 19456;
constexpr uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
}  // namespace

Result<std::string> hash_admin_password(std::string_view password) {
    auto salt = random_bytes(kSaltBytes);
    if (!salt) return fail(salt.error());
    const std::size_t encoded_length =
        argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id);
    // The library writes the text with a closing NUL, which is where the string returned below
    // ends.
    std::vector<char> encoded(encoded_length);
    const int code = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(),
                                           salt->data(), salt->size(), kHashBytes, encoded.data(), encoded.size());
    if (code != ARGON2_OK) return fail(std::string("failed to hash password: ") + argon2_error_message(code));
    return std::string(encoded.data());
}

Status check_new_admin_password(std::string_view password) {
    std::size_t characters = 0;
    for_each_code_point(trim(password), [&characters](char32_t, std::string_view) { ++characters; });
    // Seven letters with two blanks on each side are 11 characters typed but count as 7 and are
    // refused; a letter of several UTF-8 bytes counts once.
    if (characters < kMinAdminPasswordLength)
        return fail("the password must be at least " + std::to_string(kMinAdminPasswordLength) +
                    " characters long, not counting blanks at its ends");
    return ok();
}

}  // namespace castellavor
