#include "diagnostics/probe_target.hpp"

#include "model/check_save_rules.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace castellavor {
namespace {

struct Ipv4Range {
    std::uint32_t network;
    int prefix;
};

// Ranges no probe node could reach (or that mean "no address"); shared and reserved space is
// left in on purpose, as some providers hand it out.
constexpr std::array<Ipv4Range, 6> kUnreachableIpv4 = {{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xE0000000, 4},   // 224.0.0.0/4
}};

bool ipv4_in(std::uint32_t address, const Ipv4Range& range) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == range.network;
}

bool is_reachable_ipv4(const in_addr& parsed) {
    const std::uint32_t address = ntohl(parsed.s_addr);
    if (address == 0) return false;
    for (const Ipv4Range& range : kUnreachableIpv4)
        if (ipv4_in(address, range)) return false;
    return true;
}

bool is_reachable_ipv6(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return false;
    if (b[0] == 0xFF) return false;                           // ff00::/8
    if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
    return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);          // fe80::/10
}

// Cuts `text` at the first `mark`, keeping what is before it.
std::string_view before(std::string_view text, char mark) { return text.substr(0, text.find(mark)); }

std::string_view strip_both(std::string_view text, char mark) {
    while (!text.empty() && text.front() == mark) text.remove_prefix(1);
    while (!text.empty() && text.back() == mark) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_public_probe_target(std::string_view text) {
    const std::string target(trim(text));
    if (target.empty() || to_lower_ascii(target) == "localhost" || target == "127.0.0.1") return false;
    // inet_pton's IPv4 form is exactly four decimal numbers up to 255 without leading zeros.
    in_addr v4{};
    if (::inet_pton(AF_INET, target.c_str(), &v4) == 1) return is_reachable_ipv4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, target.c_str(), &v6) == 1) return is_reachable_ipv6(v6);
    return true;
}

std::string probe_host_of_url(std::string_view url) {
    std::string_view host = trim(url);
    if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = trim(before(host, '/'));
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
        while (host.starts_with('[')) host.remove_prefix(1);
        host = before(host, ']');
    } else {
        host = before(host, ':');
    }
    return std::string(strip_both(strip_both(trim(host), '/'), '.'));
}

std::optional<std::string> choose_probe_target(const AppSettings& settings, const PublicAddressSource& public_address) {
    for (const std::string* url : {&settings.public_base_url, &settings.admin_base_url}) {
        std::string host = probe_host_of_url(*url);
        // A host the remote nodes' resolvers would read as another address (010.1.2.3 is 8.1.2.3) is
        // no target, as a monitor's host is none.
        if (!host.empty() && is_host_or_address(host) && is_public_probe_target(host)) return host;
    }
    if (public_address) return public_address();
    return std::nullopt;
}

}  // namespace castellavor
