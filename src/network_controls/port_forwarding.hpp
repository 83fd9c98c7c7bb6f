#pragma once

#include "network_controls/control_apply_report.hpp"
#include "network_controls/firewall_hooks.hpp"
#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

// Checks one enabled row, before it is stored and before it is applied; the value is its status
// text ("applied ipv4 tcp:8080 -> 10.0.0.5:80", "applied ipv6 host forward to <target>", with
// " [iface <i>, source <s>]" when present), the error the first failing check's
// ("forward rule '<label>' ..."). A target must name one host: unspecified, loopback, broadcast
// and multicast addresses are refused, and so are the broadcast addresses of the host's own
// networks given in `host_broadcasts` (list_broadcast_addresses). A source filter must name one
// that connections come from: unspecified, loopback, broadcast and multicast ones never do. In
// an IPv6 forward, an IPv4-mapped address is refused as either: that host speaks IPv4.
Result<std::string> validate_forward_rule(const PortForwardRule& rule,
                                          const std::vector<std::string>& host_broadcasts = {});

// The row's five argument lists: DNAT of arriving and of locally sent packets addressed to this
// host (never to a loopback address), masquerading of the forwarded connections, and the accept
// rules of both directions for them, all tagged "vtfwd-<id>".
std::vector<ArgList> build_forward_rule_commands(bool ipv6, const PortForwardRule& rule);

// The rows' rules as one refill of the four forward chains of a family.
std::vector<ChainRefill> forward_refill(bool ipv6, const std::vector<PortForwardRule>& rules);

// Hooks the four forward chains of one tool and refills them with the rules in order, in one
// restore; a row whose rules the tool refuses is found and left out with the tool's reason while
// the others go in by the same restore. When the chains cannot be hooked or refilled at all, that
// is a failure of the family and all its rules are left out.
ControlApplyReport apply_forward_chains(const std::string& tool, bool ipv6, const std::vector<PortForwardRule>& rules,
                                        const ProcessRunner& runner = real_process_runner());

// Rebuilds forwarding from the whole table: every enabled row that passes validation goes into
// its family (an invalid one is left out, the others still apply), IPv4 and IPv6 each on its
// own; switches the kernel's forwarding on for each family with a rule in force, and writes
// every row's enabled flag and status (its error when it is left out). The error is the listing's.
Result<ControlApplyReport> apply_port_forward_rules(const std::string& database_path,
                                                    const ProcessRunner& runner = real_process_runner());

// Takes exactly the rules tagged with the row's id out of both families' chains, whatever state
// the other rows are in, then deletes the row. When a rule cannot be deleted the row stays and the
// error is returned.
Status delete_port_forward_rule(const std::string& database_path, std::int64_t id,
                                const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
