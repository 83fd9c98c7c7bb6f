/*
 * Finds the addresses this host holds by parsing what `ip` and `hostname` print, tells public from
 * non-public ones, and asks the kernel's routing tables where traffic to an address ends up. The
 * listing functions feed parsed words into one AddressList, which drops duplicates, classifies
 * each address and sorts on the way out; a command that fails counts there as one that printed
 * nothing. The route questions share a helper that sets locale and time limit, and they hand
 * failures back as errors.
 */
#include "network_controls/host_addresses.hpp"

#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <tuple>

namespace castellavor {
namespace {

// Adds entries whose interface|address pair is new.
class AddressList {
public:
    void add(std::string interface, std::string address, std::string family) {
        if (interface.empty() || address.empty()) return;
        if (!seen_.insert(interface + "|" + address).second) return;
        // Judged before the push, because the next line moves the text out of `address`.
        const bool is_public = is_public_ip_address(address);
        entries_.push_back({std::move(interface), std::move(address), std::move(family), is_public});
    }
    bool empty() const { return entries_.empty(); }
    // Gives the entries away while `seen_` keeps their keys, so this is the last call on a list:
    // an address added again afterwards would be dropped as a duplicate.
    std::vector<HostAddressEntry> take_sorted() {
        std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            // `is_public` is compared with the sides swapped, so true sorts ahead of false: for a
            // public `a` and a private `b` the tuples start false < true, and `a` comes first.
            return std::tie(b.is_public, a.interface, a.family, a.address) <
                   std::tie(a.is_public, b.interface, b.family, b.address);
        });
        return std::move(entries_);
    }

private:
    std::set<std::string> seen_;
    std::vector<HostAddressEntry> entries_;
};

// The command's own leading arguments stay ahead of `args`: {"ip", "-n", "x"} with {"addr"} runs
// `ip -n x addr`. An empty command is turned away first, since it has no front to take.
Result<std::string> capture(const ArgList& command, const ArgList& args) {
    if (command.empty()) return fail("no program");
    ArgList full(command.begin() + 1, command.end());
    full.insert(full.end(), args.begin(), args.end());
    return run_program_capture(command.front(), full);
}

// "2: eth0    inet 203.0.113.7/24 brd … scope global eth0"
void add_ip_addr_lines(std::string_view output, AddressList& list) {
    for (const std::string_view line : split_lines(output)) {
        const std::vector<std::string_view> words = split_white_space(line);
        // The fourth word is the address, so a shorter line has nothing to add.
        if (words.size() < 4) continue;
        std::string_view interface = words[1];
        while (interface.ends_with(':')) interface.remove_suffix(1);
        const std::string_view address = words[3].substr(0, words[3].find('/'));
        list.add(std::string(trim(interface)), std::string(address), std::string(words[2]));
    }
}

void add_hostname_addresses(std::string_view output, AddressList& list) {
    const std::vector<std::string_view> words = split_white_space(output);
    const std::set<std::string> addresses(words.begin(), words.end());  // ascending, no duplicates
    for (const std::string& address : addresses)
        list.add("auto", address, address.find(':') == std::string::npos ? "inet" : "inet6");
}

bool in_ipv4_block(std::uint32_t address, std::uint32_t block, int prefix) {
    // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

struct Ipv4Block {
    std::uint32_t block;
    int prefix;
};

constexpr std::array kNonPublicIpv4 = {
    Ipv4Block{ipv4(0, 0, 0, 0), 32},      Ipv4Block{ipv4(255, 255, 255, 255), 32}, Ipv4Block{ipv4(10, 0, 0, 0), 8},
    Ipv4Block{ipv4(127, 0, 0, 0), 8},     Ipv4Block{ipv4(169, 254, 0, 0), 16},     Ipv4Block{ipv4(172, 16, 0, 0), 12},
    Ipv4Block{ipv4(192, 168, 0, 0), 16},  Ipv4Block{ipv4(100, 64, 0, 0), 10},      Ipv4Block{ipv4(198, 18, 0, 0), 15},
    Ipv4Block{ipv4(192, 0, 2, 0), 24},    Ipv4Block{ipv4(198, 51, 100, 0), 24},    Ipv4Block{ipv4(203, 0, 113, 0), 24},
    Ipv4Block{ipv4(224, 0, 0, 0), 4},
};

bool is_public_ipv4(const in_addr& parsed) {
    // inet_pton leaves network byte order, while the block table is in host order.
    const std::uint32_t address = ntohl(parsed.s_addr);
    return std::none_of(kNonPublicIpv4.begin(), kNonPublicIpv4.end(),
                        [address](const Ipv4Block& range) { return in_ipv4_block(address, range.block, range.prefix); });
}

bool is_public_ipv6(const in6_addr& parsed) {
    const std::uint8_t* b = parsed.s6_addr;
    const bool first_fifteen_zero = std::all_of(b, b + 15, [](std::uint8_t byte) { return byte == 0; });
    if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
    if (b[0] == 0xff) return false;                                     // ff00::/8
    // The mask drops the lowest bit, so a first byte of 0xfc or 0xfd matches.
    if ((b[0] & 0xfe) == 0xfc) return false;                            // fc00::/7
    // Only the top two bits of the second byte count: fe80 through febf match, fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;           // fe80::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    return true;
}

// One question to `ip` about the kernel's routes, in the words the answer is read in; the error
// says why there is no answer (the program could not start, or took longer than `time_limit`).
Result<ProcessOutcome> ask_about_routes(const ProcessRunner& runner, ProcessRequest request,
                                        std::chrono::milliseconds time_limit) {
    request.time_limit = time_limit;
    // kernel_delivery compares the error text with English phrases, which another locale could
    // translate.
    request.extra_env = {{"LC_ALL", "C"}};
    auto run = runner(request);
    if (!run) return fail("the route query could not start: " + start_failure_cause(request.program, run.error()));
    if (run->timed_out)
        return fail("the route query gave no answer within " + std::to_string(time_limit.count()) + " ms");
    // A nonzero exit is still a value here, not an error: the caller decides, since "no route"
    // arrives that way and is an answer.
    return run;
}

std::string route_query_failure(const ProcessOutcome& run) {
    const std::string said = run.stderr_trimmed();
    return "the route query failed: " + (said.empty() ? wait_status_text(run.wait_status) : said);
}

}  // namespace

std::vector<HostAddressEntry> list_public_host_addresses(const HostAddressTools& tools) {
    AddressList list;
    if (auto output = capture(tools.ip_command, {"-o", "addr", "show", "up", "scope", "global"}))
        add_ip_addr_lines(*output, list);
    // Tests the list rather than the command, so an `ip` that ran well but printed no usable line
    // also falls back to `hostname`.
    if (list.empty()) {
        if (auto output = capture(tools.hostname_command, {"-I"})) add_hostname_addresses(*output, list);
    }
    return list.take_sorted();
}

std::optional<std::string> first_public_host_address(const HostAddressTools& tools) {
    // Public entries are sorted to the front, so when the first one is not public, none is.
    for (HostAddressEntry& entry : list_public_host_addresses(tools))
        if (entry.is_public) return std::move(entry.address);
    return std::nullopt;
}

// Has no `hostname` fallback, and an address held on two interfaces appears twice, in the sorted
// order of the entries.
std::vector<std::string> list_all_host_addresses(const HostAddressTools& tools) {
    AddressList list;
    if (auto output = capture(tools.ip_command, {"-o", "addr", "show"})) add_ip_addr_lines(*output, list);
    std::vector<std::string> addresses;
    for (HostAddressEntry& entry : list.take_sorted()) addresses.push_back(std::move(entry.address));
    return addresses;
}

Result<std::vector<std::string>> list_broadcast_addresses(const ProcessRunner& runner) {
    auto listed = ask_about_routes(runner, {"ip", {"-o", "-4", "route", "show", "table", "local", "type", "broadcast"},
                                            std::nullopt, {}},
                                   kRouteQueryTimeLimit);
    if (!listed) return fail(listed.error());
    if (!listed->succeeded()) return fail(route_query_failure(*listed));
    std::vector<std::string> addresses;
    // "broadcast 192.0.2.255 dev eth0 proto kernel scope link src 192.0.2.2"
    const std::string output = listed->stdout_text();
    // The words are views into `output`, which has to stay alive through the loop.
    for (std::string_view line : split_lines(output)) {
        const std::vector<std::string_view> words = split_white_space(line);
        if (words.size() >= 2 && words[0] == "broadcast") addresses.emplace_back(words[1]);
    }
    return addresses;
}

bool reaches_this_host(KernelDelivery delivery) { return delivery != KernelDelivery::elsewhere; }

Result<KernelDelivery> kernel_delivery(const std::string& address, const HostAddressTools& tools,
                                       std::chrono::milliseconds time_limit, const std::optional<std::string>& interface) {
    // Kinds with a fixed answer return without starting a program; `this_network` and `none` go on
    // to the kernel.
    switch (no_host_address_kind(address)) {
        case NoHostAddress::unspecified:
        case NoHostAddress::loopback: return KernelDelivery::this_host;
        case NoHostAddress::limited_broadcast: return KernelDelivery::broadcast;
        case NoHostAddress::multicast: return KernelDelivery::multicast;
        case NoHostAddress::this_network:
        case NoHostAddress::none: break;
    }
    if (tools.ip_command.empty()) return fail("the route query has no program to ask");
    std::string asked = address;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        char v4[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
        asked = v4;
    }
    // "to" before the address: it is never read as an option or a keyword.
    ProcessRequest request{tools.ip_command.front(), ArgList(tools.ip_command.begin() + 1, tools.ip_command.end()),
                           std::nullopt, {}};
    request.args.insert(request.args.end(), {"-o", "route", "get", "to", asked});
    if (interface) request.args.insert(request.args.end(), {"oif", *interface});
    auto route = ask_about_routes(real_process_runner(), std::move(request), time_limit);
    if (!route) return fail(route.error());
    if (!route->succeeded()) {
        // The kernel's own answer: it has no route, so what is sent there goes nowhere, and
        // certainly not to this host (its local table is asked before any other).
        const std::string said = route->stderr_trimmed();
        // Matched at the end, because `ip` puts its own prefix before the system's message. A
        // failure with other words stays an error and is not taken for `elsewhere`.
        if (said.ends_with("Network is unreachable") || said.ends_with("No route to host"))
            return KernelDelivery::elsewhere;
        return fail(route_query_failure(*route));
    }
    // "local 10.88.1.77 dev lo table local src 10.88.1.1 uid 0"; a unicast route starts with the address.
    const std::string output = route->stdout_text();
    const std::vector<std::string_view> words = split_white_space(output);
    if (words.empty()) return fail("the route query answered nothing");
    if (words[0] == "local" || words[0] == "anycast") return KernelDelivery::this_host;
    if (words[0] == "broadcast") return KernelDelivery::broadcast;
    if (words[0] == "multicast") return KernelDelivery::multicast;
    return KernelDelivery::elsewhere;
}

bool is_public_ip_address(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) return is_public_ipv4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) return is_public_ipv6(v6);
    return false;
}

}  // namespace castellavor
