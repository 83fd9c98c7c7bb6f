#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Equal length and bytes, in a time that depends only on the length, not on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace castellavor
