#pragma once

#include "model/check_values.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// A ping run that ended with success.
struct PingOutcome {
    std::optional<uint64_t> latency_ms;  // from the first "time=", when readable
    std::string output;                  // combined output, cut to 220 characters
};

// The exact `ping` arguments for one echo request. Fails when the target or the interface
// would read as an option.
Result<ArgList> ping_arguments(const std::string& target, IpVersion ip_version, uint64_t timeout_ms,
                               const std::optional<std::string>& interface_or_source);

// Judges a finished ping run: its outcome, or "ping failed: <first non-blank line>".
Result<PingOutcome> read_ping_run(const ProcessOutcome& run);

// Sends one ICMP echo through the system's `ping`.
Result<PingOutcome> ping_target_once(const std::string& target, IpVersion ip_version, uint64_t timeout_ms,
                                     const std::optional<std::string>& interface_or_source);

}  // namespace castellavor
