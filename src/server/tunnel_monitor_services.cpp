#include "server/tunnel_monitor_services.hpp"

#include "model/check_definition.hpp"

#include <array>
#include <cstdio>

namespace castellavor {
namespace {

// Until the tunnel manager provides its calls, the check model's view of a tunnel stands in:
// the serving process builds nothing on the host for a tunnel monitor yet, so there is nothing
// to fill from the host and nothing to take down.

uint32_t fnv1a_32(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string_view interface_tag(TunnelProtocol protocol) {
    static constexpr std::array<std::string_view, 12> tags{"gre",  "ipip", "ipip", "sit", "ethr", "encp",
                                                            "l2tp", "xfrm", "wg",   "tun", "tun",  "tun"};
    return tags[static_cast<std::size_t>(protocol)];
}

std::string stand_in_interface_name(const std::optional<std::string>& interface, TunnelProtocol protocol,
                                    const std::string& id) {
    if (interface) return *interface;
    const uint32_t hash = fnv1a_32(id);
    if (protocol == TunnelProtocol::ssh || protocol == TunnelProtocol::reverse_ssh) {
        const uint32_t number = (hash & 0x7fffffffu) % 4000;
        return "tun" + std::to_string(number < 11 ? 10 : number);
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06x", hash & 0xffffffu);
    return std::string(interface_tag(protocol)) + digits;
}

// Everything but the probe's own timing and thresholds.
nlohmann::json stand_in_identity(const TunnelCheck& check) {
    TunnelCheck identity = check;
    identity.interval_secs = 0;
    identity.timeout_ms = 0;
    identity.expected_operstate.clear();
    identity.require_bidirectional_traffic = false;
    identity.min_rx_packets_delta = 0;
    identity.min_tx_packets_delta = 0;
    return nlohmann::json::parse(serialize_check_definition(CheckDefinition{identity}), nullptr, false);
}

}  // namespace

const TunnelMonitorServices& tunnel_monitor_services() {
    static const TunnelMonitorServices services{
        stand_in_interface_name,
        [](TunnelCheck&) { return ok(); },
        stand_in_identity,
        [](AppContext&, const TunnelCheck&) { return ok(); },
    };
    return services;
}

}  // namespace castellavor
