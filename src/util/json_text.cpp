#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace castellavor {
namespace {

template <class Json>
std::string dump_replacing(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Printable ASCII other than the quote and the backslash stands in a JSON string as it is.
bool needs_no_escape(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

std::string json_compact(const nlohmann::json& value) { return dump_replacing(value, -1); }
std::string json_compact(const nlohmann::ordered_json& value) { return dump_replacing(value, -1); }
std::string json_pretty(const nlohmann::json& value) { return dump_replacing(value, 2); }
std::string json_pretty(const nlohmann::ordered_json& value) { return dump_replacing(value, 2); }

std::string json_quote(std::string_view text) {
    // Most texts (ids, addresses, messages) are plain: quoted without building a JSON value, which
    // the monitor cycle would otherwise do thousands of times per snapshot.
    if (needs_no_escape(text)) {
        std::string quoted;
        quoted.reserve(text.size() + 2);
        quoted += '"';
        quoted += text;
        quoted += '"';
        return quoted;
    }
    return json_compact(nlohmann::json(std::string(text)));
}

std::string format_json_float(double value) {
    if (!std::isfinite(value)) return "0.0";  // no JSON text exists for it
    // Shortest round-trip digits in either notation; the magnitude alone picks which.
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc()) return "0.0";
    std::string digits(buffer, end);
    if (plain) {
        if (digits.find('.') == std::string::npos) digits += ".0";
        return digits;
    }
    // to_chars writes "1e+20" / "1.5e-07"; the JSON form is "1e20" / "1.5e-7".
    const auto exponent_at = digits.find('e');
    const std::string mantissa = digits.substr(0, exponent_at);
    const std::string exponent = digits.substr(exponent_at + 1);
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
