#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The raw 32-byte SHA-256 digest.
std::string sha256_bytes(std::string_view bytes);

// The raw 32-byte HMAC-SHA256 of the data under the key (keys longer than a block are hashed
// first, as HMAC does).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equal length and bytes, in a time that depends only on the length, not on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace castellavor
