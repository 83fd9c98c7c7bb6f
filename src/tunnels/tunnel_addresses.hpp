#pragma once

// Address texts of tunnel monitors: strict parsing, the canonical form both tunnel ends write
// identically, the lower-first order of two addresses and the pairing rule of inner addresses.

#include "model/tunnel_check.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace castellavor {

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
    bool operator==(const IpAddress&) const = default;
};

// A dotted-quad IPv4 address of at most 15 characters, parsed whole.
std::optional<IpAddress> parse_ipv4_address(std::string_view text);

// The whole text as IPv4, else as IPv6 (no brackets, no zone); no trimming.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted decimal, or the compressed lower-case IPv6 form of RFC 5952 with a dotted tail for
// IPv4-mapped addresses.
std::string canonical_ip_text(const IpAddress& address);

// Trimmed, a "/prefix" dropped, parsed and written canonically; none when it does not parse.
std::optional<std::string> normalize_ip_address(std::string_view text);

// Both trimmed and parsed; IPv4 before IPv6, lower address first, equal ones kept in order.
std::optional<std::pair<std::string, std::string>> order_endpoint_pair(std::string_view a, std::string_view b);

// The partner of a far-end inner address, canonical and without prefix: in IPv4 the first and
// second host of an aligned block of four pair with each other; in IPv6 the lowest bit flips.
std::optional<std::string> inner_partner_address(std::string_view far_end);

// The pairing rule with its prefix: the partner followed by "/30" or "/127".
std::optional<std::string> derive_inner_local_address(const std::optional<std::string>& far_end);

// Whether the tunnel's outer addresses are IPv6: outer_remote, then local_outer decide when
// they are addresses; otherwise the check's ip_version.
bool uses_ipv6_outer(const TunnelCheck& check);

}  // namespace castellavor
