/*
 * Converts between doubles and decimal text, with snprintf one way and from_chars the other.
 */
#include "util/decimal_text.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cstdio>

namespace castellavor {

std::string format_fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so this holds any value with up to 88
    // decimals.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
    // snprintf reported the full length although it cut the text; the extra byte takes its
    // terminator and is dropped below.
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<double> parse_decimal_float(std::string_view text) {
    text = trim(text);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace castellavor
