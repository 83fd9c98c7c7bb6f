#pragma once

// The v2ray monitor kind: does traffic really pass through the proxy (or the WireGuard peer, or
// at least reach the remote listener)? Three ways, chosen by the proxy type and local entry.

#include "model/check_result.hpp"
#include "model/proxy_check.hpp"
#include "proxy/embedded_client.hpp"

#include <string>

namespace castellavor {

// The fixed places the check reads or runs from; tests point them elsewhere.
struct ProxySimulationPlaces {
    std::string net_class_dir;  // /sys/class/net
    EmbeddedClientPlaces embedded;
};

ProxySimulationPlaces default_proxy_simulation_places();

// Runs one check; every problem is a down result naming it. Never fails.
CheckResult run_proxy_simulation_check(const V2raySimulationCheck& check);
CheckResult run_proxy_simulation_check(const V2raySimulationCheck& check, const ProxySimulationPlaces& places);

}  // namespace castellavor
