#pragma once

// Which interfaces belong to the node and what they are. An interface the node creates gets an
// alias naming the node's data directory; the node deletes or replaces no interface without it,
// so a hand-made interface (or another node's) survives every teardown. A monitor of a kernel
// tunnel kind checks the link type of the interface it finds.

#include "model/check_values.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// "castellavor-node " and the FNV-1a hash of the data directory's resolved path (so a trailing
// slash or a link to it makes no other node) in eight hexadecimal digits.
std::string node_interface_alias(std::string_view data_dir);

// What `ip -d -j link show` tells of an interface: its link kind ("" for a plain device) and alias.
struct LinkFacts {
    std::string kind;
    std::string alias;
};

// Reads `ip` output as above; nothing when the output lists no interface.
std::optional<LinkFacts> parse_link_facts(std::string_view ip_json);

// The facts of a named interface, or nothing when it does not exist. The error is ip's.
Result<std::optional<LinkFacts>> read_link_facts(const std::string& name);

// The link kinds a monitor of the protocol accepts; empty when the protocol's interfaces carry
// no kind the kernel reports (L2TP sessions, EtherIP) or the protocol makes no kernel link.
std::vector<std::string_view> accepted_link_kinds(TunnelProtocol protocol);

// Error: "interface <name> has link type <kind>; protocol <protocol> expects <kinds>" (for a
// device without a kind: "interface <name> is a plain device without a link type; ...").
Status check_link_kind(TunnelProtocol protocol, const std::string& name, const LinkFacts& facts);

// Gives a new interface the node's alias. The error is ip's.
Status mark_interface_as_created(const std::string& name, const std::string& alias);

}  // namespace castellavor
