#pragma once

// From which countries this server answers ping, asked of the Check-Host service: one probe
// node per country pings the server's public host, in batches, and every country becomes one
// row. Runs in the caller's thread, one curl at a time, and keeps nothing between calls.

#include "diagnostics/probe_target.hpp"
#include "diagnostics/server_health_report.hpp"
#include "network_controls/host_addresses.hpp"
#include "storage/settings.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

inline constexpr std::size_t kCheckHostBatchSize = 24;
inline constexpr int kCheckHostResultFetches = 6;

struct CheckHostOptions {
    std::string curl_program = "curl";
    // Between two result fetches of a batch; tests shorten it.
    std::chrono::milliseconds poll_pause{1000};
    // When neither base URL names a usable host: the host's first public address.
    PublicAddressSource public_address = [] { return first_public_host_address(); };
};

// True when a request id of the service may go into a URL: letters, digits, "_" and "-" only.
bool is_safe_request_id(std::string_view id);

// At least one row, in country order. The service is reached at its base URL (override
// CASTELLAVOR_CHECKHOST_BASE_URL); a failure that prevents all probing is one synthetic row,
// a failed batch one row per node of it.
std::vector<RegionProbeResult> check_remote_reachability(const AppSettings& settings,
                                                         const CheckHostOptions& options = {});

}  // namespace castellavor
