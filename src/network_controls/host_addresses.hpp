#pragma once

#include "util/process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One address the host owns.
struct HostAddressEntry {
    std::string interface;  // as `ip` prints it; "auto" for addresses from `hostname -I`
    std::string address;    // without prefix length
    std::string family;     // "inet" or "inet6"
    bool is_public = false;

    bool operator==(const HostAddressEntry&) const = default;
};

// The programs asked, each as its program name followed by any leading arguments; tests run
// `ip` inside a namespace and put a stand-in in place of `hostname`.
struct HostAddressTools {
    ArgList ip_command{"ip"};
    ArgList hostname_command{"hostname"};
};

// The host's global addresses of interfaces that are up (`ip -o addr show up scope global`),
// else those `hostname -I` prints; one entry per interface and address, public ones first, then
// by interface, family and address. Never fails: nothing usable gives an empty list.
std::vector<HostAddressEntry> list_public_host_addresses(const HostAddressTools& tools = {});

// The address of the first entry of that list marked public; nothing when none is.
std::optional<std::string> first_public_host_address(const HostAddressTools& tools = {});

// Every address the host holds, on any interface, up or down, of any scope (host and link scope
// included), as `ip -o addr show` lists them, without prefix lengths; empty when `ip` fails.
std::vector<std::string> list_all_host_addresses(const HostAddressTools& tools = {});

// The broadcast addresses of the networks this host is in, as the kernel's local routing table
// lists them (`ip -o -4 route show table local type broadcast`); empty when `ip` fails.
std::vector<std::string> list_broadcast_addresses(const ProcessRunner& runner = real_process_runner());

// Whether the kernel keeps what is sent to the address (one IP literal) on this host, as
// `ip route get` finds it: a local, broadcast or anycast route, so an address the host holds, any
// address of a prefix held on "lo" and one under a "local" route alike. An IPv4-mapped IPv6
// address is asked as its IPv4 address. False when `ip` finds no route or cannot run.
bool kernel_delivers_locally(const std::string& address, const HostAddressTools& tools = {});

// True when the whole text is one IPv4 or IPv6 address outside the private, loopback,
// link-local, shared, documentation, multicast and unspecified ranges.
bool is_public_ip_address(std::string_view text);

}  // namespace castellavor
