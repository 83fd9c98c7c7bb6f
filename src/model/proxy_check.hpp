#pragma once

// The payload record of the proxy simulation kind ("v2ray"): the protocol under test, the local
// entry the test request goes through, the remote listener, the imported profile, the test
// request and its expected answer, and the WireGuard interface, peer and inner probe.

#include "model/check_values.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

struct V2raySimulationCheck {
    std::string id;
    uint64_t interval_secs = 60;
    ProxyType proxy_type = ProxyType::socks5;  // required
    LocalEntryType local_entry_type = LocalEntryType::direct;
    std::optional<std::string> profile_import;
    std::optional<std::string> proxy_host;
    std::optional<uint16_t> proxy_port;
    std::optional<std::string> test_url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<uint16_t> expected_status;  // empty: every status from 200 to 399
    std::optional<std::string> body_contains;
    std::optional<std::string> server_host;
    std::optional<uint16_t> server_port;
    std::optional<std::string> server_name;
    std::optional<std::string> transport;
    std::optional<std::string> wireguard_interface;
    std::optional<std::string> wireguard_peer;
    std::optional<std::string> inner_probe;
    std::optional<std::string> source_interface;
    std::optional<uint64_t> max_handshake_age_secs;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const V2raySimulationCheck&) const = default;
};

const RecordSchema<V2raySimulationCheck>& v2ray_simulation_check_schema();

Result<V2raySimulationCheck> deserialize_v2ray_simulation_check(const BufferedPayload& payload);

}  // namespace castellavor
