/*
 * Reads unsigned decimals of whichever width the caller picks, digit by digit, refusing a value
 * before it can wrap. One reader answers only yes or no, the other names the first problem met.
 */
#pragma once

#include <limits>

namespace castellavor {

template <class Unsigned>
bool parse_unsigned_decimal(std::string_view text, Unsigned& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    Unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const Unsigned digit = static_cast<Unsigned>(c - '0');
        // Tests before multiplying. For an 8-bit type at 25, digit 5 gives (255 - 5) / 10 = 25 and
        // passes, while digit 6 gives 24 and is refused.
        if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) return false;
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    // Reached only on success, so a failed read leaves the caller's value untouched.
    out = value;
    return true;
}

template <class Unsigned>
Result<Unsigned> parse_unsigned_text(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    // A lone "+" is reported as a bad digit, not as an empty string.
    if (text.empty()) return fail("invalid digit found in string");
    Unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const Unsigned digit = static_cast<Unsigned>(c - '0');
        if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) return fail("number too large to fit in target type");
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    return value;
}

}  // namespace castellavor
