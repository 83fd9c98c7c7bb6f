#pragma once

// The host paths the tunnel checks use. Only the service's start passes the real ones
// (`system_tunnel_host`); tests point them at directories of their own.

#include <string>

namespace castellavor {

struct TunnelHost {
    std::string sys_class_net;         // the kernel's network interface directory
    std::string wireguard_config_dir;  // where a WireGuard configuration is written for `wg setconf`
    std::string esp_key_label_path;    // the operator's ESP key label file
    std::string log_dir;               // private directory for the logs of background tunnel programs
};

// The file in the data directory that holds the ESP key label.
inline constexpr const char* kEspKeyLabelFileName = "esp_key_label";

// /sys/class/net, /etc/wireguard, and the data directory's key label file and "tunnel-logs".
TunnelHost system_tunnel_host(const std::string& data_dir);

}  // namespace castellavor
