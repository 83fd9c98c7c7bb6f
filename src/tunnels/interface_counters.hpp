#pragma once

// Readers of a network interface's files under /sys/class/net: its operstate and its link
// statistics. The directory is a parameter so tests can point at another namespace's view.
// Also the per-check counter memory in the persisted monitor state that the next tunnel probe
// compares against.

#include "model/persisted_state.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct InterfaceCounters {
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    bool operator==(const InterfaceCounters&) const = default;
};

// The whole file as UTF-8 text, trimmed. Error: "<path>: <system text>".
Result<std::string> read_trimmed_file(const std::string& path);

// An unsigned 64-bit decimal file; "failed to parse counter value: <reason>" when it is not one.
Result<uint64_t> parse_counter_file(const std::string& path);

// rx_packets, tx_packets, rx_bytes, tx_bytes from <net_class_dir>/<interface>/statistics, in this
// order; the first error stops the reading. A name no interface can carry is refused first
// ("invalid interface name: <name>"), so it never becomes a path.
Result<InterfaceCounters> read_interface_counters(std::string_view net_class_dir, std::string_view interface);

// Replaces the check's sample with the current packet counts and returns the previous one.
// Holds the lock for the lookup and the replacement only. Error: "failed to lock tunnel state".
Result<std::optional<TunnelCounterState>> record_tunnel_counters(Guarded<PersistedState>& state,
                                                                 const std::string& check_id,
                                                                 const InterfaceCounters& counters,
                                                                 uint64_t observed_at_unix);

// Current minus previous, floored at 0.
inline uint64_t counter_delta(uint64_t current, uint64_t previous) { return current > previous ? current - previous : 0; }

}  // namespace castellavor
