#pragma once

// Readers of a network interface's files under /sys/class/net: its operstate and its link
// statistics. The directory is a parameter so tests can point at another namespace's view.

#include "util/result.hpp"

#include <cstdint>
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
// order; the first error stops the reading.
Result<InterfaceCounters> read_interface_counters(std::string_view net_class_dir, std::string_view interface);

}  // namespace castellavor
