#pragma once

#include <cstdint>
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// Jiffies of the aggregate CPU line: idle (idle + iowait) and the sum of all fields.
struct CpuCounters {
    uint64_t idle = 0;
    uint64_t total = 0;
    bool operator==(const CpuCounters&) const = default;
};

// Byte totals over the counted interfaces and the sample time that read them.
struct NetCounters {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t observed_at_unix = 0;
    bool operator==(const NetCounters&) const = default;
};

// The host's figures at one moment. The rates count bytes per second, despite their names.
struct SystemSample {
    std::uint64_t observed_at_unix = 0;
    double cpu_percent = 0.0;
    double ram_percent = 0.0;
    double swap_percent = 0.0;
    double disk_percent = 0.0;
    std::uint64_t rx_bps = 0;
    std::uint64_t tx_bps = 0;
    double load1 = 0.0;
    double load5 = 0.0;
    double load15 = 0.0;
    std::uint64_t total_ram_bytes = 0;
    std::uint64_t used_ram_bytes = 0;
    std::uint64_t total_swap_bytes = 0;
    std::uint64_t used_swap_bytes = 0;
    std::uint64_t total_disk_bytes = 0;
    std::uint64_t used_disk_bytes = 0;

    bool operator==(const SystemSample&) const = default;
};

// Compact JSON with the sixteen members in declaration order; a real that is not finite is
// written as null. Never fails.
std::string serialize_system_sample(const SystemSample& sample);

// One SystemSample from its JSON text: an object with every member (others skipped) or an
// array of all of them in declaration order; errors carry their position.
Result<SystemSample> parse_system_sample_json(std::string_view text);

}  // namespace castellavor
