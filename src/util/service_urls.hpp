#pragma once

#include <string>
#include <string_view>

namespace castellavor {

enum class OutsideService { Telegram, Release, Radar, CheckHost };

// The service's built-in base URL (scheme, host, optional path prefix; no trailing "/"),
// unless its environment override is set: tests point it at a fake server on loopback.
std::string service_base_url(OutsideService service);

// The base URL followed by the path, which begins with "/".
std::string service_url(OutsideService service, std::string_view path);

}  // namespace castellavor
