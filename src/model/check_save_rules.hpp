#pragma once

// What a monitor must satisfy before it is stored: values that could never work (a port of 0, a
// target that is no host name or address, control characters, texts beyond any sensible size,
// interface names the kernel or the tunnel code refuses) are refused when saved, not found out
// later by a failing probe.

#include "model/check_definition.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The first value of a definition that cannot be saved: what is wrong (`problem`, one of the
// kCheckProblem texts) and the member it is in (its JSON name, e.g. "target" or "server_port").
struct CheckSaveProblem {
    std::string_view problem;
    std::string field;
    bool operator==(const CheckSaveProblem&) const = default;
};

inline constexpr std::string_view kCheckProblemPort = "monitor_port_invalid";
inline constexpr std::string_view kCheckProblemHost = "monitor_host_invalid";
inline constexpr std::string_view kCheckProblemHostWithUrl = "monitor_host_has_url_parts";
inline constexpr std::string_view kCheckProblemControl = "monitor_text_has_control";
inline constexpr std::string_view kCheckProblemTooLong = "monitor_text_too_long";
inline constexpr std::string_view kCheckProblemInterface = "monitor_interface_invalid";
inline constexpr std::string_view kCheckProblemId = "monitor_id_invalid";
inline constexpr std::string_view kCheckProblemInterval = "monitor_interval_too_long";
inline constexpr std::string_view kCheckProblemTimeout = "monitor_timeout_too_long";
inline constexpr std::string_view kCheckProblemHostNumber = "monitor_host_reads_as_number";
inline constexpr std::string_view kCheckProblemHostShortNumber = "monitor_host_short_number";
inline constexpr std::string_view kCheckProblemStatus = "monitor_status_code_invalid";
inline constexpr std::string_view kCheckProblemNetwork = "monitor_network_invalid";
inline constexpr std::string_view kCheckProblemTunnelKey = "monitor_tunnel_key_invalid";
inline constexpr std::string_view kCheckProblemUrl = "monitor_url_invalid";
inline constexpr std::string_view kCheckProblemUrlHostNumber = "monitor_url_host_reads_as_number";

// Longest host name (RFC 1035, in its ASCII form), longest single-line setting, longest header
// value (long bearer tokens), longest multi-line text (a pasted WireGuard configuration or a
// private key).
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxLineTextBytes = 2048;
inline constexpr std::size_t kMaxHeaderValueBytes = 16 * 1024;
inline constexpr std::size_t kMaxBlockTextBytes = 64 * 1024;

// The longest interval (a week) and time-out (ten minutes) a monitor may have: beyond them a
// monitor would never run again, or hold every cycle for its whole time-out.
inline constexpr std::uint64_t kMaxIntervalSecs = 7 * 24 * 3600;
inline constexpr std::uint64_t kMaxTimeoutMs = 10 * 60 * 1000;

// A host name (letters, digits, '-' and '_' in dot-separated labels of at most 63 bytes, an
// optional final dot; an internationalised name by its ASCII form), an IPv4 or IPv6 address, or
// an IPv6 address with its zone ("fe80::1%eth0"), as resolvers, ping and curl take them. A name
// those programs would read as a number ("010.1.1.1", "0177.1": host_reads_as_number) is none.
bool is_host_or_address(std::string_view text);

// An http:// or https:// URL as curl and aws read it: optional credentials, a host
// (is_host_or_address; an IPv6 address in brackets, where bare its colons would be read as a
// port's), an optional port from 1 to 65535 in plain decimal, then nothing or a path; no blank
// and no character that shows as nothing.
bool is_http_url(std::string_view url);

// A key as `ip tunnel` reads it for GRE: a plain decimal, "0x" and hex digits, or an IPv4
// address in plain dotted decimal, each within 32 bits ("010" would be read as octal 8).
bool is_gre_tunnel_key(std::string_view text);

// None when the definition can be stored.
std::optional<CheckSaveProblem> check_save_problem(const CheckDefinition& definition);

// The rules of the definition's kind alone, in their order: values the programs that read them
// would misread or refuse (hosts, ports, interfaces, networks, keys, URLs, status codes). A stored
// definition is judged by them again where it is used, since an earlier version may have stored
// what they refuse now.
std::vector<CheckSaveProblem> check_value_problems(const CheckDefinition& definition);

// Why a stored definition is not used as it stands: "the stored <field> <value> is refused:
// <reason>; edit the monitor and save it to use it again" for the first problem of
// check_value_problems in one of `fields` (any field when none are named); nothing when they pass.
// The value is the one the edit form shows (masked_check_json): a secret member's is left out
// ("the stored tunnel_key is refused: ..."), a URL's login too.
std::optional<std::string> stored_value_refusal(const CheckDefinition& definition,
                                                std::span<const std::string_view> fields = {});

// Every value that cannot be saved, in the order check_save_problem looks (that of the text
// checks first, then the ID, the interval, the time-out and the kind's own rules): an edit is
// judged only by the members it changed.
std::vector<CheckSaveProblem> check_save_problems(const CheckDefinition& definition);

}  // namespace castellavor
