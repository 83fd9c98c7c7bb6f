#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// Full Unicode upper-case mapping: the simple mapping of every character, and the
// unconditional multi-character mappings (for example "ß" becomes "SS"). Invalid UTF-8
// bytes become U+FFFD first.
std::string to_upper_unicode(std::string_view text);

}  // namespace castellavor
