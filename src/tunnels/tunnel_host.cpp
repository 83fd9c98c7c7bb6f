#include "tunnels/tunnel_host.hpp"

#include "util/files.hpp"

namespace castellavor {

TunnelHost system_tunnel_host(const std::string& data_dir) {
    return TunnelHost{"/sys/class/net", "/etc/wireguard", join_path(data_dir, kEspKeyLabelFileName),
                      join_path(data_dir, "tunnel-logs")};
}

}  // namespace castellavor
