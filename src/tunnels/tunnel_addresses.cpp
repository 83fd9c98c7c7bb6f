/*
 * Turns address text into a family flag and network-order bytes, and back, so that ordering,
 * pairing and the choice of family work on values and not on spelling. Text is tried as IPv4 first
 * and then as IPv6, and addresses handed back as text are written anew from the bytes. Text that
 * does not parse gives an empty optional without a reason.
 */
#include "tunnels/tunnel_addresses.hpp"

#include "util/net.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace castellavor {
namespace {

constexpr std::size_t kMaxIpv4Chars = 15;


// IPv4 before IPv6, then the address bytes in network order.
bool ordered_before(const IpAddress& a, const IpAddress& b) {
    if (a.v6 != b.v6) return !a.v6;
    const std::size_t length = a.v6 ? 16 : 4;
    return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + length, b.bytes.begin(),
                                        b.bytes.begin() + length);
}

std::optional<IpAddress> partner_of(std::string_view far_end) {
    auto address = parse_ip_address(trim(far_end));
    if (!address) return std::nullopt;
    if (address->v6) {
        address->bytes[15] ^= 1;
        return address;
    }
    switch (address->bytes[3] & 3) {
        case 1: address->bytes[3] = static_cast<uint8_t>((address->bytes[3] & ~3) | 2); return address;
        case 2: address->bytes[3] = static_cast<uint8_t>((address->bytes[3] & ~3) | 1); return address;
        default: return std::nullopt;
    }
}

// The field decides when it holds an address; a host name leaves the decision to the next one.
std::optional<bool> outer_family_of(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    // A colon alone decides, so a bracketed [2001:db8::1] counts as IPv6 although parse_ip_address
    // would refuse it.
    if (field->find(':') != std::string::npos) return true;
    if (parse_ipv4_address(*field)) return false;
    return std::nullopt;
}

}  // namespace

std::optional<IpAddress> parse_ipv4_address(std::string_view text) {
    if (text.empty() || text.size() > kMaxIpv4Chars) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    IpAddress address;
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (auto v4 = parse_ipv4_address(text)) return v4;
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string copy(text);
    IpAddress address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
}

std::string canonical_ip_text(const IpAddress& address) {
    if (address.v6) return ipv6_address_text(address.bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1], address.bytes[2],
                  address.bytes[3]);
    return text;
}

std::optional<std::string> normalize_ip_address(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    const auto address = parse_ip_address(trim(trimmed.substr(0, trimmed.find('/'))));
    if (!address) return std::nullopt;
    return canonical_ip_text(*address);
}

std::optional<std::pair<std::string, std::string>> order_endpoint_pair(std::string_view a, std::string_view b) {
    const auto first = parse_ip_address(trim(a));
    const auto second = parse_ip_address(trim(b));
    if (!first || !second) return std::nullopt;
    if (ordered_before(*second, *first)) return std::pair{canonical_ip_text(*second), canonical_ip_text(*first)};
    return std::pair{canonical_ip_text(*first), canonical_ip_text(*second)};
}

std::optional<std::string> inner_partner_address(std::string_view far_end) {
    const auto partner = partner_of(far_end);
    if (!partner) return std::nullopt;
    return canonical_ip_text(*partner);
}

std::optional<std::string> derive_inner_local_address(const std::optional<std::string>& far_end) {
    if (!far_end) return std::nullopt;
    const auto partner = partner_of(*far_end);
    if (!partner) return std::nullopt;
    return canonical_ip_text(*partner) + (partner->v6 ? "/127" : "/30");
}

bool uses_ipv6_outer(const TunnelCheck& check) {
    // The test asks whether the field decided, not what: a decided false (IPv4) returns here too.
    if (auto decided = outer_family_of(check.outer_remote)) return *decided;
    if (auto decided = outer_family_of(check.local_outer)) return *decided;
    return check.ip_version == IpVersion::ipv6;
}

}  // namespace castellavor
