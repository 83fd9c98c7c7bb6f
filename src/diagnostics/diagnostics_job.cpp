/*
 * Keeps the in-memory records of speed-diagnostics jobs: creating them, changing them under the
 * table's lock, dropping old ones and turning them into JSON. A job starts in new_diagnostics_job,
 * is then changed step by step through update_diagnostics_job, and is read out by
 * diagnostics_job_to_json. The cause of a failed stage is not stored in the job but worked out
 * from its error and raw output each time the JSON is built.
 */
#include "diagnostics/diagnostics_job.hpp"

#include "util/json_or_null.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <vector>

namespace castellavor {
namespace {

// What ping, ip and iperf3 say when the path itself is missing or refused, in their own words;
// ping's replies from a router on the way ("Packet filtered", "Destination Host Prohibited",
// "Destination Net Unreachable", "Time to live exceeded", "Frag needed and DF set") among them.
constexpr std::array<std::string_view, 16> kCauseWords = {
    "no such device",          "cannot find device",      "unreachable",
    "operation not permitted", "permission denied",       "no route to host",
    "connection refused",      "name or service not known", "temporary failure in name resolution",
    "cannot assign requested address", "unable to connect", "connection timed out",
    "packet filtered",         "prohibited",              "time to live exceeded",
    "frag needed",
};

// The cause is derived here from two stored fields, so a stage that sets an error must also leave
// its program's output in raw_output for a cause to be found.
nlohmann::json ping_json(const DiagnosticsPingSummary& ping) {
    return {
        {"avg_latency_ms", json_float_or_null(ping.avg_latency_ms)},
        {"cause", value_or_null(diagnostics_failure_cause(ping.error, ping.raw_output))},
        {"completed_samples", ping.completed_samples},
        {"error", value_or_null(ping.error)},
        {"max_latency_ms", json_float_or_null(ping.max_latency_ms)},
        {"min_latency_ms", json_float_or_null(ping.min_latency_ms)},
        {"packet_loss_percent", json_float_or_null(ping.packet_loss_percent)},
        {"phase", ping.phase},
        {"raw_output", ping.raw_output},
        {"sample_count", ping.sample_count},
    };
}

nlohmann::json transfer_json(const DiagnosticsTransfer& transfer) {
    return {
        {"avg_mbps", json_float_or_null(transfer.avg_mbps)},
        {"bytes", value_or_null(transfer.bytes)},
        {"cause", value_or_null(diagnostics_failure_cause(transfer.error, transfer.raw_output))},
        {"completed_seconds", transfer.completed_seconds},
        {"current_mbps", json_float_or_null(transfer.current_mbps)},
        {"error", value_or_null(transfer.error)},
        {"peak_mbps", json_float_or_null(transfer.peak_mbps)},
        {"phase", transfer.phase},
        {"raw_output", transfer.raw_output},
        {"retransmits", value_or_null(transfer.retransmits)},
        {"total_seconds", transfer.total_seconds},
    };
}

}  // namespace

std::optional<std::string> diagnostics_failure_cause(const std::optional<std::string>& error,
                                                     std::string_view raw_output) {
    // The error decides, not the output: a ping stage that lost one sample of four can complete
    // with "unreachable" in its text, and that must not show as a failure cause.
    if (!error) return std::nullopt;
    for (std::string_view line : split_lines(raw_output)) {
        const std::string lower = to_lower_ascii(line);
        for (std::string_view words : kCauseWords) {
            if (lower.find(words) == std::string::npos) continue;
            const std::string cause = truncate_chars(trim(line), kErrorLineChars);
            // The comparison uses the trimmed and cut line in its original case, the same text
            // that would be returned. A match ends the search, so later lines are not tried for
            // another cause.
            if (error->find(cause) != std::string::npos) return std::nullopt;
            return cause;
        }
    }
    return std::nullopt;
}

TunnelDiagnosticsJob new_diagnostics_job(std::string job_id, std::string check_id, uint64_t started_at_unix) {
    TunnelDiagnosticsJob job;
    job.job_id = std::move(job_id);
    // The id serves as the label until the stored monitor has been loaded. It has to be copied
    // before the next line moves check_id away.
    job.label = check_id;
    job.check_id = std::move(check_id);
    job.started_at_unix = started_at_unix;
    return job;
}

void prune_diagnostics_jobs(DiagnosticsJobMap& jobs, uint64_t now) {
    std::erase_if(jobs, [now](const auto& entry) {
        const uint64_t started = entry.second.started_at_unix;
        // The first test keeps the unsigned subtraction from wrapping when the clock was set back:
        // started 1000 and now 990 would otherwise look like a huge age. With started 1000, a job
        // stays at 1900 and goes at 1901.
        return now > started && now - started > kDiagnosticsJobMaxAgeSeconds;
    });
    // Status plays no part here, so a job that is still running can be dropped too; its later
    // updates then end in the "was not found" error.
    while (jobs.size() > kDiagnosticsJobMaxCount) {
        // The map runs in id order, so the first of the earliest start times has the smallest id.
        auto oldest = jobs.begin();
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (it->second.started_at_unix < oldest->second.started_at_unix) oldest = it;
        jobs.erase(oldest);
    }
}

TunnelDiagnosticsJob clone_diagnostics_job(const TunnelDiagnosticsJob& job) { return job; }

nlohmann::json diagnostics_job_to_json(const TunnelDiagnosticsJob& job) {
    return {
        {"bind_ip", value_or_null(job.bind_ip)},
        {"check_id", job.check_id},
        {"download", transfer_json(job.download)},
        {"elapsed_seconds", job.elapsed_seconds},
        {"finished_at_unix", value_or_null(job.finished_at_unix)},
        {"inner_probe", value_or_null(job.inner_probe)},
        {"interface", value_or_null(job.interface)},
        {"iperf_port", job.iperf_port},
        {"job_id", job.job_id},
        {"label", job.label},
        {"ping", ping_json(job.ping)},
        {"started_at_unix", job.started_at_unix},
        {"status", job.status},
        {"total_seconds", job.total_seconds},
        {"upload", transfer_json(job.upload)},
    };
}

// The job is looked up by its id on every call, because pruning may erase it between two steps and
// a kept reference would dangle.
Status update_diagnostics_job(DiagnosticsJobTable& jobs, const std::string& job_id,
                              const std::function<void(TunnelDiagnosticsJob&)>& change) {
    // The guard lives until the function returns, so `change` runs under the lock. It should only
    // assign values, and must neither wait for a program nor lock the table again.
    auto table = jobs.lock();
    if (!table) return fail(table.error());
    const auto found = (*table)->find(job_id);
    if (found == (*table)->end()) return fail("diagnostics job " + job_id + " was not found");
    change(found->second);
    return ok();
}

// Stages running side by side report their own progress, so a late lower figure must not win: 5
// stays 5 when another stage reports 2.
void raise_elapsed_seconds(TunnelDiagnosticsJob& job, uint64_t seconds) {
    job.elapsed_seconds = std::max(job.elapsed_seconds, seconds);
}

nlohmann::json json_float_or_null(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace castellavor
