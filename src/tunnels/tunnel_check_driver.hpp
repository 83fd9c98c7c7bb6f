#pragma once

// One run of a tunnel monitor: records the protocol, then creates and probes a kernel
// interface, looks for an ESP tunnel's XFRM state, or hands over to the TUN or SSH transport.
// Every outcome, failures included, is a result of kind "tunnel".

#include "model/persisted_state.hpp"
#include "model/tunnel_check.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"

#include <cstdint>

namespace castellavor {

// The number the details report for a protocol: 47 gre, 4 ipv4_ip_in_ip, 94 ipip, 41
// ipv6_encapsulation, 97 etherip, 98 encap, 115 l2tp, 50 esp, 0 for the others.
int tunnel_protocol_number(TunnelProtocol protocol);

// Whether a listing of `ip xfrm state` holds the check's outer addresses as whole tokens after
// "src " and "dst " (any non-blank listing when neither is set).
bool xfrm_state_matches(std::string_view listing, const TunnelCheck& check);

CheckResult run_tunnel_check(const TunnelCheck& check, Guarded<PersistedState>& state,
                             uint64_t effective_interval_secs, const TunnelHost& host);

}  // namespace castellavor
