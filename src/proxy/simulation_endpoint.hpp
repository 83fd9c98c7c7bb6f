#pragma once

// The built-in test URL of proxy simulations and the endpoint text their results carry.

#include "model/proxy_check.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// A public HTTPS page that answers 204 with an empty body.
inline constexpr std::string_view default_proxy_test_url = "https://cp.cloudflare.com/generate_204";

// The remote listener (host:port), else the WireGuard interface, else the inner probe target,
// else the proxy entry (host:port), else the fallback. Texts as stored, ports in decimal.
std::optional<std::string> simulation_endpoint_text(const V2raySimulationCheck& check,
                                                    const std::optional<std::string>& fallback = std::nullopt);

}  // namespace castellavor
