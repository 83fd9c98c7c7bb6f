#pragma once

#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// A TCP port between 50000 and 60000 that was free on 127.0.0.1 at the moment of the test.
Result<uint16_t> find_free_local_port();

// The same search over any range, with `random_tries` random picks before the sweep.
Result<uint16_t> find_free_local_port_in(uint16_t first, uint16_t last, int random_tries);

enum class IpFamily { v4, v6 };

// An IPv6 address in its standard text: lower-case hex, the longest run of two or more zero
// words as "::", and an IPv4-mapped address as "::ffff:a.b.c.d".
std::string ipv6_address_text(const std::array<uint8_t, 16>& bytes);

// The family of a text that is one whole IP address: IPv4 in dotted-decimal form or IPv6 in
// its standard form, with nothing around it (no brackets, prefix length, zone or blank).
std::optional<IpFamily> ip_literal_family(std::string_view text);

// The key under which a client address is counted: an IPv4 address as it is, an IPv6 address as
// its /64 network ("2001:db8:1:2::/64"), since one IPv6 client usually holds a whole /64. An
// IPv4-mapped IPv6 address counts as its IPv4 address; any other text comes back unchanged.
std::string client_network_key(std::string_view address);

// Addresses that name no single host a connection could be made with. An IPv4-mapped IPv6
// address counts as its IPv4 address.
enum class NoHostAddress {
    none,               // an ordinary address, or no IP literal at all
    unspecified,        // 0.0.0.0, ::
    loopback,           // 127.0.0.0/8, ::1
    limited_broadcast,  // 255.255.255.255
    multicast,          // 224.0.0.0/4, ff00::/8
};
NoHostAddress no_host_address_kind(std::string_view text);


// Whether a text can name a network interface as the kernel takes it: 1 to 15 bytes, not "." or
// "..", no "/", ":" or white space; one starting with "-" is refused too, since the tools that
// take it as an argument would read it as an option.
bool is_interface_name(std::string_view text);

// A socket address text split at its last colon; an IPv6 host stands in square brackets
// ("[::1]:80") and comes back without them. The port is a plain decimal that fits 16 bits.
// Errors: "invalid socket address", "invalid port value".
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> split_host_port(std::string_view text);

// Every address the resolver gives for a host name (or the literal address itself), in its
// order, each once, IPv6 in its standard text; an internationalised name is asked in its ASCII
// form. The error is the resolver's text.
Result<std::vector<std::string>> resolve_host_addresses(const std::string& host);

}  // namespace castellavor
