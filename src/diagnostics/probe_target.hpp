#pragma once

// What the Check-Host nodes are asked to ping: this server's public host, taken from the
// panel's base URLs or, failing that, from the host's own public addresses.

#include "storage/settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The host's first address marked public; nothing when it has none. Asked only when neither
// base URL names a usable host.
using PublicAddressSource = std::function<std::optional<std::string>()>;

// False for blank texts, "localhost", and whole IPv4 or IPv6 addresses that other countries
// cannot reach (unspecified, loopback, private, link-local, multicast); true for everything
// else, host names included.
bool is_public_probe_target(std::string_view text);

// The bare host of a base URL: no scheme, path, user part, brackets, port, or surrounding
// "/" and "."; empty when nothing is left.
std::string probe_host_of_url(std::string_view url);

// The public base URL's host, else the admin base URL's, when accepted (a host name or an IP
// address by the monitors' host rule, and a public one); else the first public address as it
// stands; else nothing.
std::optional<std::string> choose_probe_target(const AppSettings& settings, const PublicAddressSource& public_address);

}  // namespace castellavor
