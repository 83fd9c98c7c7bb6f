/*
 * Limits parallel TCP connections per source address to one port: under one lock it hooks the
 * guard chain in both address families, empties it, and adds a rule to each only if the limit is
 * enabled.
 */
#include "platform/tcp_conn_limit.hpp"

#include "platform/firewall_hooks.hpp"
#include "platform/network_control_lock.hpp"

namespace castellavor {
namespace {

// The mask is the full address length, 32 bits for IPv4 and 128 for IPv6, so each address is
// counted by itself; a shorter one would count whole networks together.
ArgList guard_rule_args(const TcpConnLimit& limit, const char* mask) {
    return {"-A",        kGuardChain, "-p", "tcp", "--dport", std::to_string(limit.target_port), "--syn",
            "-m",        "connlimit", "--connlimit-above", std::to_string(limit.limit_per_ip),
            "--connlimit-mask", mask, "-j", "REJECT", "--reject-with", "tcp-reset"};
}

}  // namespace

Result<std::string> apply_tcp_conn_limit(const TcpConnLimit& limit, const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    for (const char* tool : {"iptables", "ip6tables"})
        if (auto hooked = ensure_guard_chain_hook(tool, runner); !hooked) return fail(hooked.error());
    // Since -A appends, a rule left from an earlier call would stay ahead of the new one without
    // this flush.
    for (const char* tool : {"iptables", "ip6tables"})
        if (auto flushed = run_program_through(runner, tool, {"-F", kGuardChain}); !flushed)
            return fail(flushed.error());
    if (!limit.enabled) return std::string("tcp conn limit chain cleared");
    if (auto added = run_program_through(runner, "iptables", guard_rule_args(limit, "32")); !added)
        return fail(added.error());
    if (auto added = run_program_through(runner, "ip6tables", guard_rule_args(limit, "128")); !added)
        return fail(added.error());
    return "applied tcp conn limit of " + std::to_string(limit.limit_per_ip) + " per source ip on port " +
           std::to_string(limit.target_port);
}

}  // namespace castellavor
