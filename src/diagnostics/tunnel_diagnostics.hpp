#pragma once

// The panel's speed diagnostics of a tunnel monitor: jobs that run on their own thread, and the
// quick test that runs inside a request.

#include "diagnostics/diagnostics_job.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Creates the job for the trimmed check id, puts it into the table (after pruning) and starts its
// detached thread, which holds a share of the table; the job as created. Errors: "check_id is
// required", the random source's error, the poisoned-lock text, or the thread that could not be
// started (the job then stays in the table as failed).
Result<TunnelDiagnosticsJob> start_diagnostics_job(const std::shared_ptr<DiagnosticsJobTable>& jobs, const std::string& db_path,
                                                   std::string_view check_id, uint64_t now);

// A copy of the job, after pruning the table at `now`; none when it is unknown or pruned.
Result<std::optional<TunnelDiagnosticsJob>> find_diagnostics_job(DiagnosticsJobTable& jobs, const std::string& job_id,
                                                                 uint64_t now);

// Ping samples and one iperf3 run each way through the tunnel, inside the caller's thread.
// Errors: the monitor's load error.
Result<nlohmann::json> run_quick_tunnel_test(const std::string& db_path, const std::string& check_id);

}  // namespace castellavor
