#pragma once

// The thread of one speed-diagnostics job: it loads the tunnel monitor, finds the source address,
// makes sure the local iperf3 servers run, then runs the ping samples, the upload and the
// download at the same time on worker threads and records the outcome in the job.

#include "diagnostics/diagnostics_job.hpp"
#include "model/tunnel_check.hpp"
#include "network_controls/host_addresses.hpp"
#include "storage/checks_table.hpp"
#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The waits of a job; tests shorten them.
struct DiagnosticsTimings {
    std::chrono::milliseconds ping_pause{1000};  // between two ping samples
    std::chrono::milliseconds iperf_time_limit{30000};
    std::chrono::milliseconds route_query_limit = kRouteQueryTimeLimit;  // judging the inner probe target
};

struct TunnelMonitor {
    StoredCheck row;
    TunnelCheck tunnel;
};

// Errors: the storage error, "monitor <id> was not found", "failed to parse tunnel monitor
// definition: <error>", "speed diagnostics are only available for tunnel monitors".
Result<TunnelMonitor> load_tunnel_monitor(const std::string& db_path, const std::string& check_id);

// The tunnel's inner local address when it has one, else an address of its interface as `ip`
// lists it (of the inner probe's family when the probe is an address literal).
std::optional<std::string> tunnel_bind_address(const TunnelCheck& tunnel);

// The inner probe target resolved once and judged: the address every probe of a job or a quick
// test is aimed at, so that no later answer of a resolver (a name that lives for no time at all)
// can lead ping or iperf3 anywhere else. A target written as an address is its own address. A
// name's addresses of the tunnel's IP version are all judged and the first is the one aimed at.
// Nothing when the tunnel has no target (the stages say so themselves). Errors: a value the probes
// read (the interfaces, the target, the inner local address) is one the save refuses now
// (stored_value_refusal: an earlier version stored it); the name does not resolve, or has no address of that version; the kernel delivers the target (by one of its
// addresses) to this node itself, so ping and iperf3 would measure the node against its own
// servers instead of the tunnel's peer; the route query could not tell whether it does.
Result<std::optional<std::string>> checked_inner_probe_address(
    const TunnelCheck& tunnel, std::chrono::milliseconds route_query_limit = kRouteQueryTimeLimit);

// The tunnel as its probes aim it: its inner probe replaced by the checked address, if any.
TunnelCheck aimed_at(const TunnelCheck& tunnel, const std::optional<std::string>& checked_address);

struct PingRoundTrips {
    std::optional<double> min;
    std::optional<double> avg;
    std::optional<double> max;
};

// The first "min/avg/max... = a/b/c/..." line of ping's output.
PingRoundTrips parse_ping_rtt_summary(std::string_view text);

// The job thread's work; the table is shared because the thread outlives the request.
void run_diagnostics_job(const std::shared_ptr<DiagnosticsJobTable>& jobs, const std::string& db_path,
                         const std::string& check_id, const std::string& job_id, const DiagnosticsTimings& timings = {});

// Four samples of one ping each at the tunnel's inner probe as it stands (a job hands it the
// tunnel aimed at the checked address); true when at least one answered.
bool run_diagnostics_ping_stage(DiagnosticsJobTable& jobs, const TunnelCheck& tunnel, const std::string& job_id,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(1000));

}  // namespace castellavor
