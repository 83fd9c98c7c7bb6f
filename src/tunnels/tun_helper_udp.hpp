#pragma once

// The tun-helper's UDP lane (lane_datagrams.hpp). Its socket is made before the TUN device is
// attached, so that a port another account holds ends the helper, with the reason, before any
// interface appears. A datagram that proves nothing is dropped and counted as a refusal; no packet
// reaches the device, and none leaves it, before the far end proved the tunnel key.

#include "probes/probe_network.hpp"
#include "tunnels/tun_helper_lanes.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// The listener's socket, without address reuse: no other account can bind the port beside it.
// Error: "failed to bind tunnel helper listener on <address>: <cause>".
Result<UniqueFd> bind_udp_lane(const ProbeAddress& address);

// The dialer's socket, on its source port when one is given, connected to the listener (so that
// the kernel passes on datagrams from there alone). Errors: "failed to bind the tunnel helper's
// source port <port>: <cause>", "failed to connect tunnel helper lane to <address>: <cause>".
Result<UniqueFd> connect_udp_lane(const ProbeAddress& target, std::optional<uint16_t> source_port);

// Relays for the dialer at `accept_from` that proves the key, lane after lane as it opens them,
// until the device fails. Error: "tunnel helper lane failed: <cause>".
Status run_udp_listen_lane(int tun_fd, int socket, const std::string& accept_from, const std::string& key,
                           ProofFailureLog& failures);

// Opens the lane (again whenever nothing proven came from the listener for a second, as after it
// started anew) and relays, until the device fails. `retry` paces the opening's datagrams.
Status run_udp_connect_lane(int tun_fd, int socket, const std::string& key, std::chrono::milliseconds retry,
                            ProofFailureLog& failures);

}  // namespace castellavor
