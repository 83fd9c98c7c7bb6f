#pragma once

#include <cstdint>
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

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
