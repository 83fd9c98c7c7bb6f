#include "network_controls/port_forwarding.hpp"

#include "network_controls/firewall_hooks.hpp"
#include "network_controls/host_addresses.hpp"
#include "network_controls/network_control_lock.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <optional>

namespace castellavor {
namespace {

// A row's texts with white space trimmed and protocol and family lower-cased.
struct NormalizedForward {
    std::string protocol;
    std::string family;
    std::string target;
    std::string interface;
    std::string source;  // empty when there is no source filter

    bool port_based() const { return protocol != "icmp"; }
};

NormalizedForward normalize(const PortForwardRule& rule) {
    NormalizedForward n{to_lower_ascii(trim(rule.protocol)), to_lower_ascii(trim(rule.family)),
                        std::string(trim(rule.target_host)), std::string(trim(rule.interface_name)),
                        std::string(trim(rule.source_ip))};
    if (n.source == "*") n.source.clear();
    return n;
}

std::optional<IpFamily> family_named(const std::string& family) {
    if (family == "ipv4") return IpFamily::v4;
    if (family == "ipv6") return IpFamily::v6;
    return std::nullopt;
}

std::string forward_tag(std::int64_t id) { return "vtfwd-" + std::to_string(id); }

void append(ArgList& args, std::initializer_list<std::string> more) { args.insert(args.end(), more); }

std::string status_text(const PortForwardRule& rule, const NormalizedForward& n) {
    std::string text = n.port_based() ? "applied " + n.family + " " + n.protocol + ":" +
                                            std::to_string(rule.listen_port) + " -> " + n.target + ":" +
                                            std::to_string(rule.target_port)
                                      : "applied " + n.family + " host forward to " + n.target;
    std::vector<std::string> parts;
    if (!n.interface.empty()) parts.push_back("iface " + n.interface);
    if (!n.source.empty()) parts.push_back("source " + n.source);
    if (!parts.empty()) text += " [" + parts.front() + (parts.size() > 1 ? ", " + parts.back() : "") + "]";
    return text;
}

struct RowOutcome {
    std::int64_t id;
    bool enabled;
    std::string status;
};

// One transaction for the whole table, so a page never shows half of a run's outcomes.
void store_outcomes(const std::string& database_path, const std::vector<RowOutcome>& outcomes) {
    if (outcomes.empty()) return;
    const std::string now = std::to_string(unix_now());
    std::string script = "BEGIN IMMEDIATE;\n";
    for (const RowOutcome& outcome : outcomes)
        script += "UPDATE port_forward_rules SET enabled = " + std::string(outcome.enabled ? "1" : "0") +
                  ", last_status = " + sql_quote(outcome.status) + ", updated_at_unix = " + now +
                  " WHERE id = " + std::to_string(outcome.id) + ";\n";
    (void)execute_sql(database_path, script + "COMMIT;");
}

// A forward carries each connection to one host: why the target names none it could reach.
std::optional<std::string> target_refusal(const std::string& named, const std::string& target,
                                          const std::vector<std::string>& host_broadcasts) {
    const std::string cannot = named + "cannot forward to the ";
    // The IPv6 packets of the forward go to an IPv6 address no host holds; the IPv4 host it
    // stands for takes IPv4 alone.
    if (const auto v4 = mapped_ipv4_address(target))
        return cannot + "IPv4-mapped address " + target + ": it stands for the IPv4 host " + *v4 +
               ", which an IPv6 forward never reaches";
    const std::string one_host = ": a forward carries each connection to one host";
    switch (no_host_address_kind(target)) {
        case NoHostAddress::unspecified: return cannot + "unspecified address " + target + ": it names no host";
        case NoHostAddress::limited_broadcast: return cannot + "broadcast address " + target + one_host;
        case NoHostAddress::multicast: return cannot + "multicast address " + target + one_host;
        // The kernel drops what arrives from other hosts for a loopback address, so such a
        // forward could only ever carry this host's own connections.
        case NoHostAddress::loopback:
            return cannot + "loopback address " + target +
                   ": connections from other hosts never reach it; use an address of this host that the service "
                   "listens on";
        // Linux routes it since 5.3, but it stays reserved: hosts and routers on the way drop it.
        case NoHostAddress::this_network:
            return cannot + "address " + target + " of 0.0.0.0/8: that network is reserved, and most hosts and "
                            "routers drop what is sent to it";
        case NoHostAddress::none: break;
    }
    if (std::ranges::find(host_broadcasts, target) != host_broadcasts.end())
        return cannot + "broadcast address " + target + ": it is the broadcast address of a network of this host";
    return std::nullopt;
}

// Why no connection ever comes from the source filter (empty: none), so the forward would take
// nothing; nothing when one can.
std::optional<std::string> source_refusal(const std::string& named, const std::string& source) {
    if (source.empty()) return std::nullopt;
    const std::string cannot = named + "cannot take connections from the ";
    // Such a host's connections arrive as IPv4; only a crafted IPv6 packet carries that source.
    if (const auto v4 = mapped_ipv4_address(source))
        return cannot + "IPv4-mapped address " + source + ": it stands for the IPv4 host " + *v4 +
               ", whose connections arrive as IPv4 and never reach an IPv6 forward";
    const std::string dropped = ": the kernel drops what comes from it";
    switch (no_host_address_kind(source)) {
        // Typed for "any" at times: it only matches packets from that very address, which no
        // connection has (a socket bound to it sends from an address of its host).
        case NoHostAddress::unspecified:
            return cannot + "unspecified address " + source +
                   ": no connection comes from it; leave the source empty for any source";
        case NoHostAddress::limited_broadcast: return cannot + "broadcast address " + source + dropped;
        case NoHostAddress::multicast: return cannot + "multicast address " + source + dropped;
        // Other hosts' packets from it are martians; this host's own, sent from it to another
        // host, get no answer back (IPv4 does not even send them).
        case NoHostAddress::loopback:
            return cannot + "loopback address " + source +
                   ": the kernel drops what other hosts send from it, and no answer to it comes back from another host";
        case NoHostAddress::this_network:
        case NoHostAddress::none: break;
    }
    return std::nullopt;
}

const std::vector<ChainHook>& forward_hooks() {
    static const std::vector<ChainHook> hooks{{"nat", kForwardPreChain, "PREROUTING"},
                                              {"nat", kForwardOutChain, "OUTPUT"},
                                              {"nat", kForwardPostChain, "POSTROUTING"},
                                              {"filter", kForwardAllowChain, "FORWARD"}};
    return hooks;
}

}  // namespace

// Every rule of the rows, table by table, as one refill of the four chains.
std::vector<ChainRefill> forward_refill(bool ipv6, const std::vector<PortForwardRule>& rules) {
    std::vector<ChainRefill> tables{{"nat", {kForwardPreChain, kForwardOutChain, kForwardPostChain}, {}},
                                    {"filter", {kForwardAllowChain}, {}}};
    for (const PortForwardRule& rule : rules)
        for (const ArgList& command : build_forward_rule_commands(ipv6, rule))
            (command.at(1) == "nat" ? tables[0] : tables[1])
                .rules.push_back({rule.id, ArgList(command.begin() + 2, command.end())});
    return tables;
}

Result<std::string> validate_forward_rule(const PortForwardRule& rule, const std::vector<std::string>& host_broadcasts) {
    const NormalizedForward n = normalize(rule);
    const std::string named = "forward rule '" + rule.label + "' ";
    const std::optional<IpFamily> wanted = family_named(n.family);
    if (n.target.empty()) return fail(named + "needs a target IP");
    if (!n.source.empty()) {
        const auto source_family = ip_literal_family(n.source);
        if (!source_family) return fail(named + "has an invalid source IP filter");
        if (wanted && *source_family != *wanted) return fail(named + "source IP filter does not match the selected family");
    }
    if (n.protocol != "tcp" && n.protocol != "udp" && n.protocol != "icmp")
        return fail(named + "uses unsupported protocol '" + rule.protocol + "'");
    if (!wanted) return fail(named + "needs family ipv4 or ipv6");
    const auto target_family = ip_literal_family(n.target);
    if (!target_family) return fail(named + "needs a literal target IP address");
    if (*target_family != *wanted) return fail(named + "target IP does not match the selected family");
    if (auto refusal = target_refusal(named, n.target, host_broadcasts)) return fail(*refusal);
    if (auto refusal = source_refusal(named, n.source)) return fail(*refusal);
    if (n.port_based() && rule.listen_port == 0) return fail(named + "needs a listen port for " + n.protocol + " forwarding");
    if (n.port_based() && rule.target_port == 0) return fail(named + "needs a target port for " + n.protocol + " forwarding");
    if (!n.interface.empty() && !is_interface_name(n.interface)) return fail(named + "has an invalid interface name");
    return status_text(rule, n);
}

std::vector<ArgList> build_forward_rule_commands(bool ipv6, const PortForwardRule& rule) {
    const NormalizedForward n = normalize(rule);
    const std::string protocol = ipv6 && n.protocol == "icmp" ? "ipv6-icmp" : n.protocol;
    const std::string listen_port = std::to_string(rule.listen_port);
    const std::string target_port = std::to_string(rule.target_port);
    std::string destination = n.target;
    if (n.port_based()) destination = (ipv6 ? "[" + n.target + "]" : n.target) + ":" + target_port;
    const std::string tag = forward_tag(rule.id);

    // Only connections addressed to this host are taken, and only those this forward took are
    // masqueraded and let through: traffic routed past the host, or to the target without the
    // forward, is handled as if the forward were not there. A target that is this host's own
    // address is reached over loopback, where masquerading has no address to use and drops.
    // Loopback destinations stay out: a connection to one never leaves the host, so it can never
    // be forwarded, and a service listening on loopback at the listen port keeps answering.
    const auto addressed_here = [&](ArgList& args) {
        append(args, {"!", "-d", ipv6 ? "::1" : "127.0.0.0/8", "-m", "addrtype", "--dst-type", "LOCAL"});
    };
    const auto forwarded = [&](ArgList& args) {
        append(args, {"-m", "conntrack", "--ctstate", "DNAT"});
        if (n.port_based()) append(args, {"--ctorigdstport", listen_port});
    };
    const auto port = [&](ArgList& args, const char* flag, const std::string& value) {
        if (n.port_based()) append(args, {flag, value});
    };
    const auto interface = [&](ArgList& args) {
        if (!n.interface.empty()) append(args, {"-i", n.interface});
    };
    const auto source = [&](ArgList& args) {
        if (!n.source.empty()) append(args, {"-s", n.source});
    };
    const auto finish = [&](ArgList& args, std::initializer_list<std::string> target) {
        append(args, {"-m", "comment", "--comment", tag, "-j"});
        append(args, target);
    };

    ArgList arriving{"-t", "nat", "-A", kForwardPreChain, "-p", protocol};
    port(arriving, "--dport", listen_port);
    interface(arriving);
    source(arriving);
    addressed_here(arriving);
    finish(arriving, {"DNAT", "--to-destination", destination});

    ArgList local{"-t", "nat", "-A", kForwardOutChain, "-p", protocol};
    port(local, "--dport", listen_port);
    source(local);
    addressed_here(local);
    finish(local, {"DNAT", "--to-destination", destination});

    ArgList masquerade{"-t", "nat", "-A", kForwardPostChain, "-p", protocol, "-d", n.target};
    port(masquerade, "--dport", target_port);
    source(masquerade);
    forwarded(masquerade);
    append(masquerade, {"!", "-o", "lo"});
    finish(masquerade, {"MASQUERADE"});

    ArgList allow_out{"-t", "filter", "-A", kForwardAllowChain, "-m", "conntrack", "--ctstate",
                      "NEW,ESTABLISHED,RELATED", "-p", protocol, "-d", n.target};
    port(allow_out, "--dport", target_port);
    interface(allow_out);
    source(allow_out);
    forwarded(allow_out);
    finish(allow_out, {"ACCEPT"});

    ArgList allow_back{"-t", "filter", "-A", kForwardAllowChain, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
                       "-p", protocol, "-s", n.target};
    port(allow_back, "--sport", target_port);
    forwarded(allow_back);
    finish(allow_back, {"ACCEPT"});

    return {arriving, local, masquerade, allow_out, allow_back};
}

ControlApplyReport apply_forward_chains(const std::string& tool, bool ipv6, const std::vector<PortForwardRule>& rules,
                                        const ProcessRunner& runner) {
    return hook_and_refill(tool, forward_hooks(), forward_refill(ipv6, rules), runner);
}

Result<ControlApplyReport> apply_port_forward_rules(const std::string& database_path, const ProcessRunner& runner) {
    const auto table = lock_control_table(ControlTable::port_forwards);
    auto rows = list_port_forward_rules(database_path);
    if (!rows) return fail(rows.error());

    ControlApplyReport report;
    std::vector<PortForwardRule> ipv4_rules, ipv6_rules;
    std::vector<RowOutcome> outcomes;
    // The rows were judged at save; a listing that fails now adds no refusal rather than taking
    // every forward down with it.
    const std::vector<std::string> broadcasts = list_broadcast_addresses(runner).value_or(std::vector<std::string>{});
    for (const PortForwardRule& rule : *rows) {
        if (!rule.enabled) {
            outcomes.push_back({rule.id, false, "disabled"});
            continue;
        }
        auto status = validate_forward_rule(rule, broadcasts);
        if (!status) report.skip(rule.id, status.error());
        else (normalize(rule).family == "ipv6" ? ipv6_rules : ipv4_rules).push_back(rule);
        outcomes.push_back({rule.id, true, status ? *status : status.error()});
    }

    // Each family on its own: one that cannot be rebuilt leaves the other working.
    const ControlApplyReport ipv4 = apply_forward_chains("iptables", false, ipv4_rules, runner);
    const ControlApplyReport ipv6 = apply_forward_chains("ip6tables", true, ipv6_rules, runner);
    report.merge(ipv4);
    report.merge(ipv6);
    const auto any_installed = [&](const std::vector<PortForwardRule>& rules) {
        return std::ranges::any_of(rules, [&](const PortForwardRule& rule) { return !report.reason_for(rule.id); });
    };
    // Forwarding is switched on for a family in use and never off again: other services of the
    // host may rely on it.
    if (any_installed(ipv4_rules)) (void)run_program_through(runner, "sysctl", {"-w", "net.ipv4.ip_forward=1"});
    if (any_installed(ipv6_rules))
        (void)run_program_through(runner, "sysctl", {"-w", "net.ipv6.conf.all.forwarding=1"});
    for (RowOutcome& outcome : outcomes)
        if (const std::string* reason = report.reason_for(outcome.id)) outcome.status = *reason;
    store_outcomes(database_path, outcomes);
    return report;
}

Status delete_port_forward_rule(const std::string& database_path, std::int64_t id, const ProcessRunner& runner) {
    const auto table = lock_control_table(ControlTable::port_forwards);
    const std::string tag = forward_tag(id);
    for (const char* tool : {"iptables", "ip6tables"})
        for (const ChainHook& hook : forward_hooks())
            if (auto removed = remove_tagged_rules(tool, hook.table, hook.chain, tag, runner); !removed) return removed;
    return execute_sql(database_path, "DELETE FROM port_forward_rules WHERE id = " + std::to_string(id) + ";");
}

}  // namespace castellavor
