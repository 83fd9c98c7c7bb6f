#pragma once

#include <string_view>
#include <vector>

namespace castellavor {

// The pieces of a text between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of a text: the pieces between line feeds, each without one carriage return before
// its line feed; a text that ends in a line feed has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The pieces of a text between its separators, empty ones included; a text that ends in a
// separator (a process's NUL-ended arguments) has no empty last piece.
std::vector<std::string_view> split_at(std::string_view text, char separator);

}  // namespace castellavor
