#pragma once

// Reading iperf3's JSON: a member by name, and the two kinds of value its figures come in.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace castellavor {

// The member of an object; null when the value is no object or has no such member.
const nlohmann::json* iperf_member(const nlohmann::json* object, const char* name);

// A non-negative integer (a fraction such as 5.0 is none).
std::optional<uint64_t> iperf_count(const nlohmann::json* value);

// Any JSON number.
std::optional<double> iperf_number(const nlohmann::json* value);

}  // namespace castellavor
