/*
 * Fills the record with the tunnel manager's own functions on the first call; later calls return a
 * reference to that same object.
 */
#include "handlers/tunnel_monitor_services.hpp"

#include "tunnels/tunnel_defaults.hpp"
#include "tunnels/tunnel_teardown.hpp"

namespace castellavor {

const TunnelMonitorServices& tunnel_monitor_services() {
    static const TunnelMonitorServices services{
        default_tunnel_interface_name,
        fill_tunnel_defaults,
        tunnel_identity_json,
        teardown_tunnel_monitor,
    };
    return services;
}

}  // namespace castellavor
