#pragma once

#include "model/ui_language.hpp"
#include "network_controls/host_addresses.hpp"

#include <string>
#include <vector>

namespace castellavor {

// One interface option: value the interface, text "IFACE - IPv4 / public" (the address is not
// shown). IPv6 only for a family of "inet6" in any letter case.
std::string render_address_options(const HostAddressEntry& entry, UiLanguage language);

// One option per interface in ascending byte order, each labelled by one of its addresses: a
// public address replaces a private one, and an "inet" address replaces an "inet6" one, tested
// in that order against every later entry. Empty without entries.
std::string build_builder_options(const std::vector<HostAddressEntry>& entries, UiLanguage language);

// One option per address for picking the outer local address: value the address, its interface
// in data-interface, text "ADDRESS - IFACE - IPv4 / public".
std::string build_outer_address_options(const std::vector<HostAddressEntry>& entries, UiLanguage language);

}  // namespace castellavor
