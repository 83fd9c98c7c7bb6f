/*
 * Builds the host paths from the data directory, and works out and waits through the time a tunnel
 * is held after its probe.
 */
#include "tunnels/tunnel_host.hpp"

#include "tunnels/tunnel_hash.hpp"
#include "util/files.hpp"

#include <cstdlib>
#include <thread>

namespace castellavor {

TunnelHost system_tunnel_host(const std::string& data_dir) {
    // The braces fill the first five members of TunnelHost in declaration order, so reordering
    // those strings in the struct would silently swap paths.
    TunnelHost host{"/sys/class/net", "/etc/wireguard", join_path(data_dir, kEspKeyLabelFileName),
                    join_path(data_dir, "tunnel-logs"), join_path(data_dir, "ssh_known_hosts")};
    host.ssh_key_dir = join_path(data_dir, kSshKeyDirName);
    host.data_dir = data_dir;
    // Tests name an account that exists: making one rewrites the machine's account files.
    const char* account = std::getenv("CASTELLAVOR_PTUNNEL_ACCOUNT");
    // An empty variable counts as unset.
    host.ptunnel_account = account && *account ? account : std::string(kNodePtunnelAccount);
    return host;
}

uint64_t tunnel_hold_ms(const TunnelHost& host, uint64_t effective_interval_secs) {
    return host.hold_override_ms.value_or(hold_time_ms(effective_interval_secs));
}

void hold_tunnel(const TunnelHost& host, const std::string& check_id, uint64_t hold_ms) {
    const std::chrono::milliseconds hold(hold_ms);
    // Only the wait on the removal board can end early; without a board the full time is slept.
    if (host.removals) (void)host.removals->wait_unless_removed(check_id, hold);
    else std::this_thread::sleep_for(hold);
}

}  // namespace castellavor
