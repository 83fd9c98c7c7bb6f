#include "util/json_text.hpp"

#include <charconv>
#include <cmath>

namespace castellavor {

std::string json_quote(std::string_view text) {
    return json_compact(nlohmann::json(std::string(text)));
}

std::string format_json_float(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0.0";
    std::string digits(buffer, end);

    const auto exponent_at = digits.find('e');
    std::string mantissa = digits.substr(0, exponent_at);
    std::string exponent = exponent_at == std::string::npos ? "" : digits.substr(exponent_at + 1);

    if (exponent.empty()) {
        if (mantissa.find('.') == std::string::npos) mantissa += ".0";
        return mantissa;
    }
    // to_chars writes "1e+20" / "1.5e-07"; the JSON form is "1e20" / "1.5e-7".
    bool negative = false;
    std::size_t at = 0;
    if (exponent[at] == '+' || exponent[at] == '-') negative = exponent[at++] == '-';
    while (at + 1 < exponent.size() && exponent[at] == '0') ++at;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(at);
}

std::string json_number_or_null(double value) {
    return std::isfinite(value) ? format_json_float(value) : "null";
}

}  // namespace castellavor
