/*
 * Tells which secrets of a tunnel check the other end needs and gathers them.
 * has_tunnel_peer_values answers from the stored fields alone, while tunnel_peer_values also runs
 * wg to turn the private key into a public one. Both apply the same protocol and blank tests, so a
 * change to one belongs in the other.
 */
#include "tunnels/tunnel_peer_values.hpp"

#include "tunnels/ip_programs.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

bool is_set(const std::optional<std::string>& value) { return value && !is_blank(*value); }

// The protocols whose tunnel key both ends must hold alike.
bool shares_tunnel_key(TunnelProtocol protocol) {
    return protocol == TunnelProtocol::gre || protocol == TunnelProtocol::esp || protocol == TunnelProtocol::tun;
}

}  // namespace

bool has_tunnel_peer_values(const TunnelCheck& check) {
    if (shares_tunnel_key(check.protocol)) return is_set(check.tunnel_key);
    if (check.protocol == TunnelProtocol::wireguard)
        return is_set(check.wireguard_private_key) || is_set(check.wireguard_preshared_key);
    return false;
}

Result<std::vector<TunnelPeerValue>> tunnel_peer_values(const TunnelCheck& check) {
    std::vector<TunnelPeerValue> values;
    if (shares_tunnel_key(check.protocol) && is_set(check.tunnel_key))
        values.push_back({"tunnel_key", *check.tunnel_key});
    if (check.protocol != TunnelProtocol::wireguard) return values;
    if (is_set(check.wireguard_private_key)) {
        // The private key goes to wg as text ending in a newline, and only the public key derived
        // from it enters the list.
        auto public_key = run_wg_command("pubkey", std::string(trim(*check.wireguard_private_key)) + "\n");
        if (!public_key) return fail(public_key.error());
        values.push_back({"wireguard_public_key", *public_key});
    }
    if (is_set(check.wireguard_preshared_key)) values.push_back({"wireguard_preshared_key", *check.wireguard_preshared_key});
    return values;
}

}  // namespace castellavor
