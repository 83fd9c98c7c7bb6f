#pragma once

// Removing what a tunnel monitor left on the host (ESP states and policies, L2TP tunnel and
// session, GUE port, its interface unless another monitor still uses it) and its counter
// memory, when the monitor is deleted or saved with different tunnel settings.

#include "storage/service_record.hpp"
#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace castellavor {

// The settings whose change requires a teardown (23 members, unset ones null). Compare two
// with ==; it is never stored or shown, since it holds the monitor's secrets.
nlohmann::json tunnel_identity_json(const TunnelCheck& check);

// This node's inner address: the configured one normalised, else the partner of inner_probe.
std::optional<std::string> resolve_local_inner_address(const TunnelCheck& check);

// Removes what the definition created; the interface only when no other stored monitor with
// automatic creation names it. Takes the runtime-state lock only for its last step (forgetting
// the counter sample and writing the state file), so it waits for a running monitor cycle.
Status teardown_tunnel_monitor(ServiceRecord& context, const TunnelCheck& check);

}  // namespace castellavor
