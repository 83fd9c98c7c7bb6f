/*
 * Turns a tunnel monitor's values into argument lists for ping and the iperf3 client, without
 * running either program. Both builders take their family option from address_family_flag, which
 * classifies the target through address_literal_kind first. The ping builder also works out the
 * outgoing interface, while the iperf3 builder is handed a finished bind address. No state is kept
 * between calls.
 */
#include "diagnostics/diagnostics_commands.hpp"

#include "diagnostics/iperf_servers.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

namespace {

// The interface a probe of `target` leaves by: the zone written with it, else the tunnel's.
std::optional<std::string> probe_interface(const TunnelCheck& tunnel, std::string_view target) {
    if (const std::optional<ZonedIpv6> zoned = split_zoned_ipv6(trim(target))) return std::string(zoned->zone);
    return tunnel.interface ? tunnel.interface : tunnel.source_interface;
}

}  // namespace

AddressLiteral address_literal_kind(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (split_zoned_ipv6(trimmed)) return AddressLiteral::ipv6;
    const std::optional<IpFamily> family = ip_literal_family(trimmed);
    if (!family) return AddressLiteral::none;
    return *family == IpFamily::v4 ? AddressLiteral::ipv4 : AddressLiteral::ipv6;
}

std::optional<std::string> address_family_flag(std::string_view target, IpVersion ip_version) {
    switch (address_literal_kind(target)) {
        case AddressLiteral::ipv4: return "-4";
        case AddressLiteral::ipv6: return "-6";
        case AddressLiteral::none: break;
    }
    if (ip_version == IpVersion::ipv4) return "-4";
    if (ip_version == IpVersion::ipv6) return "-6";
    return std::nullopt;
}

std::optional<std::string> tunnel_probe_interface(const TunnelCheck& tunnel) {
    return probe_interface(tunnel, tunnel.inner_probe.value_or(""));
}

ArgList build_ping_args(const TunnelCheck& tunnel, std::string_view target, uint32_t count) {
    // -W gets whole seconds, so milliseconds are rounded up and never fall below 1: 1500 gives 1 +
    // 1 = 2, 2000 gives 2, and 0 gives 1.
    const uint64_t wait_seconds = std::max<uint64_t>(1, tunnel.timeout_ms / 1000 + (tunnel.timeout_ms % 1000 != 0));
    ArgList args{"-n", "-c", std::to_string(count), "-W", std::to_string(wait_seconds)};
    if (auto flag = address_family_flag(target, tunnel.ip_version)) args.push_back(*flag);
    if (auto interface = probe_interface(tunnel, target)) {
        args.push_back("-I");
        args.push_back(*interface);
    }
    args.push_back("--");
    args.emplace_back(target);
    return args;
}

ArgList iperf_client_args(std::string_view probe, IpVersion ip_version, const std::optional<std::string>& bind_address,
                          bool download, bool streaming) {
    ArgList args{"-J"};
    if (streaming) args.insert(args.end(), {"--json-stream", "--forceflush", "-i", "1"});
    // An iperf3 server handles one test at a time, so the two directions need separate ports to
    // run side by side.
    const uint16_t port = download ? kIperfDownloadPort : kIperfUploadPort;
    args.insert(args.end(), {"-c", std::string(trim(probe)), "-p", std::to_string(port), "-t", "10", "-P", "4"});
    if (auto flag = address_family_flag(probe, ip_version)) args.push_back(*flag);
    if (download) args.push_back("-R");
    // Without a usable bind address -B is left out, and the kernel picks the source address by its
    // routes.
    if (bind_address && !is_blank(*bind_address)) {
        args.push_back("-B");
        args.push_back(*bind_address);
    }
    return args;
}

std::string_view direction_word(bool download) { return download ? "download" : "upload"; }

std::string_view direction_label(bool download) { return download ? "Download" : "Upload"; }

}  // namespace castellavor
