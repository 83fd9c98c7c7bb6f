/*
 * Fills the empty fields of a tunnel check, one branch per protocol chosen in
 * fill_tunnel_defaults. Each branch tests a field before writing it, so running it again changes
 * nothing already filled. Ports, L2TP ids and interface names are hashes of the check's own
 * settings, while WireGuard and TUN keys are random and differ each time they are made. Steps that
 * run wg or need random bytes can fail, and fields filled before the failure stay filled.
 */
#include "tunnels/tunnel_defaults.hpp"

#include "tunnels/esp_tunnel.hpp"
#include "tunnels/inner_addressing.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// With the 0 to 899 that derive_tunnel_port adds, transport ports fall in 55000 to 55899 and
// listen ports in 56000 to 56899, so the two ranges never meet.
constexpr uint16_t kTunTransportBase = 55000;
constexpr uint16_t kTunListenBase = 56000;
constexpr uint16_t kWireGuardPort = 51820;
constexpr uint16_t kL2tpPort = 1701;
constexpr uint16_t kSshPort = 22;
// Random bytes of a TUN monitor's default key.
constexpr std::size_t kTunKeyBytes = 16;

std::string_view interface_tag(TunnelProtocol protocol) {
    switch (protocol) {
        case TunnelProtocol::gre: return "gre";
        case TunnelProtocol::ipv4_ip_in_ip:
        case TunnelProtocol::ipip: return "ipip";
        case TunnelProtocol::ipv6_encapsulation: return "sit";
        case TunnelProtocol::etherip: return "ethr";
        case TunnelProtocol::encap: return "encp";
        case TunnelProtocol::l2tp: return "l2tp";
        case TunnelProtocol::esp: return "xfrm";
        case TunnelProtocol::wireguard: return "wg";
        case TunnelProtocol::tun:
        case TunnelProtocol::ssh:
        case TunnelProtocol::reverse_ssh: break;
    }
    return "tun";
}

// The caller computes the value even when the field is set, so costly defaults such as a run of wg
// stay behind their own if. T must match on both sides, hence the explicit std::string around
// literals.
template <class T>
void fill(std::optional<T>& field, T value) {
    if (!field) field = std::move(value);
}

Status fill_tun_defaults(TunnelCheck& check) {
    fill(check.tun_transport, std::string("udp"));
    fill(check.transport_port, derive_tunnel_port(check, kTunTransportBase));
    fill(check.listen_port, derive_tunnel_port(check, kTunListenBase));
    if (auto key = ensure_tun_tunnel_key(check); !key) return fail(key.error());
    return ok();
}

void fill_esp_defaults(TunnelCheck& check) {
    if (check.tunnel_key) return;
    // Having no default is no error: the key then stays absent and fill_tunnel_defaults still
    // reports success.
    if (auto key = default_esp_tunnel_key(check)) check.tunnel_key = *key;
}

Status fill_wireguard_defaults(TunnelCheck& check) {
    fill(check.transport_port, kWireGuardPort);
    // Reads the port filled just above, so this order keeps the dereference valid; a transport
    // port of 51900 gives a listen port of 51900 as well.
    fill(check.listen_port, *check.transport_port);
    if (!check.wireguard_private_key) {
        auto key = run_wg_command("genkey");
        if (!key) return fail(key.error());
        check.wireguard_private_key = *key;
    }
    if (!check.wireguard_preshared_key) {
        auto key = run_wg_command("genpsk");
        if (!key) return fail(key.error());
        check.wireguard_preshared_key = *key;
    }
    if (check.wireguard_allowed_ips || !check.inner_probe || is_blank(*check.inner_probe)) return ok();
    const std::string probe(trim(*check.inner_probe));
    // A colon marks IPv6 and gets a single-host /128; digits and dots alone count as IPv4 and get
    // /32. Anything else, such as a host name, leaves the allowed addresses empty.
    if (probe.find(':') != std::string::npos) check.wireguard_allowed_ips = probe + "/128";
    else if (std::all_of(probe.begin(), probe.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        check.wireguard_allowed_ips = probe + "/32";
    return ok();
}

void fill_l2tp_defaults(TunnelCheck& check) {
    const std::string port = std::to_string(check.transport_port.value_or(kL2tpPort));
    const std::string local = check.local_outer.value_or("local");
    const std::string remote = check.outer_remote.value_or("remote");
    const auto id = [&](std::string_view kind, const std::string& first, const std::string& second) {
        return hash31(std::string(kind) + "|l2tp|" + port + "|" + first + "|" + second);
    };
    fill(check.l2tp_tunnel_id, id("l2tp-tunnel", local, remote));
    // The peer's ids hash the same text with the addresses swapped. What end A computes as its own
    // id, end B computes as its peer id, so they agree without an exchange, provided both ends use
    // the same port and have both outer addresses set.
    fill(check.l2tp_peer_tunnel_id, id("l2tp-tunnel", remote, local));
    fill(check.l2tp_session_id, id("l2tp-session", local, remote));
    fill(check.l2tp_peer_session_id, id("l2tp-session", remote, local));
    fill(check.transport_port, kL2tpPort);
    fill(check.l2tp_encapsulation, std::string("udp"));
}

}  // namespace

bool has_tunnel_key(const TunnelCheck& check) { return check.tunnel_key && !is_blank(*check.tunnel_key); }

// The key of a "tun" monitor is the secret its TCP and ICMP lanes prove: random, so that nothing
// the node shows (the monitor's id is public) is a way to it.
Result<bool> ensure_tun_tunnel_key(TunnelCheck& check) {
    if (check.protocol != TunnelProtocol::tun || has_tunnel_key(check)) return false;
    auto random = random_hex_token(kTunKeyBytes);
    if (!random) return fail(random.error());
    check.tunnel_key = std::string(kTunnelSecretPrefix) + *random;
    return true;
}

std::string default_tunnel_interface_name(const std::optional<std::string>& interface, TunnelProtocol protocol,
                                          const std::string& id) {
    if (interface) return *interface;
    if (protocol == TunnelProtocol::ssh || protocol == TunnelProtocol::reverse_ssh) {
        // The remainder is 0 to 3999, and 0 to 9 are raised to 10: a hash of 8005 leaves 5 and
        // gives tun10, 8123 gives tun123.
        const uint32_t number = std::max<uint32_t>(hash31(id) % 4000, 10);
        return "tun" + std::to_string(number);
    }
    // At most four tag characters and six digits make ten, within the 15 bytes an interface name
    // may have.
    return std::string(interface_tag(protocol)) + hex_u32_padded(fnv1a_32(id) & 0xFFFFFFu, 6);
}

uint16_t derive_tunnel_port(const TunnelCheck& check, uint16_t base) {
    const std::string key = check.id + "|" + std::string(enum_json_text(check.protocol)) + "|" +
                            check.local_outer.value_or("local") + "|" + check.outer_remote.value_or("remote");
    // The sum is made in 32 bits so that it cannot wrap before the cap: base 65000 plus 899 is
    // 65899 and becomes 65535.
    const uint32_t port = static_cast<uint32_t>(base) + hash31(key) % 900;
    return static_cast<uint16_t>(std::min<uint32_t>(port, 65535));
}

Status fill_tunnel_defaults(TunnelCheck& check) {
    switch (check.protocol) {
        case TunnelProtocol::tun: return fill_tun_defaults(check);
        case TunnelProtocol::esp: fill_esp_defaults(check); return ok();
        case TunnelProtocol::ssh:
        case TunnelProtocol::reverse_ssh:
            fill(check.transport_port, kSshPort);
            fill(check.ssh_username, std::string("root"));
            return ok();
        case TunnelProtocol::wireguard: return fill_wireguard_defaults(check);
        case TunnelProtocol::l2tp: fill_l2tp_defaults(check); return ok();
        case TunnelProtocol::gre:
        case TunnelProtocol::ipv4_ip_in_ip:
        case TunnelProtocol::ipip:
        case TunnelProtocol::ipv6_encapsulation:
        case TunnelProtocol::etherip:
        case TunnelProtocol::encap: return ok();
    }
    return ok();
}

}  // namespace castellavor
