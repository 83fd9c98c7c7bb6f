#pragma once

// The tunnel kinds carried by user-space programs (TUN transports, SSH and reverse SSH). The
// check driver calls each of these once; until their transports are built they report that.

#include "model/persisted_state.hpp"
#include "model/tunnel_check.hpp"
#include "runner/probe_run.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"

#include <cstdint>

namespace castellavor {

CheckResult run_tun_transport(const TunnelCheck& check, Guarded<PersistedState>& state,
                              uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host);

CheckResult run_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state, uint64_t effective_interval_secs,
                           ProbeRun& run, const TunnelHost& host);

CheckResult run_reverse_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state,
                                   uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host);

}  // namespace castellavor
