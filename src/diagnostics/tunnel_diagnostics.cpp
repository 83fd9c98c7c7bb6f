/*
 * Runs the speed diagnostics of one tunnel monitor in two ways. The quick test works inside the
 * caller's thread: it loads the monitor, has its probe address judged, then pings and runs iperf
 * once each way, and returns the lot as JSON. The other way records a job in a shared table and
 * hands the work to a detached thread, which reports back only through that table. Callers then
 * poll by job id and get copies, so no reference into the table leaves its lock.
 */
#include "diagnostics/tunnel_diagnostics.hpp"

#include "diagnostics/diagnostics_commands.hpp"
#include "diagnostics/diagnostics_runner.hpp"
#include "diagnostics/iperf_servers.hpp"
#include "diagnostics/iperf_summary.hpp"
#include "util/clock.hpp"
#include "util/decimal_text.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Closes a job whose thread never came up. No run will ever update its three phases, so each is
// set to "error" here with the same text, and a poller sees a finished job instead of one that
// waits forever.
void mark_not_started(DiagnosticsJobTable& jobs, const std::string& job_id, const std::string& error) {
    (void)update_diagnostics_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
        job.status = "failed";
        job.finished_at_unix = unix_now();
        job.ping.phase = job.upload.phase = job.download.phase = "error";
        job.ping.error = job.upload.error = job.download.error = error;
    });
}

// The first "packet loss" line that yields a number: the last ","-piece before it, "%" removed.
std::optional<double> parse_packet_loss(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        // For "10 packets transmitted, 9 received, 10% packet loss", the text before the marker is
        // cut after its last comma, which leaves "10%", and dropping the percent sign leaves 10.
        // Taking the last comma keeps the count of received packets out of the number.
        const std::size_t marker = line.find("packet loss");
        if (marker == std::string_view::npos) continue;
        std::string_view before = line.substr(0, marker);
        const std::size_t comma = before.rfind(',');
        if (comma != std::string_view::npos) before.remove_prefix(comma + 1);
        std::string number(before);
        std::erase(number, '%');
        if (auto value = parse_decimal_float(number)) return value;
    }
    return std::nullopt;
}

nlohmann::json quick_ping(const TunnelCheck& tunnel) {
    // Every key is present from the start, so the early returns below give the same shape as a
    // full run, with nulls where nothing was measured.
    nlohmann::json ping = {
        {"avg_latency_ms", nullptr}, {"error", nullptr},   {"max_latency_ms", nullptr},
        {"min_latency_ms", nullptr}, {"packet_loss_percent", nullptr}, {"raw_output", ""},
        {"sample_count", kDiagnosticsPingSamples},
    };
    const std::string target(trim(tunnel.inner_probe.value_or("")));
    if (target.empty()) {
        ping["error"] = "this tunnel monitor does not have an inner probe target";
        return ping;
    }
    auto run = run_process(ProcessRequest{"ping", build_ping_args(tunnel, target, kDiagnosticsPingSamples), std::nullopt, {}});
    if (!run) {
        ping["error"] = "failed to run ping: " + start_failure_cause("ping", run.error());
        return ping;
    }
    const std::string text = run->combined_output();
    const PingRoundTrips round_trips = parse_ping_rtt_summary(text);
    ping["min_latency_ms"] = json_float_or_null(round_trips.min);
    ping["avg_latency_ms"] = json_float_or_null(round_trips.avg);
    ping["max_latency_ms"] = json_float_or_null(round_trips.max);
    ping["packet_loss_percent"] = json_float_or_null(parse_packet_loss(text));
    // A failing exit code adds an error but keeps the figures parsed above: ping also exits
    // non-zero when no reply came, and its loss line is still worth showing.
    if (!run->succeeded()) ping["error"] = "ping failed: " + truncate_chars(first_nonblank_line_or_text(text), kErrorLineChars);
    ping["raw_output"] = truncate_chars(text, kRawOutputChars);
    return ping;
}

}  // namespace

Result<nlohmann::json> run_quick_tunnel_test(const std::string& db_path, const std::string& check_id) {
    auto monitor = load_tunnel_monitor(db_path, check_id);
    if (!monitor) return fail(monitor.error());
    // Every probe of the test goes to the address judged here, never to a name looked up again.
    const auto checked = checked_inner_probe_address(monitor->tunnel);
    if (!checked) return fail(checked.error());
    // The second server is tried only when the first is up. Neither outcome ends the test, so the
    // ping result is still returned when iperf cannot run.
    if (ensure_iperf_server(kIperfUploadPort)) (void)ensure_iperf_server(kIperfDownloadPort);
    const TunnelCheck tunnel = aimed_at(monitor->tunnel, *checked);
    const std::optional<std::string> bind_address = tunnel_bind_address(tunnel);
    // The three measurements run one after another, so the ping is not taken while iperf fills the
    // tunnel.
    nlohmann::json ping = quick_ping(tunnel);
    const IperfRunSummary upload = run_iperf_once(tunnel, bind_address, false);
    const IperfRunSummary download = run_iperf_once(tunnel, bind_address, true);
    auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    // "inner_probe" shows the target as the monitor has it configured, while the bind address and
    // interface come from the copy aimed at the checked address.
    return nlohmann::json{
        {"bind_ip", text_or_null(bind_address)},
        {"check_id", monitor->row.check_id},
        {"download", iperf_run_summary_json(download)},
        {"inner_probe", text_or_null(monitor->tunnel.inner_probe)},
        {"interface", text_or_null(tunnel_probe_interface(tunnel))},
        {"iperf_port", kDiagnosticsIperfPort},
        {"label", monitor->row.label},
        {"ping", std::move(ping)},
        {"upload", iperf_run_summary_json(upload)},
    };
}

Result<TunnelDiagnosticsJob> start_diagnostics_job(const std::shared_ptr<DiagnosticsJobTable>& jobs, const std::string& db_path,
                                                   std::string_view check_id_text, uint64_t now) {
    const std::string check_id(trim(check_id_text));
    if (check_id.empty()) return fail("check_id is required");
    auto random_part = random_hex_token(4);
    if (!random_part) return fail(random_part.error());
    // The random part keeps jobs for the same check apart; the table is keyed by this id, and an
    // equal one would overwrite the earlier entry.
    TunnelDiagnosticsJob job = new_diagnostics_job("diag-" + slugify("", check_id) + "-" + *random_part, check_id, now);
    {
        // The job is stored before its thread starts, so that updates by id find it. The lock is
        // released at the end of this block.
        auto table = jobs->lock();
        if (!table) return fail(table.error());
        prune_diagnostics_jobs(**table, now);
        (**table)[job.job_id] = clone_diagnostics_job(job);
    }
    // The std::thread constructor throws std::system_error when the system refuses a new thread;
    // by then the job is already in the table and has to be closed.
    try {
        // The job thread outlives the request, so it holds a share of the table.
        std::thread([jobs, db_path, check_id, job_id = job.job_id] {
            // Nothing may escape a detached thread: it would end the whole service.
            try {
                run_diagnostics_job(jobs, db_path, check_id, job_id);
            } catch (...) {
                (void)update_diagnostics_job(*jobs, job_id, [](TunnelDiagnosticsJob& failed) {
                    failed.status = "failed";
                    failed.finished_at_unix = unix_now();
                });
            }
        }).detach();
    } catch (const std::system_error& error) {
        const std::string message = std::string("failed to start the diagnostics job thread: ") + error.what();
        mark_not_started(*jobs, job.job_id, message);
        return fail(message);
    }
    return job;
}

Result<std::optional<TunnelDiagnosticsJob>> find_diagnostics_job(DiagnosticsJobTable& jobs, const std::string& job_id,
                                                                 uint64_t now) {
    auto table = jobs.lock();
    if (!table) return fail(table.error());
    prune_diagnostics_jobs(**table, now);
    const auto found = (*table)->find(job_id);
    // An unknown id is a successful empty answer; an error here means the table could not be
    // locked.
    if (found == (*table)->end()) return std::optional<TunnelDiagnosticsJob>();
    return std::optional<TunnelDiagnosticsJob>(clone_diagnostics_job(found->second));
}

}  // namespace castellavor
