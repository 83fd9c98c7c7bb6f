#pragma once

// AES-256-GCM sealing and opening with a detached 16-byte tag, through OpenSSL.

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmTagBytes = 16;

struct GcmSealed {
    std::string ciphertext;  // as long as the plaintext
    std::string tag;         // 16 bytes
};

// The key must be 32 bytes and the IV not empty.
Result<GcmSealed> aes256_gcm_seal(std::string_view key, std::string_view iv, std::string_view plaintext,
                                  std::string_view aad = {});

// Fails when the key or IV is unusable or the tag does not verify; nothing is returned then.
Result<std::string> aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                    std::string_view tag, std::string_view aad = {});

}  // namespace castellavor
