#pragma once

#include <string_view>
#include <vector>

namespace castellavor {

// The pieces of a text between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace castellavor
