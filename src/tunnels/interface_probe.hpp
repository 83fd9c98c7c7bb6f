#pragma once

// The probe every interface-based tunnel check ends in: is the interface in the expected state,
// does a ping through it reach the far end, and does traffic move through it.

#include "model/persisted_state.hpp"
#include "model/tunnel_check.hpp"
#include "probes/probe_run.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"

#include <string>

namespace castellavor {

// Puts the tunnel's configuration (never its passwords or WireGuard keys) into the details and
// gives the interface as stored. Error: "interface-based tunnel checks need an interface name".
Result<std::string> record_tunnel_details(const TunnelCheck& check, CheckDetails& details);

// Operstate, optional inner ping (retried when the interface is managed), counters and their
// deltas since the previous probe, and the traffic gate.
CheckResult probe_tunnel_interface(const TunnelCheck& check, const std::string& interface,
                                   Guarded<PersistedState>& state, ProbeRun& run, const TunnelHost& host);

// How many pings the inner probe may take: 1, or for a managed interface the whole seconds of
// max(timeout, 12 s) rounded up, at most 15.
unsigned inner_probe_attempts(const TunnelCheck& check);

}  // namespace castellavor
