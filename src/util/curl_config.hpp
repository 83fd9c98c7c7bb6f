#pragma once

#include <string>
#include <string_view>

namespace castellavor {

// A value of a curl configuration text (read with "--config -") in double quotes: backslash,
// double quote, tab, line feed, carriage return and vertical tab escaped, so that curl reads
// back exactly the text. Values that must stay out of the argument list travel this way.
std::string quote_curl_config_value(std::string_view text);

// One configuration line: the keyword, "=", the quoted value and a line feed.
std::string curl_config_line(std::string_view keyword, std::string_view value);

}  // namespace castellavor
