#pragma once

// An interface's packet and byte counters straight from the kernel's files, and the per-check
// counter memory in the persisted monitor state that the next probe compares against.

#include "model/persisted_state.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

struct InterfaceCounters {
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    bool operator==(const InterfaceCounters&) const = default;
};

// The whole file as UTF-8, trimmed. Error: "<path>: <cause>".
Result<std::string> read_trimmed_file(const std::string& path);

// An unsigned decimal after at most one "+". Errors: the read's, or "failed to parse counter
// value: " and "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<uint64_t> parse_counter_file(const std::string& path);

// statistics/{rx_packets,tx_packets,rx_bytes,tx_bytes} of the interface under the sysfs
// network root, in that order; the first error stops the reading.
Result<InterfaceCounters> read_interface_counters(const std::string& sys_class_net, const std::string& interface);

// Replaces the check's sample with the current packet counts and returns the previous one.
// Holds the lock for the lookup and the replacement only. Error: "failed to lock tunnel state".
Result<std::optional<TunnelCounterState>> record_tunnel_counters(Guarded<PersistedState>& state,
                                                                 const std::string& check_id,
                                                                 const InterfaceCounters& counters,
                                                                 uint64_t observed_at_unix);

// Current minus previous, floored at 0.
inline uint64_t counter_delta(uint64_t current, uint64_t previous) { return current > previous ? current - previous : 0; }

}  // namespace castellavor
