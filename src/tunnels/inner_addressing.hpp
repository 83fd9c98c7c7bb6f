#pragma once

// The local inner address of a tunnel interface: the operator's "Tunnel Address / CIDR", or the
// partner of the far end's inner address, put on the interface with `ip address replace`.

#include "model/check_result.hpp"
#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The stored inner_local_cidr, trimmed, when it holds anything: a blank one counts as unset.
std::optional<std::string> configured_inner_cidr(const TunnelCheck& check);

// Trimmed; kept when it has a "/"; "/30" after an IPv4 and "/127" after an IPv6 address;
// anything else kept as typed.
std::string normalize_inner_cidr(std::string_view text);

// The local CIDR: the configured one completed, else the pairing rule on inner_probe. Error:
// "managed tunnel creation needs Local Tunnel Address / CIDR or an Inner Probe that lets
// Castellavor derive it automatically".
Result<std::string> resolve_managed_inner_cidr(const TunnelCheck& check);

// The same without its prefix length.
Result<std::string> resolve_managed_inner_address(const TunnelCheck& check);

// l2tp, ssh and reverse_ssh get their local address with an explicit peer.
bool is_point_to_point_protocol(TunnelProtocol protocol);

// Whether a line of `ip -o addr show` carries a usable address: inet, or inet6 that is not
// link-local. Gives the third word's family and the address cut at its "/".
struct AddressLine {
    std::string family;   // "inet" or "inet6"
    std::string address;  // without prefix
};
std::optional<AddressLine> read_address_line(std::string_view line);

// Puts the local inner address (and an IPv6 peer route) on the interface, or accepts one it
// already carries; records managed_inner_* keys in the details.
Status configure_managed_inner_address(const TunnelCheck& check, const std::string& interface, CheckDetails& details);

}  // namespace castellavor
