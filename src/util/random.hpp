#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>

namespace castellavor {

// n bytes from /dev/urandom, opened anew on every call.
Result<std::string> random_bytes(std::size_t count);

// 2n lower-case hexadecimal digits of n random bytes.
Result<std::string> random_hex_token(std::size_t byte_count);

std::string hex_lower(std::string_view bytes);

}  // namespace castellavor
