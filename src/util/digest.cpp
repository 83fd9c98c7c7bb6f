/*
 * Wraps OpenSSL's SHA-256, HMAC and constant-time comparison for string views; digests travel as
 * raw bytes in a std::string, and the hexadecimal form is made from them.
 */
#include "util/digest.hpp"

#include "util/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace castellavor {

std::string sha256_bytes(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The explicit size matters: a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_bytes(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty views may hold no pointer at all; OpenSSL wants a valid one even for no bytes.
    static const unsigned char kNothing = 0;
    const auto bytes_of = [](std::string_view view) {
        return view.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(view.data());
    };
    // HMAC sets length, 32 for SHA-256; the buffer has room for the longest digest OpenSSL offers.
    HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both views.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace castellavor
