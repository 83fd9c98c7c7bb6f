#pragma once

// The command lines of the speed diagnostics: `ping` towards a tunnel's inner probe target and
// the iperf3 clients towards the peer's local servers.

#include "model/tunnel_check.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

enum class AddressLiteral { none, ipv4, ipv6 };

// The whole trimmed text as an address: no brackets or port. An IPv6 address with its zone
// ("fe80::1%gre1") is an IPv6 address: ping and iperf3 asked for IPv4 would refuse it.
AddressLiteral address_literal_kind(std::string_view text);

// "-4" or "-6" for an address literal, else as `ip_version` says ("any": none).
std::optional<std::string> address_family_flag(std::string_view target, IpVersion ip_version);

// -n -c <count> -W <seconds> [family] [-I <interface>] -- <target>. The target comes from a stored
// monitor, so "--" keeps one that starts with "-" from reading as an option of a root-run ping.
// The interface is the target's zone when it has one (a link-local address is the peer's only on
// its own link), else the tunnel's (tunnel_probe_interface).
ArgList build_ping_args(const TunnelCheck& tunnel, std::string_view target, uint32_t count);

// The interface the probes leave by: the zone of the inner probe target when it is written with
// one, else the tunnel's interface, else its source interface.
std::optional<std::string> tunnel_probe_interface(const TunnelCheck& tunnel);

// An iperf3 client run of 10 seconds with 4 streams towards the trimmed probe, upload to port
// 5201, download (reverse) to 5202. Streaming adds the JSON event stream, flushed each second.
ArgList iperf_client_args(std::string_view probe, IpVersion ip_version, const std::optional<std::string>& bind_address,
                          bool download, bool streaming);

// "upload" / "download", and "Upload" / "Download" for output lines.
std::string_view direction_word(bool download);
std::string_view direction_label(bool download);

}  // namespace castellavor
