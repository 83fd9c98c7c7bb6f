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

// Two pairs of kinds share a record: ssh and sftp an SshCheck, http and https a WebCheck. Each of
// the four still has a type of its own, deriving from the shared record, so that the payload
// alone names the kind; a `const SshCheck&` or `const WebCheck&` binds to either of its pair.
struct SshPayload : SshCheck {
    bool operator==(const SshPayload&) const = default;
};
struct SftpPayload : SshCheck {
    bool operator==(const SftpPayload&) const = default;
};
struct HttpPayload : WebCheck {
    bool operator==(const HttpPayload&) const = default;
};
struct HttpsPayload : WebCheck {
    bool operator==(const HttpsPayload&) const = default;
};

// One monitor's definition: the payload is one alternative per kind, in CheckKind order, so a
// kind and a payload that disagree cannot be built. Read it with `check_kind(definition)` and
// `std::get_if<TunnelCheck>(&definition.payload)` (or std::visit); build it from the kind's
// record, e.g. `CheckDefinition{SftpPayload{ssh_record}}` or `CheckDefinition{TunnelCheck{...}}`.
struct CheckDefinition {
    using Payload = std::variant<IcmpCheck, SocketCheck, UdpCheck, SshPayload, SftpPayload, HttpPayload, HttpsPayload,
                                 DnsCheck, RdpCheck, FtpCheck, TunnelCheck, V2raySimulationCheck>;
    Payload payload;
    bool operator==(const CheckDefinition&) const = default;
};

// The kind the payload holds.
CheckKind check_kind(const CheckDefinition& definition);

// The whole text of one definition, object or array form, pretty or compact. Errors of the
// syntax, of the kind and of the payload's members carry " at line L column C".
// An id that is not valid UTF-8 fails with "check id is not valid UTF-8": it keys the check's
// state, where it would be written with U+FFFD and never match again.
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
