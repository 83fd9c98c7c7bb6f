/*
 * Names what a proxy simulation tested, trying the check's optional settings in a fixed order so
 * that the first complete one wins.
 */
#include "proxy/simulation_endpoint.hpp"

namespace castellavor {

std::optional<std::string> simulation_endpoint_text(const V2raySimulationCheck& check,
                                                    const std::optional<std::string>& fallback) {
    // A host without a port, or the reverse, falls through to the next choice.
    if (check.server_host && check.server_port) return *check.server_host + ":" + std::to_string(*check.server_port);
    if (check.wireguard_interface) return *check.wireguard_interface;
    if (check.inner_probe) return *check.inner_probe;
    if (check.proxy_host && check.proxy_port) return *check.proxy_host + ":" + std::to_string(*check.proxy_port);
    return fallback;
}

}  // namespace castellavor
