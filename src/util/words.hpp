#pragma once

#include <string_view>
#include <vector>

namespace castellavor {

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// The first code point of a UTF-8 text (its bytes), empty for an empty text.
std::string_view first_code_point(std::string_view text);

}  // namespace castellavor
