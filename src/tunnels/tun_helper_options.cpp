/*
 * Turns the tun-helper's command line into checked options, and those into socket addresses.
 * parse_tun_helper_options applies one option and value at a time, then checks how they combine
 * once all are read, so the order of options on the line does not matter to those checks.
 * resolve_tun_helper_endpoints relies on those checks, both for the choice between listening and
 * connecting and for pairing owners with addresses. The two IP text functions give an address one
 * spelling, so that addresses can be compared as strings.
 */
#include "tunnels/tun_helper_options.hpp"

#include "util/net.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace castellavor {
namespace {

// The kernel's ceiling for process ids (pid_max can be at most 2^22).
constexpr uint64_t kLargestPid = 4194304;

// A new option needs an entry here and a branch in apply_option: a word with no branch would be
// accepted and its value ignored. The size must match too, since a spare slot would be an empty
// word that matches an empty argument.
constexpr std::array<std::string_view, 10> kOptionWords = {
    "--interface",   "--lanes",         "--stream-profile", "--listen-addr", "--connect-addr",
    "--accept-from", "--connect-owner", "--accept-owner",   "--carrier",     "--source-port"};

// A process id the kernel can give, or nothing.
std::optional<pid_t> parse_pid(const std::string& value) {
    uint64_t pid = 0;
    // The range is checked on the 64-bit value, before the cast to pid_t could change it.
    if (!parse_unsigned_decimal(value, pid) || pid == 0 || pid > kLargestPid) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool is_option_word(const std::string& word) {
    return std::find(kOptionWords.begin(), kOptionWords.end(), word) != kOptionWords.end();
}

// Whether the value (trimmed, in any case) is the second of an option's two words, or the first.
Result<bool> is_second_word(const std::string& option, const std::string& value, std::string_view first,
                            std::string_view second) {
    // Both expected words must be given in lower case. For the carrier, " UDP " becomes "udp" and
    // gives true, "tcp" gives false, and anything else is an error.
    const std::string word = to_lower_ascii(trim(value));
    if (word == first || word == second) return word == second;
    return fail("invalid value for " + option + ": " + word + " (expected " + std::string(first) + " or " +
                std::string(second) + ")");
}

// Values are read as each option is met, so the first bad value is the one reported. A later
// occurrence replaces an earlier one, except --connect-addr, which adds a lane.
Status apply_option(TunHelperOptions& options, const std::string& option, const std::string& value) {
    if (option == "--interface") {
        options.interface = value;  // trimmed once the whole line is read
    } else if (option == "--listen-addr") {
        options.listen_addr = value;
    } else if (option == "--connect-addr") {
        options.connect_addrs.push_back(value);
    } else if (option == "--lanes") {
        // Zero passes here and is refused by check_modes.
        if (!parse_unsigned_decimal(value, options.lanes)) return fail("invalid value for --lanes");
    } else if (option == "--stream-profile") {
        auto bulk = is_second_word(option, value, "interactive", "bulk");
        if (!bulk) return fail(bulk.error());
        options.stream_profile = *bulk ? TunStreamProfile::bulk : TunStreamProfile::interactive;
    } else if (option == "--accept-from") {
        // Stored in the spelling peer_ip_text produces, not as typed, so that it can be compared
        // with a peer's address as text.
        auto address = canonical_ip_text(value);
        if (!address) return fail("invalid value for --accept-from: " + value + " (expected an IP address)");
        options.accept_from = *address;
    } else if (option == "--connect-owner" || option == "--accept-owner") {
        const auto pid = parse_pid(value);
        if (!pid) return fail("invalid value for " + option + ": " + value + " (expected a process id)");
        // Owners add up in the order given; the position of a --connect-owner ties it to the
        // --connect-addr at the same position.
        if (option == "--connect-owner") options.connect_owners.push_back(*pid);
        else options.accept_owners.push_back(*pid);
    } else if (option == "--carrier") {
        auto udp = is_second_word(option, value, "tcp", "udp");
        if (!udp) return fail(udp.error());
        options.carrier = *udp ? TunCarrier::udp : TunCarrier::tcp;
    } else if (option == "--source-port") {
        uint64_t port = 0;
        // Checked before narrowing to 16 bits, where 65536 would turn into 0.
        if (!parse_unsigned_decimal(value, port) || port == 0 || port > 65535)
            return fail("invalid value for --source-port: " + value + " (expected a port)");
        options.source_port = static_cast<uint16_t>(port);
    }
    return ok();
}

// A UDP lane is one socket each way, made by this process alone: no forwarder stands between.
Status check_carrier(const TunHelperOptions& options) {
    if (options.carrier == TunCarrier::tcp) {
        if (options.source_port) return fail("tun-helper --source-port only applies with --carrier udp");
        return ok();
    }
    if (options.connect_addrs.size() > 1) return fail("tun-helper --carrier udp takes one --connect-addr");
    if (!options.connect_owners.empty() || !options.accept_owners.empty())
        return fail("tun-helper --carrier udp takes no --connect-owner or --accept-owner");
    // By this point the carrier is UDP, so a fixed source port is left to the connecting side
    // alone.
    if (options.source_port && options.listen_addr)
        return fail("tun-helper --source-port only applies with --connect-addr");
    return ok();
}

// Once this passes, exactly one mode is set: a listen address with its accepted peer, or at least
// one connect address.
Status check_modes(const TunHelperOptions& options) {
    if (options.interface.empty()) return fail("tun-helper needs --interface");
    if (options.lanes == 0) return fail("tun-helper --lanes must be at least 1");
    if (!options.listen_addr && options.connect_addrs.empty())
        return fail("tun-helper needs either --listen-addr or at least one --connect-addr");
    if (options.listen_addr && !options.connect_addrs.empty())
        return fail("tun-helper accepts either --listen-addr or one or more --connect-addr values, not both");
    // Without a known peer anyone who reaches the port could feed packets into the host's tunnel.
    if (options.listen_addr && !options.accept_from) return fail("tun-helper --listen-addr needs --accept-from");
    if (!options.listen_addr && options.accept_from)
        return fail("tun-helper --accept-from only applies with --listen-addr");
    // resolve_tun_helper_endpoints indexes the owners by address position, so a shorter list would
    // be read past its end. Three addresses take three owners or none.
    if (!options.connect_owners.empty() && options.connect_owners.size() != options.connect_addrs.size())
        return fail("tun-helper takes one --connect-owner per --connect-addr, or none");
    if (!options.accept_owners.empty() && !options.listen_addr) return fail("tun-helper --accept-owner only applies with --listen-addr");
    return check_carrier(options);
}

std::string resolver_error_text(int code) {
    // For this code the resolver leaves the real cause in errno, so it has to be read before
    // another call changes it.
    if (code == EAI_SYSTEM) return os_error_text(errno);
    return ::gai_strerror(code);
}

}  // namespace

Result<TunHelperOptions> parse_tun_helper_options(const std::vector<std::string>& args) {
    TunHelperOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!is_option_word(word)) return fail("unknown tun-helper argument: " + word);
        if (i + 1 >= args.size()) return fail("missing value for " + word);
        // Takes the next word as the value whatever it looks like: in "--lanes --interface", the
        // second word is the value of --lanes and fails there as a number.
        if (auto applied = apply_option(options, word, args[++i]); !applied) return fail(applied.error());
    }
    // A name of nothing but blanks becomes empty here, in time for check_modes to refuse it.
    options.interface = std::string(trim(options.interface));
    if (auto checked = check_modes(options); !checked) return fail(checked.error());
    return options;
}

Result<ProbeAddress> resolve_tun_helper_address(const std::string& text) {
    const std::string prefix = "failed to resolve tunnel helper socket address " + text + ": ";
    auto target = split_host_port(text);
    if (!target) return fail(prefix + target.error());
    // c_str() would end at the nul, and the resolver would look up a shorter name than the one
    // given.
    if (target->host.find('\0') != std::string::npos) return fail(prefix + "host name holds a nul byte");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type. The
    // numeric service flag below spares a service name lookup, as the port is already digits.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(target->port);
    const int code = ::getaddrinfo(target->host.c_str(), service.c_str(), &hints, &found);
    if (code != 0) return fail(prefix + resolver_error_text(code));
    // Takes ownership only after success, since getaddrinfo gives no list to free on failure; the
    // list is then released on each return below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // Keeps the copy below within address.storage.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ProbeAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        // The first usable entry wins, in the resolver's order; later ones are not kept as
        // fallbacks.
        return address;
    }
    return fail("no socket addresses resolved for " + text);
}

Result<TunHelperEndpoints> resolve_tun_helper_endpoints(const TunHelperOptions& options) {
    TunHelperEndpoints endpoints;
    // Listen mode returns with endpoints.connect empty.
    if (options.listen_addr) {
        auto listen = resolve_tun_helper_address(*options.listen_addr);
        if (!listen) return fail(listen.error());
        endpoints.listen = *listen;
        return endpoints;
    }
    for (std::size_t i = 0; i < options.connect_addrs.size(); ++i) {
        auto connect = resolve_tun_helper_address(options.connect_addrs[i]);
        if (!connect) return fail(connect.error());
        std::optional<pid_t> owner;
        // Either each address has an owner or none has; without one, connect_proven_lane skips its
        // listener checks.
        if (!options.connect_owners.empty()) owner = options.connect_owners[i];
        endpoints.connect.push_back(TunHelperTarget{*connect, owner});
    }
    return endpoints;
}

std::string peer_ip_text(const ProbeAddress& address) {
    // Starts zeroed, so a failed conversion gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.is_ipv6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        // A dual-stack IPv6 socket reports IPv4 peers in mapped form. Writing only the last four
        // of the 16 bytes, from index 12, gives the same text as a plain IPv4 socket would.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
            return text;
        }
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return text;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
}

std::optional<std::string> canonical_ip_text(const std::string& text) {
    ProbeAddress address;
    // Both pointers view the same storage; the family set after a successful parse says which
    // layout holds.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        address.length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        address.length = sizeof *v6;
    } else {
        return std::nullopt;
    }
    // Going through peer_ip_text folds different spellings of one address, such as upper-case or
    // zero-padded IPv6 groups and mapped IPv4, into one text.
    return peer_ip_text(address);
}

}  // namespace castellavor
