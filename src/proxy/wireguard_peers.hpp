#pragma once

// Which peer of a monitor's local WireGuard interface the check judges, with its latest
// handshake and endpoint as the `wg` tool reports them.

#include "model/proxy_check.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

struct WireGuardPeerStatus {
    std::optional<uint64_t> latest_handshake_unix;  // absent for 0 (no handshake yet)
    std::string peer;                               // the public key as wg prints it
    std::optional<std::string> endpoint;            // as wg prints it, "(none)" included
    bool operator==(const WireGuardPeerStatus&) const = default;
};

// Runs `wg show I latest-handshakes` and `wg show I endpoints` and selects the peer.
Result<WireGuardPeerStatus> inspect_wireguard_peer(const V2raySimulationCheck& check);

// Peer to value, from the two listings ("peer<blanks>value" lines; malformed values are 0 or
// skipped); later lines replace earlier ones.
std::map<std::string, uint64_t> read_handshake_listing(std::string_view output);
std::map<std::string, std::string> read_endpoint_listing(std::string_view output);

// The selection rule on the two maps, with the check's peer filter when it has one.
Result<WireGuardPeerStatus> select_wireguard_peer(const std::map<std::string, uint64_t>& handshakes,
                                                  const std::map<std::string, std::string>& endpoints,
                                                  const std::optional<std::string>& filter);

}  // namespace castellavor
