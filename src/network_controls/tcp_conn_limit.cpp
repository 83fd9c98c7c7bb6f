/*
 * Caps how many TCP connections one source address may hold on a port, by way of a single rule in
 * a guard chain of each family's filter table. apply_tcp_conn_limit checks the setting, takes the
 * network control lock, then rebuilds the chain through iptables and again through ip6tables. A
 * disabled or invalid setting goes through the same rebuild with no rule, so a limit put in
 * earlier is emptied out instead of staying behind.
 */
#include "network_controls/tcp_conn_limit.hpp"

#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_control_lock.hpp"

#include <optional>

namespace castellavor {
namespace {

// The mask is the full address length of the family, so connlimit counts each address by itself.
// With a limit of 20 the rule matches a SYN that would be the 21st connection; "--syn" leaves
// packets of established connections alone.
ArgList guard_rule_args(const TcpConnLimit& limit, const char* mask) {
    return {"-A",        kGuardChain, "-p", "tcp", "--dport", std::to_string(limit.target_port), "--syn",
            "-m",        "connlimit", "--connlimit-above", std::to_string(limit.limit_per_ip),
            "--connlimit-mask", mask, "-j", "REJECT", "--reject-with", "tcp-reset"};
}

// One family: hook, then refill the chain with the rule when the limit is to be in force, so the
// limit in force is replaced in one commit and never lifted on the way.
Status rebuild_guard_chain(const char* tool, const char* mask, const TcpConnLimit& limit, bool in_force,
                           const ProcessRunner& runner) {
    ChainRefill refill{"filter", {kGuardChain}, {}};
    if (in_force) refill.rules.push_back({0, guard_rule_args(limit, mask)});
    const ControlApplyReport rebuilt = hook_and_refill(tool, {{"", kGuardChain, "INPUT"}}, {refill}, runner);
    if (!rebuilt.failures.empty()) return fail(rebuilt.failures.front());
    return ok();
}

}  // namespace

Status check_tcp_conn_limit(const TcpConnLimit& limit) {
    if (limit.target_port == 0) return fail("tcp conn limit port must be from 1 to 65535");
    if (limit.limit_per_ip == 0) return fail("tcp conn limit per-IP connection limit must be from 1 to 4294967295");
    return ok();
}

Result<std::string> apply_tcp_conn_limit(const TcpConnLimit& limit, const ProcessRunner& runner) {
    const Status checked = check_tcp_conn_limit(limit);
    const bool in_force = limit.enabled && checked.has_value();
    const auto lock = lock_network_controls();
    // A failure in IPv4 does not stop the IPv6 rebuild; the first error is kept for the end.
    std::optional<std::string> first_error;
    for (const auto& [tool, mask] : {std::pair{"iptables", "32"}, std::pair{"ip6tables", "128"}})
        if (auto rebuilt = rebuild_guard_chain(tool, mask, limit, in_force, runner); !rebuilt && !first_error)
            first_error = rebuilt.error();
    // The check's error is returned only now, after both chains were emptied.
    if (!checked) return fail(checked.error());
    if (first_error) return fail(*first_error);
    if (!limit.enabled) return std::string("tcp conn limit chain cleared");
    return "applied tcp conn limit of " + std::to_string(limit.limit_per_ip) + " per source ip on port " +
           std::to_string(limit.target_port);
}

}  // namespace castellavor
