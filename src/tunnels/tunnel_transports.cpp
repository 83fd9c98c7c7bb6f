/*
 * Answers three tunnel kinds with a fixed down result taken from the ProbeRun. The check, the
 * guarded state, the interval and the host stay unused, so these functions take no state lock and
 * change nothing on the host.
 */
#include "tunnels/tunnel_transports.hpp"

namespace castellavor {

CheckResult run_tun_transport(const TunnelCheck&, Guarded<PersistedState>&, uint64_t, ProbeRun& run,
                              const TunnelHost&) {
    return run.down("the TUN tunnel transport is not built into this node yet");
}

CheckResult run_ssh_tunnel(const TunnelCheck&, Guarded<PersistedState>&, uint64_t, ProbeRun& run, const TunnelHost&) {
    return run.down("the SSH tunnel transport is not built into this node yet");
}

CheckResult run_reverse_ssh_tunnel(const TunnelCheck&, Guarded<PersistedState>&, uint64_t, ProbeRun& run,
                                   const TunnelHost&) {
    return run.down("the reverse SSH tunnel transport is not built into this node yet");
}

}  // namespace castellavor
