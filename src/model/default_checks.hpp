#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Hosts the example monitors point at.
inline constexpr std::string_view kExampleWebHost = "www.google.com";       // answers HTTPS and /generate_204
inline constexpr std::string_view kExampleRecordName = "example.com";      // has an IPv4 address record
inline constexpr std::string_view kExampleProxyServerHost = "edge.example.com";  // stands for the operator's server

// Writes the three example monitors (HTTPS, DNS, a disabled proxy simulation) in order.
// Only `init` calls it, and only on an empty checks table.
Status seed_default_checks(const std::string& database_path);

}  // namespace castellavor
