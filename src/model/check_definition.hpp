#pragma once

// One monitor's definition: which of twelve kinds of check it is and that check's settings,
// stored as JSON text (an object tagged by "kind", or an array whose first element is the kind).

#include "model/basic_checks.hpp"
#include "model/check_values.hpp"
#include "model/json_reader.hpp"
#include "model/proxy_check.hpp"
#include "model/tunnel_check.hpp"
#include "model/web_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace castellavor {

// The twelve variants in declaration order.
enum class CheckKind { icmp, tcp, udp, ssh, sftp, http, https, dns, rdp, ftp, tunnel, v2ray_simulation };

// `payload` holds the kind's record: IcmpCheck (icmp), SocketCheck (tcp), UdpCheck (udp),
// SshCheck (ssh, sftp), WebCheck (http, https), DnsCheck (dns), RdpCheck (rdp), FtpCheck (ftp),
// TunnelCheck (tunnel), V2raySimulationCheck (v2ray_simulation); the writer trusts the two agree.
struct CheckDefinition {
    using Payload = std::variant<IcmpCheck, SocketCheck, UdpCheck, SshCheck, WebCheck, DnsCheck, RdpCheck,
                                 FtpCheck, TunnelCheck, V2raySimulationCheck>;
    CheckKind kind = CheckKind::icmp;
    Payload payload;
    bool operator==(const CheckDefinition&) const = default;
};

// The whole text of one definition, object or array form, pretty or compact. Errors of the
// syntax and of the kind carry " at line L column C"; errors of the payload's members do not.
Result<CheckDefinition> parse_check_definition(std::string_view text);

// The definition's value at the cursor, without the trailing-text rule.
Result<CheckDefinition> deserialize_check_definition(JsonCursor& cursor);

// One JSON string matched against the thirteen kind texts ("v2ray_simulation" is v2ray).
Result<CheckKind> read_check_kind_tag(JsonCursor& cursor);

// The canonical pretty text: "kind" first, then every member in declaration order, two-space
// indent, no final line feed.
std::string serialize_check_definition(const CheckDefinition& definition);

// "icmp", "tcp", ... "tunnel", "v2ray" (never "v2ray_simulation").
std::string_view check_kind_text(CheckKind kind);
std::string_view check_kind_name(const CheckDefinition& definition);

// The members every record has, whatever the kind.
const std::string& check_id(const CheckDefinition& definition);
uint64_t check_interval_secs(const CheckDefinition& definition);
uint64_t check_timeout_ms(const CheckDefinition& definition);
IpVersion check_ip_version(const CheckDefinition& definition);

}  // namespace castellavor
