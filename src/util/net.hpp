#pragma once

#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// A TCP port between 50000 and 60000 that was free on 127.0.0.1 at the moment of the test.
Result<uint16_t> find_free_local_port();

// The same search over any range, with `random_tries` random picks before the sweep.
Result<uint16_t> find_free_local_port_in(uint16_t first, uint16_t last, int random_tries);

enum class IpFamily { v4, v6 };

// An IPv6 address in its standard text: lower-case hex, the longest run of two or more zero
// words as "::", and an IPv4-mapped address as "::ffff:a.b.c.d".
std::string ipv6_address_text(const std::array<uint8_t, 16>& bytes);

// The family of a text that is one whole IP address: IPv4 in dotted-decimal form or IPv6 in
// its standard form, with nothing around it (no brackets, prefix length, zone or blank).
std::optional<IpFamily> ip_literal_family(std::string_view text);

// An IPv6 address with its zone, as in "fe80::1%eth0": the interface (or its index) a link-local
// address is reached through. Nothing for any other text, an empty zone included.
struct ZonedIpv6 {
    std::string_view address;
    std::string_view zone;
};
std::optional<ZonedIpv6> split_zoned_ipv6(std::string_view text);

// Whether a whole IPv6 address (no zone) is link-local, in fe80::/10: the same address may be
// held on every link, so it names a host only together with its interface.
bool is_link_local_ipv6(std::string_view address);

// The one key every loopback address (127.0.0.0/8, ::1, ::ffff:127.x) is counted under: any local
// account may connect from each of them, so together they are one client however many are used.
inline constexpr std::string_view kLoopbackClientKey = "loopback";

// The key under which a client address is counted, wherever clients share or earn something
// (connection slots, body memory, sign-in failures, known networks): loopback as
// kLoopbackClientKey, another IPv4 address as it is, an IPv6 address as its /64 network
// ("2001:db8:1:2::/64"), since one IPv6 client usually holds a whole /64. An IPv4-mapped IPv6
// address counts as its IPv4 address; any other text comes back unchanged (a key included).
std::string client_network_key(std::string_view address);

// Addresses that name no single host a connection could be made with. An IPv4-mapped IPv6
// address counts as its IPv4 address.
enum class NoHostAddress {
    none,               // an ordinary address, or no IP literal at all
    unspecified,        // 0.0.0.0, ::
    this_network,       // the rest of 0.0.0.0/8: reserved, which kernels before 5.3 took for martians
    loopback,           // 127.0.0.0/8, ::1
    limited_broadcast,  // 255.255.255.255
    multicast,          // 224.0.0.0/4, ff00::/8
};
NoHostAddress no_host_address_kind(std::string_view text);

// The IPv4 address an IPv4-mapped IPv6 literal ("::ffff:192.0.2.1") stands for; nothing for any
// other text. Only a socket's own view of a peer uses that form: on the wire such a host speaks
// IPv4, and an IPv6 packet to or from it carries no connection.
std::optional<std::string> mapped_ipv4_address(std::string_view text);


// Whether a text can name a network interface as the kernel takes it: 1 to 15 bytes, not "." or
// "..", no "/", ":" or byte the kernel reads as a blank (ASCII blanks and 0xA0, which the UTF-8 of
// "\u2020" or "\u0660" holds) or ASCII control; one starting with "-" is refused too, since the
// tools that take it as an argument would read it as an option. Names an earlier version may have
// put into rules: what taking those out again goes by.
bool is_kernel_interface_name(std::string_view text);

// Whether a text can name a network interface as the node takes one: a kernel name without any
// character that shows as nothing or as a blank of another script (first_unseen_character), so
// the name on the page is the name the programs get, and a tool's listing of a rule reads it
// back as one word.
bool is_interface_name(std::string_view text);

// Whether a text is a decimal number as every program reads it alike: digits only, without a
// sign or a leading zero (the firewall tool and `ip` read "010" as octal 8 and "0x10" as 16).
bool is_plain_decimal(std::string_view text);

// The family of one address, or of a network written as an address, "/" and a prefix length
// (a plain decimal within the family's bits: "10.61.1.0/010" and "fd61:1::/064" are refused,
// which the firewall tool would read as /8 and /52); nothing for any other text.
std::optional<IpFamily> address_or_network_family(std::string_view text);

// The text the firewall tool lists for such an address or network: IPv6 in its standard form, a
// network as its first address (host bits cleared) and its prefix length; nothing for any other
// text. "10.61.1.5/24" is "10.61.1.0/24", "FD61:1::9/64" is "fd61:1::/64".
std::optional<std::string> canonical_address_or_network(std::string_view text);

// Whether resolvers, ping and curl read a host text as an IPv4 number instead of a name: every
// label (at most four) is a number in decimal, octal ("0" first) or hex ("0x" first), as inet_aton
// and curl's host reader take them. "010.1.1.1" is 8.1.1.1 to them, "0177.1" and "2130706433" are
// 127.0.0.1. A name with a label of letters ("web.123", "srv.0x1f") is looked up as a name, and an
// IPv4 address in plain dotted decimal reads as written: neither is such a text.
bool host_reads_as_number(std::string_view host);

// Whether such a number holds a label the programs read as octal whose value the page shows
// otherwise: "010" is 8 to them, ten to a reader ("07" is seven either way). Hex ("0x7f"), short
// ("127.0.521") and whole ("2130706954") forms read as what they are.
bool number_host_misread(std::string_view host);

// The address the programs take such a number for, in dotted decimal ("0x7f.1" is "127.0.0.1");
// none for any other text.
std::optional<std::string> number_host_address(std::string_view host);

// A host as typed in a URL's form, "[2001:db8::1]", without its brackets (only around an IPv6
// address, a zone included); anything else as it is.
std::string_view without_url_brackets(std::string_view host);

// A host as a URL writes it, for curl's URLs and its proxy options, which it reads as URLs: an
// IPv6 address in square brackets, the "%" before its zone written "%25" (inside a URL's brackets
// curl reads "%25" as "%", so the zone of "fe80::1%25x0" is "25x0", never "x0"); anything else,
// an address typed in brackets (written as a URL writes it) included, as it is.
std::string url_host(std::string_view host);

// A host as a "host:port" option of a program that reads no URL writes it (curl's --connect-to,
// wg's Endpoint): an IPv6 address in square brackets with its zone as written; anything else as
// it is.
std::string bracketed_host(std::string_view host);

// A socket address text split at its last colon; an IPv6 host stands in square brackets
// ("[::1]:80") and comes back without them. The port is a plain decimal that fits 16 bits.
// Errors: "invalid socket address", "invalid port value".
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> split_host_port(std::string_view text);

// Every address the resolver gives for a host name (or the literal address itself), in its
// order, each once, IPv6 in its standard text; an internationalised name is asked in its ASCII
// form. The error is the resolver's text.
Result<std::vector<std::string>> resolve_host_addresses(const std::string& host);

}  // namespace castellavor
