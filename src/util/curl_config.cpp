/*
 * Builds curl configuration lines in which a value cannot end its own quotes or its line.
 */
#include "util/curl_config.hpp"

namespace castellavor {

std::string quote_curl_config_value(std::string_view text) {
    std::string quoted = "\"";
    // For example a"b becomes "a\"b"; bytes outside the six cases, such as those of UTF-8 letters,
    // pass through unchanged.
    for (char c : text) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\t': quoted += "\\t"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\v': quoted += "\\v"; break;
            default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string curl_config_line(std::string_view keyword, std::string_view value) {
    return std::string(keyword) + "=" + quote_curl_config_value(value) + "\n";
}

}  // namespace castellavor
