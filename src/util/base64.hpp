#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Accepts the standard and the URL-safe alphabets, white space anywhere, missing padding;
// the first "=" ends the data.
Result<std::string> decode_base64_lenient(std::string_view text);

// Standard alphabet only, length a multiple of four, "=" padding exactly where the data ends
// short and unused bits zero: the one text encode_base64 writes for the bytes. Errors name the
// fault and its offset.
Result<std::string> decode_base64_strict(std::string_view text);

// Standard alphabet with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace castellavor
