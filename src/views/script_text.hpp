#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// A JavaScript string literal (JSON form, quotes included) that can stand inside an inline
// script: "<" is written as \u003c, so no value can close the script element.
std::string script_string_literal(std::string_view text);

// The attribute (with its leading blank) that makes a form ask `question` before it posts.
std::string confirm_before_submit(std::string_view question);

}  // namespace castellavor
