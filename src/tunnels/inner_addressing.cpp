/*
 * Chooses the local address of a tunnel interface and puts it there with ip. A configured address
 * wins over one derived from inner_probe; with neither, configure_managed_inner_address falls back
 * to what the interface already carries, while the resolve functions, which do not look at the
 * interface, return an error. The protocol then decides between an address with an explicit peer
 * and one with a prefix. The interface name is validated before the first ip command, and what was
 * chosen and set goes into the managed_inner_ details.
 */
#include "tunnels/inner_addressing.hpp"

#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

namespace castellavor {
namespace {

const std::string kNoInnerAddress =
    "managed tunnel creation needs Local Tunnel Address / CIDR or an Inner Probe that lets Castellavor derive it "
    "automatically";

bool is_link_local_v6(std::string_view address) { return to_lower_ascii(address).starts_with("fe80:"); }

std::string local_part(std::string_view cidr) { return std::string(trim(cidr.substr(0, cidr.find('/')))); }

// Decides whether accept_existing_address insists on an address: for the three protocols excluded
// here a missing one is no error.
bool is_kernel_kind(TunnelProtocol protocol) {
    return protocol != TunnelProtocol::tun && protocol != TunnelProtocol::ssh && protocol != TunnelProtocol::reverse_ssh;
}

Status configure_point_to_point(const TunnelCheck& check, const std::string& interface, const std::string& cidr,
                                CheckDetails& details) {
    const std::string peer = check.inner_probe ? std::string(trim(*check.inner_probe)) : std::string();
    // A derived address implies an inner_probe, but a configured one can arrive here without it,
    // and this form of the command cannot be built without a peer.
    if (peer.empty())
        return fail("managed tunnel " + interface +
                    " needs Inner Probe set so its point-to-point peer address can be configured");
    const std::string local = local_part(cidr);
    if (local.empty()) return fail("failed to parse local tunnel address from " + cidr + " for " + interface);
    if (auto set = run_ip_status({"address", "replace", local, "peer", peer, "dev", interface}); !set)
        return fail("failed to configure point-to-point tunnel address " + local + " peer " + peer + " on " +
                    interface + ": " + set.error());
    details["managed_inner_address_mode"] = "point_to_point_peer";
    details["managed_inner_local_cidr"] = cidr;
    return ok();
}

Status configure_with_prefix(const TunnelCheck& check, const std::string& interface, const std::string& cidr,
                             CheckDetails& details) {
    // With "replace", a repeated run succeeds on an interface that already has this address, where
    // "add" would report that it exists.
    if (auto set = run_ip_status({"address", "replace", cidr, "dev", interface}); !set)
        return fail("failed to configure inner tunnel address " + cidr + " on " + interface + ": " + set.error());
    details["managed_inner_local_cidr"] = cidr;
    const std::string peer = check.inner_probe ? std::string(trim(*check.inner_probe)) : std::string();
    const auto peer_address = parse_ip_address(peer);
    // Anything but a literal IPv6 peer ends here with success and no route. For an inner_probe of
    // fd00::2 the code goes on to route fd00::2/128 through the interface.
    if (!peer_address || !peer_address->v6) return ok();
    const std::string route = canonical_ip_text(*peer_address) + "/128";
    if (auto set = run_ip_status({"-6", "route", "replace", route, "dev", interface}); !set)
        return fail("failed to install inner peer route " + route + " on " + interface + ": " + set.error());
    details["managed_inner_peer_route"] = route;
    return ok();
}

// Without an address to set: accept one the interface already carries.
Status accept_existing_address(const TunnelCheck& check, const std::string& interface, CheckDetails& details) {
    // The -o option prints one record per line, which the fixed word positions in
    // read_address_line depend on.
    auto listing = run_ip({"-o", "addr", "show", "dev", interface});
    if (!listing) return fail(listing.error());
    for (std::string_view line : split_lines(*listing)) {
        if (read_address_line(line)) {
            details["managed_inner_address_source"] = "existing_on_interface";
            return ok();
        }
    }
    // Reached when no line held a usable address. If inner_probe is set, it yielded no local
    // address either, so a kernel tunnel has nothing left to use. Without an inner_probe the
    // interface is accepted as it is.
    if (check.inner_probe && is_kernel_kind(check.protocol))
        return fail("managed tunnel interface exists but has no usable local inner address; set Tunnel Address / CIDR "
                    "or use a peer Inner Probe that lets Castellavor derive the local /30 or /127 automatically");
    return ok();
}

}  // namespace

std::optional<std::string> configured_inner_cidr(const TunnelCheck& check) {
    if (!check.inner_local_cidr || is_blank(*check.inner_local_cidr)) return std::nullopt;
    return std::string(trim(*check.inner_local_cidr));
}

std::string normalize_inner_cidr(std::string_view text) {
    const std::string trimmed(trim(text));
    if (trimmed.find('/') != std::string::npos) return trimmed;
    if (parse_ipv4_address(trimmed)) return trimmed + "/30";
    if (parse_ip_address(trimmed)) return trimmed + "/127";
    return trimmed;
}

namespace {

// The configured address completed with its prefix length, refused when `ip` would read its
// length otherwise than it is shown (with a leading zero it is octal: "/030" is /24), as a
// monitor saved before the save rules refused it could hold it; `ip` words any other fault.
Result<std::string> checked_configured_cidr(const std::string& configured) {
    const std::size_t slash = configured.find('/');
    if (slash != std::string::npos && !is_plain_decimal(std::string_view(configured).substr(slash + 1)))
        return fail("managed tunnel address " + configured +
                    " is not an IP address or network as ip reads it: write the prefix length in plain decimal");
    return normalize_inner_cidr(configured);
}

}  // namespace

Result<std::string> resolve_managed_inner_cidr(const TunnelCheck& check) {
    if (auto configured = configured_inner_cidr(check)) return checked_configured_cidr(*configured);
    // The derived value already has the form of a CIDR, so it needs neither the check nor the
    // completion a configured one gets.
    if (auto derived = derive_inner_local_address(check.inner_probe)) return *derived;
    return fail(kNoInnerAddress);
}

Result<std::string> resolve_managed_inner_address(const TunnelCheck& check) {
    auto cidr = resolve_managed_inner_cidr(check);
    if (!cidr) return fail(cidr.error());
    return local_part(*cidr);
}

bool is_point_to_point_protocol(TunnelProtocol protocol) {
    return protocol == TunnelProtocol::l2tp || protocol == TunnelProtocol::ssh || protocol == TunnelProtocol::reverse_ssh;
}

std::optional<AddressLine> read_address_line(std::string_view line) {
    const auto words = split_white_space(line);
    if (words.size() < 4) return std::nullopt;
    const std::string address = local_part(words[3]);
    if (words[2] == "inet") return AddressLine{"inet", address};
    if (words[2] == "inet6" && !is_link_local_v6(address)) return AddressLine{"inet6", address};
    return std::nullopt;
}

Status configure_managed_inner_address(const TunnelCheck& check, const std::string& interface, CheckDetails& details) {
    if (auto valid = validate_interface_name(interface); !valid) return fail(valid.error());
    std::string cidr;
    if (auto configured = configured_inner_cidr(check)) {
        // Recorded before the check, so the details of a refused address still tell where it came
        // from.
        details["managed_inner_address_source"] = "configured";
        auto checked = checked_configured_cidr(*configured);
        if (!checked) return fail(checked.error());
        cidr = std::move(*checked);
    } else if (auto derived = derive_inner_local_address(check.inner_probe)) {
        details["managed_inner_address_source"] = "derived_from_inner_probe";
        cidr = *derived;
    } else {
        return accept_existing_address(check, interface, details);
    }
    if (is_point_to_point_protocol(check.protocol)) return configure_point_to_point(check, interface, cidr, details);
    return configure_with_prefix(check, interface, cidr, details);
}

}  // namespace castellavor
