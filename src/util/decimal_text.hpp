#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The value with exactly `decimals` digits after the point, rounded to nearest (an exact tie
// to the even digit), as printf writes it.
std::string format_fixed(double value, int decimals);

// The whole text, trimmed, read as a decimal floating-point number; none when it does not read.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace castellavor
