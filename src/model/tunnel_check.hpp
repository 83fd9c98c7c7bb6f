/*
 * Declares a plain value type for one tunnel check, the schema that maps it to JSON, and the
 * function that reads it from a buffered payload. Members that apply to some tunnels only are
 * optionals, so an absent value stays distinct from an empty string or a zero.
 */
#pragma once

// The payload record of the tunnel kind: the tunnel's protocol, interface, addresses, the
// protocol-specific ids, ports, keys and credentials, and the thresholds the interface is judged by.

#include "model/check_values.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

struct TunnelCheck {
    std::string id;
    // The check runner raises smaller values to its minimum of 10 seconds: a stored 5 is used as
    // 10.
    uint64_t interval_secs = 60;
    // The initialiser only gives a fresh object a defined value; the schema marks this field
    // required.
    TunnelProtocol protocol = TunnelProtocol::gre;  // required
    std::optional<std::string> interface;
    bool auto_create_interface = true;
    std::optional<std::string> outer_remote;
    std::optional<std::string> local_outer;
    std::optional<std::string> inner_probe;
    std::optional<std::string> source_interface;
    std::optional<std::string> inner_local_cidr;
    std::optional<std::string> tunnel_key;
    std::optional<std::string> tun_transport;
    std::optional<uint16_t> transport_port;
    std::optional<uint16_t> listen_port;
    std::optional<uint32_t> l2tp_tunnel_id;
    std::optional<uint32_t> l2tp_peer_tunnel_id;
    std::optional<uint32_t> l2tp_session_id;
    std::optional<uint32_t> l2tp_peer_session_id;
    std::optional<std::string> l2tp_encapsulation;
    std::optional<std::string> wireguard_private_key;
    std::optional<std::string> wireguard_peer_public_key;
    std::optional<std::string> wireguard_preshared_key;
    std::optional<std::string> wireguard_allowed_ips;
    std::optional<std::string> ssh_username;
    std::optional<std::string> ssh_password;
    std::optional<std::string> ssh_private_key;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    // A plain string rather than an optional, so a fresh record already expects "up".
    std::string expected_operstate = "up";
    bool require_bidirectional_traffic = false;
    uint64_t min_rx_packets_delta = 1;
    uint64_t min_tx_packets_delta = 1;
    // Compares every member, the keys and passwords among them.
    bool operator==(const TunnelCheck&) const = default;
};

const RecordSchema<TunnelCheck>& tunnel_check_schema();

Result<TunnelCheck> deserialize_tunnel_check(const BufferedPayload& payload);

}  // namespace castellavor
