#pragma once

#include "model/system_sample.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// Whether one country's probe node could ping this server.
struct RegionProbeResult {
    std::optional<double> latency_ms;           // present exactly when reachable
    std::optional<double> packet_loss_percent;  // present when the node returned a sample
    std::string node;
    std::string location;      // "Country, City"
    std::string country_code;  // upper case; "ZZ" when unknown
    std::string route;         // what was pinged, from where
    std::string message;       // why it is not reachable; empty when reachable
    bool reachable = false;

    bool operator==(const RegionProbeResult&) const = default;
};

// The server-health page's report on the machine. The default value is the empty report that
// stands in for one that could not be built.
struct ServerHealthReport {
    std::optional<SystemSample> system;
    std::optional<std::uint64_t> disk_total_bytes;  // present exactly when `system` is
    std::string hostname;
    std::string os_name;
    std::string kernel;
    std::string cpu_model;
    std::uint32_t cpu_count = 0;
    std::string package_manager;
    std::uint32_t pending_updates = 0;
    std::string package_summary;
    std::vector<RegionProbeResult> reachable_regions;
    std::vector<RegionProbeResult> unreachable_regions;
    std::uint64_t generated_at_unix = 0;

    bool operator==(const ServerHealthReport&) const = default;
};

}  // namespace castellavor
