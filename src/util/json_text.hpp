#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace castellavor {

// The one pair of JSON writers: invalid UTF-8 inside strings is replaced, never thrown on.
std::string json_compact(const nlohmann::json& value);
std::string json_compact(const nlohmann::ordered_json& value);
std::string json_pretty(const nlohmann::json& value);
std::string json_pretty(const nlohmann::ordered_json& value);

// A JSON string literal (with its quotes) for writers that lay out their text by hand.
std::string json_quote(std::string_view text);

// Shortest round-trip digits. Plain notation from 1e-5 up to, not including, 1e16, with ".0"
// after a whole number ("100000.0", "0.0001"); exponent form outside ("1e16", "1.5e-6").
// The caller must not pass a non-finite value (see json_number_or_null).
std::string format_json_float(double value);

// The float's text, or "null" when it is not finite.
std::string json_number_or_null(double value);

}  // namespace castellavor
