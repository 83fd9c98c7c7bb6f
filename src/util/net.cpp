/*
 * Reads, classifies and rewrites host and address texts, and asks the system for free local ports
 * and resolved addresses. inet_pton decides what counts as an address literal; ip_literal_family
 * wraps it, and the zone, bracket, network and number-host functions build on its answer. A
 * string_view is copied into a std::string before a C call, and several functions turn away an
 * embedded NUL first because the call would stop reading there. IPv6 text rebuilt from bytes comes
 * from ipv6_address_text, so equal addresses compare equal as text. No state is kept between
 * calls.
 */
#include "util/net.hpp"

#include "util/international_names.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace castellavor {
namespace {

bool can_listen_on(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that can't be made counts the same as a busy port.
    if (fd < 0) return false;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SO_REUSEADDR, Linux lets two sockets bind the same port while neither listens, so a
    // successful bind alone doesn't settle it; listen() does.
    const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd, 128) == 0;
    ::close(fd);
    return listening;
}

}  // namespace

std::string ipv6_address_text(const std::array<uint8_t, 16>& bytes) {
    uint16_t words[8];
    // The bytes are in network order, high byte first: 0x20, 0x01 becomes 0x2001.
    for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    const bool mapped = std::all_of(words, words + 5, [](uint16_t w) { return w == 0; }) && words[5] == 0xFFFF;
    if (mapped) {
        char tail[24];
        std::snprintf(tail, sizeof tail, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return tail;
    }
    // The longest run of at least two zero words becomes "::", the first of equal runs.
    int best_start = -1, best_length = 0;
    // Equal runs keep the first because the comparison below is strict: in 2001:db8:0:0:1:0:0:1
    // both runs have length two, so words 2 and 3 are shortened and the text is
    // "2001:db8::1:0:0:1".
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        if (j - i > best_length) best_start = i, best_length = j - i;
        // words[i] was zero, so j is at least i + 1 and the scan moves on past the whole run.
        i = j;
    }
    // A lone zero word is written as "0"; a start of -1 matches no index in the loop below.
    if (best_length < 2) best_start = -1;
    std::string text;
    // Room for four hex digits and the terminating NUL.
    char piece[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own ++i makes the last step: a run of three from word 2 sets i to 4, and
            // the next word written is 5.
            i += best_length - 1;
            continue;
        }
        // No separator goes before the first word or straight after "::", which already ends in a
        // colon.
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(piece, sizeof piece, "%x", words[i]);
        text += piece;
    }
    return text;
}

Result<std::vector<std::string>> resolve_host_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The resolver takes an internationalised name only in its ASCII form, as ping and curl send it.
    const std::string asked = ascii_host_or_as_typed(host);
    if (const int status = ::getaddrinfo(asked.c_str(), nullptr, &hints, &found); status != 0)
        return fail(::gai_strerror(status));
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        std::string text;
        if (entry->ai_family == AF_INET) {
            char buffer[INET_ADDRSTRLEN] = {};
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer)) text = buffer;
        } else if (entry->ai_family == AF_INET6) {
            std::array<uint8_t, 16> bytes{};
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::copy(v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16, bytes.begin());
            text = ipv6_address_text(bytes);
        }
        // The linear search drops repeats while keeping the resolver's order, which a set would
        // lose.
        if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    ::freeaddrinfo(found);
    // Reached when the resolver succeeded but no entry was an IPv4 or IPv6 address that could be
    // written as text.
    if (addresses.empty()) return fail("no address found");
    return addresses;
}

// Needs first <= last: the span is the divisor below, and it would be 0 if first were one above
// last. With random_tries at zero or less the search goes straight to the sweep.
Result<uint16_t> find_free_local_port_in(uint16_t first, uint16_t last, int random_tries) {
    const unsigned span = static_cast<unsigned>(last) - first + 1;
    for (int attempt = 0; attempt < random_tries; ++attempt) {
        auto bytes = random_bytes(2);
        if (!bytes) return fail(bytes.error());
        // The casts stop bytes from 0x80 up from being sign-extended. Bytes 0xC3, 0x50 give 50000;
        // for the range 50000-60000 the span is 10001, the remainder 9996 and the port 59996.
        const unsigned pick = (static_cast<unsigned char>((*bytes)[0]) << 8) | static_cast<unsigned char>((*bytes)[1]);
        const auto port = static_cast<uint16_t>(first + pick % span);
        if (can_listen_on(port)) return port;
    }
    // The counter is wider than uint16_t so that a range ending at 65535 can step past its end and
    // finish.
    for (unsigned port = first; port <= last; ++port)
        if (can_listen_on(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
    return fail("could not find a free tcp port on 127.0.0.1 in range " + std::to_string(first) + "-" +
                std::to_string(last));
}

Result<HostPort> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        // In "[::1]:80" the closing bracket is at 4, so the host is the three characters from 1
        // and the port starts at 6. A bracket with no colon right after it is refused.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("invalid socket address");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("invalid socket address");
        // The host isn't checked here: ":80" gives an empty one.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    HostPort split{std::string(host), 0};
    if (port.starts_with('+') || !parse_unsigned_decimal(port, split.port)) return fail("invalid port value");
    return split;
}

Result<uint16_t> find_free_local_port() { return find_free_local_port_in(50000, 60000, 128); }

std::string client_network_key(std::string_view address) {
    if (no_host_address_kind(address) == NoHostAddress::loopback) return std::string(kLoopbackClientKey);
    const std::string text(address);
    in6_addr v6{};
    // A finished key such as "2001:db8:1:2::/64" fails inet_pton because of its slash and comes
    // back unchanged, so applying this twice does no harm.
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    if (auto v4 = mapped_ipv4_address(text)) return *v4;
    std::array<uint8_t, 16> network{};
    // Only the first eight bytes are copied and the rest stay zero: "2001:db8:1:2:a:b:c:d" becomes
    // "2001:db8:1:2::/64".
    std::copy(v6.s6_addr, v6.s6_addr + 8, network.begin());
    return ipv6_address_text(network) + "/64";
}

std::optional<IpFamily> ip_literal_family(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string address(text);
    // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    in6_addr buffer{};
    if (::inet_pton(AF_INET, address.c_str(), &buffer) == 1) return IpFamily::v4;
    if (::inet_pton(AF_INET6, address.c_str(), &buffer) == 1) return IpFamily::v6;
    return std::nullopt;
}

std::optional<ZonedIpv6> split_zoned_ipv6(std::string_view text) {
    const std::size_t percent = text.find('%');
    if (percent == std::string_view::npos || percent + 1 == text.size()) return std::nullopt;
    const std::string_view address = text.substr(0, percent);
    if (ip_literal_family(address) != IpFamily::v6) return std::nullopt;
    // Both views point into the caller's text, which must outlive the result. The zone is only
    // known to be non-empty.
    return ZonedIpv6{address, text.substr(percent + 1)};
}

bool is_link_local_ipv6(std::string_view address) {
    if (address.find('\0') != std::string_view::npos) return false;
    in6_addr parsed{};
    // inet_pton takes no zone, so "fe80::1%eth0" gives false; split the zone off first.
    return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1 && IN6_IS_ADDR_LINKLOCAL(&parsed);
}

NoHostAddress no_host_address_kind(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return NoHostAddress::none;
    const std::string address(text);
    const auto of_ipv4 = [](const uint8_t* bytes) {
        if (bytes[0] == 127) return NoHostAddress::loopback;
        // 224 to 239 are the first bytes whose upper four bits are 1110.
        if ((bytes[0] & 0xF0) == 0xE0) return NoHostAddress::multicast;
        const bool all_zero = std::all_of(bytes, bytes + 4, [](uint8_t b) { return b == 0; });
        const bool all_ones = std::all_of(bytes, bytes + 4, [](uint8_t b) { return b == 0xFF; });
        if (bytes[0] == 0) return all_zero ? NoHostAddress::unspecified : NoHostAddress::this_network;
        return all_ones ? NoHostAddress::limited_broadcast : NoHostAddress::none;
    };
    in_addr v4{};
    // s_addr is kept in network order, so its first byte in memory is the first number of the
    // address on any machine.
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return of_ipv4(reinterpret_cast<const uint8_t*>(&v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return NoHostAddress::none;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return of_ipv4(&v6.s6_addr[12]);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return NoHostAddress::unspecified;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return NoHostAddress::loopback;
    if (IN6_IS_ADDR_MULTICAST(&v6)) return NoHostAddress::multicast;
    return NoHostAddress::none;
}

std::optional<std::string> mapped_ipv4_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
    return std::string(v4);
}

bool is_kernel_interface_name(std::string_view text) {
    // The kernel's name buffer holds 16 bytes, one of them for the terminating NUL.
    if (text.empty() || text.size() > 15 || text == "." || text == ".." || text.front() == '-') return false;
    // The kernel's isspace counts the byte 0xA0 (Latin-1's no-break space) among the blanks, so
    // no interface can carry a name whose UTF-8 holds it ("a\u2020b", "x\u0660").
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for blanks in the
        // comparison below; the cast keeps UTF-8 names usable.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == ':' || byte <= ' ' || byte == 0x7f || byte == 0xA0;
    });
}

bool is_interface_name(std::string_view text) {
    return is_kernel_interface_name(text) && !first_unseen_character(text);
}

bool is_plain_decimal(std::string_view text) {
    // "0" itself passes; "00" and "01" don't.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<IpFamily> address_or_network_family(std::string_view text) {
    const std::size_t slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text.
    const std::optional<IpFamily> family = ip_literal_family(text.substr(0, slash));
    if (!family || slash == std::string_view::npos) return family;
    const std::string_view length = text.substr(slash + 1);
    unsigned prefix = 0;
    // Digits alone aren't enough: a long run of them may not fit an unsigned, so the parse result
    // counts too.
    if (!is_plain_decimal(length) || !parse_unsigned_decimal(length, prefix)) return std::nullopt;
    if (prefix > (*family == IpFamily::v4 ? 32u : 128u)) return std::nullopt;
    return family;
}

std::optional<std::string> canonical_address_or_network(std::string_view text) {
    const std::optional<IpFamily> family = address_or_network_family(text);
    if (!family) return std::nullopt;
    const std::size_t slash = text.find('/');
    std::array<uint8_t, 16> bytes{};
    const std::string address(text.substr(0, slash));
    ::inet_pton(*family == IpFamily::v4 ? AF_INET : AF_INET6, address.c_str(), bytes.data());
    unsigned prefix = *family == IpFamily::v4 ? 32 : 128;
    // The result needs no check, since address_or_network_family has already parsed the same
    // digits. Without a slash the prefix stays at full width and the loop below clears nothing.
    if (slash != std::string_view::npos) parse_unsigned_decimal(text.substr(slash + 1), prefix);
    for (unsigned bit = prefix; bit < (*family == IpFamily::v4 ? 32u : 128u); ++bit)
        bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    std::string canonical;
    if (*family == IpFamily::v6) {
        canonical = ipv6_address_text(bytes);
    } else {
        char buffer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
        canonical = buffer;
    }
    return slash == std::string_view::npos ? canonical : canonical + "/" + std::to_string(prefix);
}

namespace {

// The address inet_aton reads a number host as; only digits, dots and hex letters can make the
// whole text one (it reads what follows a blank as nothing).
std::optional<in_addr> number_host_read(std::string_view host) {
    if (host.empty() || ip_literal_family(host)) return std::nullopt;
    // This filter also keeps out a NUL, so inet_aton sees the whole host.
    const bool number_characters = std::all_of(host.begin(), host.end(), [](char c) {
        return c == '.' || c == 'x' || c == 'X' || hex_digit_value(c) >= 0;
    });
    in_addr read{};
    if (!number_characters || ::inet_aton(std::string(host).c_str(), &read) == 0) return std::nullopt;
    return read;
}

}  // namespace

bool host_reads_as_number(std::string_view host) { return number_host_read(host).has_value(); }

bool number_host_misread(std::string_view host) {
    if (!host_reads_as_number(host)) return false;
    std::size_t start = 0;
    // A host without further dots gives dot == size, so start becomes size + 1 and the loop ends
    // after the last label.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        // Octal digits alone here (inet_aton took the label): "010" is 8, though the page shows ten.
        if (label.size() > 1 && label.front() == '0' && label[1] != 'x' && label[1] != 'X') {
            // inet_aton accepts no value above 32 bits, so at most eleven digits follow the
            // leading zeros and neither sum can overflow.
            std::uint64_t octal = 0, decimal = 0;
            for (char c : label) {
                octal = octal * 8 + static_cast<std::uint64_t>(c - '0');
                decimal = decimal * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // For "0177.1" the first label is 127 in octal and 177 in decimal, so the host is
            // misread; "07" gives seven both ways and the search goes on.
            if (octal != decimal) return true;
        }
        start = dot + 1;
    }
    return false;
}

std::optional<std::string> number_host_address(std::string_view host) {
    const std::optional<in_addr> read = number_host_read(host);
    if (!read) return std::nullopt;
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &*read, address, sizeof address);
    return std::string(address);
}

std::string_view without_url_brackets(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
    const std::string_view inside = host.substr(1, host.size() - 2);
    // The zone is cut off for the test only and stays in the result. "[web]" keeps its brackets,
    // and the returned view points into the caller's text.
    return ip_literal_family(inside.substr(0, inside.find('%'))) == IpFamily::v6 ? inside : host;
}

std::string bracketed_host(std::string_view host) {
    // "fe80::1%eth0" becomes "[fe80::1%eth0]". A host already in brackets is no literal to
    // inet_pton, so it isn't wrapped twice.
    if (ip_literal_family(host.substr(0, host.find('%'))) == IpFamily::v6) return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string url_host(std::string_view host) {
    const std::size_t percent = host.find('%');
    if (ip_literal_family(host.substr(0, percent)) != IpFamily::v6) return std::string(host);
    if (percent == std::string_view::npos) return "[" + std::string(host) + "]";
    // Only the first percent sign is rewritten: "fe80::1%eth0" becomes "[fe80::1%25eth0]".
    return "[" + std::string(host.substr(0, percent)) + "%25" + std::string(host.substr(percent + 1)) + "]";
}

}  // namespace castellavor
