#pragma once

// The host paths the tunnel checks use. Only the service's start passes the real ones
// (`system_tunnel_host`); tests point them at directories of their own.

#include "tunnels/ptunnel_account.hpp"
#include "util/removal_board.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

struct TunnelHost {
    std::string sys_class_net;         // the kernel's network interface directory
    std::string wireguard_config_dir;  // where a WireGuard configuration is written for `wg setconf`
    std::string esp_key_label_path;    // the operator's ESP key label file
    std::string log_dir;               // private directory for the logs of background tunnel programs
    std::string ssh_known_hosts_path = {};  // the SSH tunnels' own known-hosts file, kept between runs
    // The node's own program file, started as the tun-helper; unset: the running program.
    std::optional<std::string> program_file = {};
    // Replaces the hold a user-space tunnel keeps after its probe (tests keep it short).
    std::optional<uint64_t> hold_override_ms = {};
    // Replaces how long an SSH tunnel's peer may take to set up its end (tests keep it short).
    std::optional<uint64_t> peer_setup_limit_ms = {};
    // Private directory of the SSH tunnels' key files, a subdirectory per run; whatever is in it
    // when the service starts was left by a run that never ended.
    std::string ssh_key_dir = {};
    // The node's data directory: the interfaces the node creates carry an alias naming it, and
    // the node deletes no other interface.
    std::string data_dir = {};
    // Monitors whose tunnels are being taken down: a hold of theirs ends at once.
    const RemovalBoard* removals = nullptr;
    // The account ptunnel-ng runs as (ptunnel_account.hpp); the service's is the node's own.
    std::string ptunnel_account = std::string(kSharedPtunnelAccount);
};

// How long a user-space tunnel stays up after its probe: the override, else the hold the
// check's interval gives.
uint64_t tunnel_hold_ms(const TunnelHost& host, uint64_t effective_interval_secs);

// Keeps a user-space tunnel up for `hold_ms` after its probe, or less when its monitor is
// deleted, renamed or changed meanwhile: its teardown should not wait for the hold.
void hold_tunnel(const TunnelHost& host, const std::string& check_id, uint64_t hold_ms);

// The file in the data directory that holds the ESP key label.
inline constexpr const char* kEspKeyLabelFileName = "esp_key_label";

// The data directory's subdirectory for the SSH tunnels' key files.
inline constexpr const char* kSshKeyDirName = "ssh-keys";

// /sys/class/net, /etc/wireguard, and the data directory's key label file, "tunnel-logs",
// "ssh_known_hosts" and "ssh-keys"; ptunnel-ng as the node's own account, or the one that
// CASTELLAVOR_PTUNNEL_ACCOUNT names (tests).
TunnelHost system_tunnel_host(const std::string& data_dir);

}  // namespace castellavor
