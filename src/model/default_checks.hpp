#pragma once

#include <array>
#include <string>
#include <string_view>

namespace castellavor {

// Hosts the example monitors point at.
inline constexpr std::string_view kExampleWebHost = "www.google.com";       // answers HTTPS and /generate_204
inline constexpr std::string_view kExampleRecordName = "example.com";      // has an IPv4 address record
inline constexpr std::string_view kExampleProxyServerHost = "edge.example.com";  // stands for the operator's server

// One example monitor: its label, flags and definition text.
struct DefaultCheck {
    std::string label;
    bool enabled;
    bool public_visible;
    std::string definition;
};

// The three example monitors (HTTPS, DNS, a disabled proxy simulation), in order.
std::array<DefaultCheck, 3> default_checks();

}  // namespace castellavor
