#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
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
// lists them (`ip -o -4 route show table local type broadcast`). The error says why the route
// query gave no answer.
Result<std::vector<std::string>> list_broadcast_addresses(const ProcessRunner& runner = real_process_runner());

// Where the kernel sends what is sent to one address.
enum class KernelDelivery {
    elsewhere,  // to another host, or nowhere (the kernel has no route for it)
    this_host,  // kept here: an address the host holds, any of a prefix held on "lo", one under a
                // "local" or "anycast" route, loopback and unspecified addresses
    broadcast,  // 255.255.255.255, or the broadcast address of a network of this host
    multicast,  // 224.0.0.0/4, ff00::/8: this host is among those that take it
};

// Whether what the kernel does with the address reaches this host itself: every kind but
// `elsewhere`, since this host answers its own broadcasts and multicasts too.
bool reaches_this_host(KernelDelivery delivery);

inline constexpr std::chrono::milliseconds kRouteQueryTimeLimit{10000};

// Where the kernel sends what is sent to the address (one IP literal), as `ip route get` finds
// it; loopback, unspecified, limited broadcast and multicast addresses are known without asking.
// An IPv4-mapped IPv6 address is asked as its IPv4 address. The error says why the route query
// gave no answer (it could not start, failed other than by finding no route, or took longer than
// `time_limit`): an address it cannot judge must be refused by whoever asked. With `interface`,
// what is sent to the address through that interface (`oif`): a link-local address this host
// holds on one link may be another host's on the next.
Result<KernelDelivery> kernel_delivery(const std::string& address, const HostAddressTools& tools = {},
                                       std::chrono::milliseconds time_limit = kRouteQueryTimeLimit,
                                       const std::optional<std::string>& interface = std::nullopt);

// True when the whole text is one IPv4 or IPv6 address outside the private, loopback,
// link-local, shared, documentation, multicast and unspecified ranges.
bool is_public_ip_address(std::string_view text);

}  // namespace castellavor
