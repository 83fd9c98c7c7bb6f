#pragma once

// What a monitor must satisfy before it is stored: values that could never work (a port of 0, a
// target that is no host name or address, control characters, texts beyond any sensible size,
// interface names the kernel or the tunnel code refuses) are refused when saved, not found out
// later by a failing probe.

#include "model/check_definition.hpp"

#include <cstdint>
#include <optional>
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
// an IPv6 address with its zone ("fe80::1%eth0"), as resolvers, ping and curl take them.
bool is_host_or_address(std::string_view text);

// None when the definition can be stored.
std::optional<CheckSaveProblem> check_save_problem(const CheckDefinition& definition);

// Every value that cannot be saved, in the order check_save_problem looks (that of the text
// checks first, then the ID, the interval, the time-out and the kind's own rules): an edit is
// judged only by the members it changed.
std::vector<CheckSaveProblem> check_save_problems(const CheckDefinition& definition);

}  // namespace castellavor
