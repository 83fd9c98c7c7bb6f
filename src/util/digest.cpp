#include "util/digest.hpp"

#include "util/random.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace castellavor {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace castellavor
