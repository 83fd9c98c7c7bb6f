#pragma once

#include <string>

namespace castellavor {

// The value with exactly `decimals` digits after the point, rounded to nearest (an exact tie
// to the even digit), as printf writes it.
std::string format_fixed(double value, int decimals);

}  // namespace castellavor
