#pragma once

// What a saved tunnel monitor gets for the settings the operator left empty: an interface name,
// ports, L2TP ids, the ESP interface key, WireGuard keys. A value the operator entered is never
// replaced. Called by the monitor save handler before it stores the monitor.

#include "model/check_values.hpp"
#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// The given (trimmed, non-blank) name unchanged; else "tun" + 10..3999 for the SSH kinds and a
// protocol tag followed by six hex digits of the id's hash for the others.
std::string default_tunnel_interface_name(const std::optional<std::string>& interface, TunnelProtocol protocol,
                                          const std::string& id);

// base + (hash31 of "id|protocol|local|remote") mod 900, at most 65535.
uint16_t derive_tunnel_port(const TunnelCheck& check, uint16_t base);

// Fills the absent fields the protocol has defaults for. Fails only when `wg` does, with its
// text (a private key filled before a failing genpsk stays filled), or when no random key can be had.
Status fill_tunnel_defaults(TunnelCheck& check);

// A TUN tunnel's peer is known by the key alone (over ICMP, anybody who can derive the lane
// values joins it), so a "tun" monitor without one (absent or blank) gets a random one; nothing
// else is touched. Whether a key was generated. Fails only when no random key can be had.
Result<bool> ensure_tun_tunnel_key(TunnelCheck& check);

// Whether the check holds a key that is not blank.
bool has_tunnel_key(const TunnelCheck& check);

}  // namespace castellavor
