#pragma once

// One plain iperf3 run of the status endpoint's quick test: the one-report JSON mode run to its
// end, and the end summary of that report.

#include "model/tunnel_check.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// The guard on one iperf3 client run: its test lasts 10 seconds, the rest is connecting and ending.
inline constexpr std::chrono::milliseconds kIperfRunTimeLimit{30000};

struct IperfRunSummary {
    std::optional<double> mbps;
    std::optional<uint64_t> bytes;
    std::optional<uint64_t> retransmits;
    std::optional<double> seconds;
    std::string raw_output;
    std::optional<std::string> error;
};

// The numbers of a report's "end": rate, bytes and seconds from sum_received, sum or sum_sent (the
// first present; a missing or ill-typed value falls back to sum_sent), retransmits from sum_sent.
IperfRunSummary read_iperf_end_summary(const nlohmann::json& report);

// "<Label> <rate> Mbps over <secs>s[ | retransmits: n]"; "-" for a missing rate, 10 for missing secs.
std::string iperf_summary_line(bool download, const std::optional<double>& mbps, const std::optional<double>& seconds,
                               const std::optional<uint64_t>& retransmits);

// "iperf3 <direction> test did not finish within <n> seconds".
std::string iperf_time_limit_error(bool download, std::chrono::milliseconds limit);

// Runs iperf3 to its end (killed when the limit passes) and reads its report; never fails
// otherwise: every failure is in `error`, with all four numbers absent.
IperfRunSummary run_iperf_once(const TunnelCheck& tunnel, const std::optional<std::string>& bind_address,
                               bool download, std::chrono::milliseconds time_limit = kIperfRunTimeLimit);

nlohmann::json iperf_run_summary_json(const IperfRunSummary& summary);

}  // namespace castellavor
