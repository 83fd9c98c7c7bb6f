#pragma once

// A tunnel speed-diagnostics job: four ping samples and an iperf3 run in each direction through
// one tunnel monitor, kept only in memory in the serving process's job table.

#include "util/guarded.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

inline constexpr uint16_t kDiagnosticsIperfPort = 5201;
inline constexpr uint64_t kDiagnosticsTotalSeconds = 10;
inline constexpr uint32_t kDiagnosticsPingSamples = 4;
// Jobs older than this, and the oldest beyond the count, leave the table at the next start or query.
inline constexpr uint64_t kDiagnosticsJobMaxAgeSeconds = 900;
inline constexpr std::size_t kDiagnosticsJobMaxCount = 32;
// What a stage keeps of a program's output: its raw text, its error line, its standard error.
inline constexpr std::size_t kRawOutputChars = 900;
inline constexpr std::size_t kErrorLineChars = 220;
inline constexpr std::size_t kStderrKept = 64 * 1024;

struct DiagnosticsPingSummary {
    std::string phase = "pending";  // pending, running, completed, error
    std::optional<double> avg_latency_ms;
    std::optional<double> min_latency_ms;
    std::optional<double> max_latency_ms;
    std::optional<double> packet_loss_percent;
    uint32_t sample_count = kDiagnosticsPingSamples;
    uint32_t completed_samples = 0;
    std::string raw_output;
    std::optional<std::string> error;
};

struct DiagnosticsTransfer {
    std::string phase = "pending";  // pending, running, completed, error
    std::optional<double> current_mbps;
    std::optional<double> avg_mbps;
    std::optional<double> peak_mbps;
    std::optional<uint64_t> bytes;
    std::optional<uint64_t> retransmits;
    uint64_t completed_seconds = 0;
    uint64_t total_seconds = kDiagnosticsTotalSeconds;
    std::string raw_output;
    std::optional<std::string> error;
};

struct TunnelDiagnosticsJob {
    std::string job_id;
    std::string check_id;
    std::string label;
    std::optional<std::string> interface;
    std::optional<std::string> inner_probe;
    std::optional<std::string> bind_ip;
    uint16_t iperf_port = kDiagnosticsIperfPort;
    std::string status = "running";  // running, completed, failed
    uint64_t elapsed_seconds = 0;    // only ever raised
    uint64_t total_seconds = kDiagnosticsTotalSeconds;
    uint64_t started_at_unix = 0;
    std::optional<uint64_t> finished_at_unix;
    DiagnosticsPingSummary ping;
    DiagnosticsTransfer upload;
    DiagnosticsTransfer download;
};

// Ordered by the bytes of the job id.
using DiagnosticsJobMap = std::map<std::string, TunnelDiagnosticsJob>;
using DiagnosticsJobTable = Guarded<DiagnosticsJobMap>;

inline constexpr std::string_view kDiagnosticsLockPoisoned = "tunnel diagnostics lock poisoned";

// A fresh job as the start creates it: running, every stage pending.
TunnelDiagnosticsJob new_diagnostics_job(std::string job_id, std::string check_id, uint64_t started_at_unix);

// Drops the jobs started more than 900 seconds before `now`, then the earliest started (ties: the
// smaller id) while more than 32 remain. The caller holds the table's lock.
void prune_diagnostics_jobs(DiagnosticsJobMap& jobs, uint64_t now);

TunnelDiagnosticsJob clone_diagnostics_job(const TunnelDiagnosticsJob& job);

// Every member of the three records, object members in ascending byte order, absent values and
// non-finite numbers as null; each stage also has its failure's "cause" (or null).
nlohmann::json diagnostics_job_to_json(const TunnelDiagnosticsJob& job);

// Why a failed stage failed, when its output says: the first line of `raw_output` that names a
// cause the operator can act on ("No such device": the tunnel was never built; "Network is
// unreachable"), cut to kErrorLineChars. Nothing when the stage did not fail, when no line
// names one, or when `error` already holds that line.
std::optional<std::string> diagnostics_failure_cause(const std::optional<std::string>& error,
                                                     std::string_view raw_output);

// One short step on a job under the table's lock. Errors: the poisoned-lock text, or
// "diagnostics job <id> was not found"; the job threads drop them.
Status update_diagnostics_job(DiagnosticsJobTable& jobs, const std::string& job_id,
                              const std::function<void(TunnelDiagnosticsJob&)>& change);

// Raises the job's elapsed seconds to `seconds` when they are below it.
void raise_elapsed_seconds(TunnelDiagnosticsJob& job, uint64_t seconds);

// A number for the JSON answers: null when absent or not finite.
nlohmann::json json_float_or_null(const std::optional<double>& value);

}  // namespace castellavor
