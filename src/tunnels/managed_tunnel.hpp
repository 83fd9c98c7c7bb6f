#pragma once

// Makes sure the kernel interface a tunnel monitor names exists, is up and carries the monitor's
// configuration: created with `ip` when missing and asked for, left in place when present, then
// its WireGuard peer or GUE port, inner address and ESP objects applied again on every run.

#include "model/check_result.hpp"
#include "model/tunnel_check.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// What a monitor that names none creates, and its teardown therefore removes: the UDP port of a
// GUE tunnel, and the L2TP tunnel and session ids.
inline constexpr uint16_t kDefaultGuePort = 5555;
inline constexpr uint32_t kDefaultL2tpId = 1;

// The creation commands of one protocol (each an `ip` argument list) and the mode name.
struct CreationPlan {
    std::string mode;
    std::vector<ArgList> commands;
};

// The plan for a missing interface, or the protocol's refusal text. `uplink` and `if_id` are
// used by esp only.
Result<CreationPlan> managed_tunnel_creation_plan(const TunnelCheck& check, const std::string& uplink = {},
                                                  uint32_t if_id = 0);

// The WireGuard configuration text handed to `wg setconf` (the four required fields present).
std::string wireguard_config_text(const TunnelCheck& check);

// Where a WireGuard configuration may be written, in the order tried: the host's WireGuard
// directory, the working directory (/tmp when it cannot be told), /tmp.
std::vector<std::string> wireguard_config_dirs(const TunnelHost& host);

// The first readable number after a word "if_id" in `ip -d link show` output.
std::optional<uint32_t> parse_link_if_id(std::string_view output);

Status create_managed_tunnel(const TunnelCheck& check, CheckDetails& details, const TunnelHost& host);

}  // namespace castellavor
