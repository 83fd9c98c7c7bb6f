#pragma once

// What the monitor at the other end of a tunnel must hold of this end's settings: the shared
// tunnel key (GRE key, ESP interface id, the TUN key of the ICMP transport), and for WireGuard
// this end's public key (the peer's "Peer Public Key") and the preshared key. The edit form never
// shows them (they are secrets, or derived from one), so the operator reads them here to copy them
// to the peer.

#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

struct TunnelPeerValue {
    std::string name;  // "tunnel_key", "wireguard_public_key" or "wireguard_preshared_key"
    std::string value;

    bool operator==(const TunnelPeerValue&) const = default;
};

// Whether the monitor holds any such value (nothing is run to tell).
bool has_tunnel_peer_values(const TunnelCheck& check);

// The values in the order above; the public key is computed by `wg pubkey`, whose failure is the
// error.
Result<std::vector<TunnelPeerValue>> tunnel_peer_values(const TunnelCheck& check);

}  // namespace castellavor
