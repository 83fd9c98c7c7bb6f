#pragma once

#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

// Checks one enabled row; the value is its status text ("applied ipv4 tcp:8080 -> 10.0.0.5:80",
// "applied ipv6 host forward to <target>", with " [iface <i>, source <s>]" when present), the
// error the first failing check's ("forward rule '<label>' ...").
Result<std::string> validate_forward_rule(const PortForwardRule& rule);

// The row's five argument lists: DNAT of arriving and of locally sent packets, masquerading,
// and the accept rules of both directions, all tagged "vtfwd-<id>".
std::vector<ArgList> build_forward_rule_commands(bool ipv6, const PortForwardRule& rule);

// Runs the five lists in order; the first error stops the row.
Status run_forward_rule_commands(const std::string& tool, bool ipv6, const PortForwardRule& rule,
                                 const ProcessRunner& runner = real_process_runner());

// Hooks and flushes the four forward chains of one tool, then installs the rules in order.
Status apply_forward_chains(const std::string& tool, bool ipv6, const std::vector<PortForwardRule>& rules,
                            const ProcessRunner& runner = real_process_runner());

// Rebuilds forwarding from the whole table: validates every enabled row (the first invalid one
// fails the run before anything is touched), rebuilds IPv4 then IPv6, switches the kernel's
// forwarding on for each family in use, and writes every row's enabled flag and status.
// A failing command returns its error with no status written.
Status apply_port_forward_rules(const std::string& database_path, const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
