/*
 * Runs one speed-diagnostics job from the stored monitor to the final status. The monitor is
 * loaded, its inner probe target is checked and pinned to an address, and a bind address is chosen
 * from that result. Then a ping worker and two iperf3 workers run at the same time, each writing
 * its progress into the shared job table. The job thread waits for all three before it sets the
 * job's final status. A failure before the workers start marks the whole job and its stages as
 * failed.
 */
#include "diagnostics/diagnostics_runner.hpp"

#include "diagnostics/diagnostics_commands.hpp"
#include "diagnostics/iperf_servers.hpp"
#include "diagnostics/iperf_stream.hpp"
#include "model/check_definition.hpp"
#include "model/check_save_rules.hpp"
#include "model/check_value_readings.hpp"
#include "network_controls/host_addresses.hpp"
#include "util/clock.hpp"
#include "util/decimal_text.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

constexpr std::size_t kSampleTextChars = 220;
constexpr std::string_view kNoInnerProbe = "this tunnel monitor does not have an inner probe target";
// The tunnel's values that reach ping, ip and iperf3.
constexpr std::array<std::string_view, 4> kValuesTheProbesRead{"interface", "source_interface", "inner_probe",
                                                               "inner_local_cidr"};

// Four texts of 220 characters and three separators of 2 make 886, which stays within the 900
// characters kept, so the last sample is not squeezed out by the earlier ones.
std::string join_samples(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i > 0 ? "\n\n" : "") + texts[i];
    return truncate_chars(joined, kRawOutputChars);
}

// The status is dropped on purpose: when the job has left the table there is nothing to record,
// and the stage simply runs on to its end.
void update_job(DiagnosticsJobTable& jobs, const std::string& job_id, const std::function<void(TunnelDiagnosticsJob&)>& change) {
    (void)update_diagnostics_job(jobs, job_id, change);
}

// Figures and raw output gathered so far stay as they are; only the phase and the error change.
void fail_stage(DiagnosticsTransfer& transfer, const std::string& error) {
    transfer.phase = "error";
    transfer.error = error;
}

// A worker on a thread of its own; one that cannot start or ends abnormally counts as failed.
class StageWorker {
public:
    // `on_no_thread` is called inside the constructor, on the caller's thread, so a reference to
    // it is enough. `work` is moved into the new thread, but whatever it captures by reference
    // must outlive this worker.
    StageWorker(std::function<bool()> work, const std::function<void(const std::string&)>& on_no_thread) {
        try {
            thread_ = std::jthread([this, work = std::move(work)] {
                // An exception leaving a thread's function would end the whole process through
                // std::terminate, so it is turned into a failed stage here.
                try {
                    succeeded_ = work();
                } catch (...) {
                    succeeded_ = false;
                }
            });
        } catch (const std::system_error& error) {
            // thread_ stays without a thread in this case, so wait() skips the join and returns
            // the initial false.
            on_no_thread(error.what());
        }
    }
    // The running thread writes through `this`, so the object must stay where it was built. That
    // is why the optional workers further down are created in place with emplace.
    StageWorker(const StageWorker&) = delete;
    StageWorker& operator=(const StageWorker&) = delete;
    bool wait() {
        // The join also orders the memory accesses: succeeded_ is a plain bool and may be read
        // only after the thread has ended.
        if (thread_.joinable()) thread_.join();
        return succeeded_;
    }

private:
    bool succeeded_ = false;
    // Declared last so that it is destroyed first: its destructor joins the thread while
    // succeeded_ still exists.
    std::jthread thread_;
};

// Meant for failures before any stage has started. Used later it would overwrite the results of
// stages that had already finished.
void fail_whole_job(DiagnosticsJobTable& jobs, const std::string& job_id, const std::string& error) {
    update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
        job.status = "failed";
        job.finished_at_unix = unix_now();
        job.ping.phase = "error";
        job.ping.error = error;
        fail_stage(job.upload, error);
        fail_stage(job.download, error);
    });
}

}  // namespace

Result<TunnelMonitor> load_tunnel_monitor(const std::string& db_path, const std::string& check_id) {
    auto rows = list_checks(db_path);
    if (!rows) return fail(rows.error());
    for (StoredCheck& row : *rows) {
        if (row.check_id != check_id) continue;
        auto parsed = parse_check_definition(row.check_json);
        if (!parsed) return fail("failed to parse tunnel monitor definition: " + parsed.error());
        // As the cycle uses it: what ip and ping read one way only, in that form.
        CheckDefinition definition = check_values_as_read(*parsed).definition;
        // The pointer leads into the local `definition`, so the payload is moved out into the
        // result before that goes out of scope.
        auto* tunnel = std::get_if<TunnelCheck>(&definition.payload);
        if (!tunnel) return fail("speed diagnostics are only available for tunnel monitors");
        return TunnelMonitor{std::move(row), std::move(*tunnel)};
    }
    return fail("monitor " + check_id + " was not found");
}

// Picks the source address for iperf3: the configured inner_local_cidr when it suits the target,
// else an address found on the interface. Finding none is not an error; the client then runs
// without a bind address.
std::optional<std::string> tunnel_bind_address(const TunnelCheck& tunnel) {
    const std::string target(trim(tunnel.inner_probe.value_or("")));
    const AddressLiteral family = address_literal_kind(target);
    const std::optional<ZonedIpv6> zoned = split_zoned_ipv6(target);
    const std::optional<std::string> interface = zoned ? std::string(zoned->zone) : tunnel.interface;
    // iperf3 binds a link-local address only with its interface, as the address of that link.
    const auto bindable = [&](std::string address) {
        if (interface && is_link_local_ipv6(address)) address += "%" + *interface;
        return address;
    };
    // A source of the other family than an address target could never carry the probes.
    const auto fits = [&](std::string_view address) {
        return family == AddressLiteral::none || address_literal_kind(address) == family;
    };
    if (tunnel.inner_local_cidr) {
        const std::string_view cidr = *tunnel.inner_local_cidr;
        const std::string_view address = trim(cidr.substr(0, cidr.find('/')));
        if (!address.empty() && fits(address)) return bindable(std::string(address));
    }
    if (!interface) return std::nullopt;
    auto listed = run_process(ProcessRequest{"ip", {"-o", "addr", "show", "dev", *interface}, std::nullopt, {}});
    if (!listed || !listed->succeeded()) return std::nullopt;

    // A link-local target is answered from the link-local address of its link.
    const bool link_local_target = is_link_local_ipv6(zoned ? zoned->address : target);
    const std::string output = listed->stdout_text();
    std::optional<std::string> first;
    for (std::string_view line : split_lines(output)) {
        const auto words = split_white_space(line);
        if (words.size() < 4) continue;
        const std::string_view word = words[3];
        const std::string candidate(trim(word.substr(0, word.find('/'))));
        if (candidate.empty() || !fits(candidate)) continue;
        // The first fitting address is the fallback. It is the answer when the target is a name,
        // whose family is not known here, and when a link-local target finds no link-local address
        // on the interface.
        if (!first) first = candidate;
        if (family != AddressLiteral::none && (!link_local_target || is_link_local_ipv6(candidate)))
            return bindable(candidate);
    }
    if (!first) return std::nullopt;
    return bindable(*first);
}

// Success with no value means that no target is set, which the ping stage later reports in its own
// words. Success with a value is the address to probe, and an error means that nothing may be
// probed.
Result<std::optional<std::string>> checked_inner_probe_address(const TunnelCheck& tunnel,
                                                               std::chrono::milliseconds route_query_limit) {
    // What an earlier version stored and the save refuses now is not used as the programs would read it.
    if (auto refusal = stored_value_refusal(CheckDefinition{tunnel}, kValuesTheProbesRead)) return fail(*refusal);
    const std::string target(trim(tunnel.inner_probe.value_or("")));
    if (target.empty()) return std::optional<std::string>();
    const auto judged = [&](const std::string& address,
                            const std::optional<std::string>& link) -> Status {
        auto delivery = kernel_delivery(address, {}, route_query_limit, link);
        // Not knowing counts as a refusal. If the address were this node's own, the probes would
        // be answered locally and the figures would say nothing about the tunnel.
        if (!delivery)
            return fail("could not tell whether the inner probe target " + target + " is this node itself: " +
                        delivery.error());
        if (reaches_this_host(*delivery))
            return fail("the inner probe target " + target +
                        " is delivered to this node itself, not through the tunnel to its peer");
        return ok();
    };
    // A link-local address is the peer's only on its own link, and this node may hold the same
    // address on another: it is judged and aimed at through the zone written with it, else
    // through the interface the probes leave by.
    const std::optional<ZonedIpv6> zoned = split_zoned_ipv6(target);
    // Takes the address without its zone, since the link is handed to the query separately.
    // "fe80::1" on a monitor with interface gre1 is judged on gre1 and returned as "fe80::1%gre1".
    // When no interface is known, the general path below handles it.
    if (const std::string address(zoned ? zoned->address : target); is_link_local_ipv6(address)) {
        if (const std::optional<std::string> link = tunnel_probe_interface(tunnel)) {
            if (Status verdict = judged(address, link); !verdict) return fail(verdict.error());
            return std::optional<std::string>(address + "%" + *link);
        }
    }
    auto resolved = resolve_host_addresses(target);
    if (!resolved) return fail("failed to resolve " + target + ": " + resolved.error());
    // An address (an IPv6 one perhaps with its zone) is aimed at as written: no lookup can change
    // it. A name is aimed at its first address of the family the probes would ask it for.
    const bool written_as_address = address_literal_kind(target) != AddressLiteral::none ||
                                    target.find(':') != std::string::npos;
    std::vector<std::string> addresses;
    for (std::string& address : *resolved) {
        const AddressLiteral kind = address_literal_kind(address);
        // When ip_version is ipv6 the left comparison is false, so an address is kept if it is not
        // IPv4; when it is ipv4, an address is kept if it is IPv4.
        const bool wanted = written_as_address || tunnel.ip_version == IpVersion::any ||
                            (tunnel.ip_version == IpVersion::ipv4) == (kind == AddressLiteral::ipv4);
        if (wanted) addresses.push_back(std::move(address));
    }
    if (addresses.empty())
        return fail("no addresses found for " + target + " matching " +
                    (tunnel.ip_version == IpVersion::ipv4 ? "IPv4" : "IPv6"));
    // Each kept address is judged although only the first is used, so a name with one address on
    // this node is refused as a whole.
    for (const std::string& address : addresses)
        if (Status verdict = judged(address, std::nullopt); !verdict) return fail(verdict.error());
    return std::optional<std::string>(written_as_address ? target : addresses.front());
}

// Works on a copy, so the caller still has the target as stored for display. Without a checked
// address the copy is unchanged.
TunnelCheck aimed_at(const TunnelCheck& tunnel, const std::optional<std::string>& checked_address) {
    TunnelCheck aimed = tunnel;
    if (checked_address) aimed.inner_probe = checked_address;
    return aimed;
}

PingRoundTrips parse_ping_rtt_summary(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        const std::size_t equals = line.find('=');
        // Looks for ping's closing line, such as "rtt min/avg/max/mdev = 0.045/0.052/0.060/0.005
        // ms". Its first word after the equals sign splits into four parts, of which the first
        // three are read and the fourth is ignored.
        if (line.find("min/avg/max") == std::string_view::npos || equals == std::string_view::npos) continue;
        std::string_view value = line.substr(equals + 1);
        value = trim(value.substr(0, value.find('=')));
        const auto words = split_white_space(value);
        const std::string_view first_word = words.empty() ? std::string_view() : words.front();
        std::vector<std::string_view> parts;
        // The last part has no slash after it, so it is stored before the loop ends; empty parts
        // are kept, which holds the positions of min, avg and max.
        for (std::size_t start = 0;;) {
            const std::size_t slash = first_word.find('/', start);
            parts.push_back(first_word.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        if (parts.size() < 3) continue;
        return PingRoundTrips{parse_decimal_float(parts[0]), parse_decimal_float(parts[1]), parse_decimal_float(parts[2])};
    }
    return {};
}

// Starts one ping process per sample instead of one for all four, so that the job can show new
// figures after each. Returns true when at least one sample was answered.
bool run_diagnostics_ping_stage(DiagnosticsJobTable& jobs, const TunnelCheck& tunnel, const std::string& job_id,
                                std::chrono::milliseconds pause) {
    const std::string target(trim(tunnel.inner_probe.value_or("")));
    if (target.empty()) {
        update_job(jobs, job_id, [](TunnelDiagnosticsJob& job) {
            job.ping.phase = "error";
            job.ping.error = std::string(kNoInnerProbe);
        });
        return false;
    }
    update_job(jobs, job_id, [](TunnelDiagnosticsJob& job) {
        job.ping.phase = "running";
        job.ping.raw_output.clear();
        job.ping.error.reset();
    });

    std::vector<double> round_trips;
    uint32_t lost = 0;
    std::vector<std::string> texts;
    for (uint32_t sample = 1; sample <= kDiagnosticsPingSamples; ++sample) {
        auto run = run_process(ProcessRequest{"ping", build_ping_args(tunnel, target, 1), std::nullopt, {}});
        std::string text;
        if (!run) {
            // A ping that cannot be started counts as a lost sample, and its cause goes into the
            // raw output, where the failure cause is searched for.
            text = "failed to run ping: " + start_failure_cause("ping", run.error());
            ++lost;
        } else {
            text = run->combined_output();
            // The exit code is not consulted: a sample counts as answered when an average can be
            // read. With a single packet, that average is the packet's own round trip.
            if (const auto avg = parse_ping_rtt_summary(text).avg) round_trips.push_back(*avg);
            else ++lost;
        }
        texts.push_back(truncate_chars(text, kSampleTextChars));

        // Built anew for every sample because it replaces the job's whole ping record below. A
        // value not set here would be lost from the job.
        DiagnosticsPingSummary figures;
        if (!round_trips.empty()) {
            figures.avg_latency_ms = std::accumulate(round_trips.begin(), round_trips.end(), 0.0) /
                                     static_cast<double>(round_trips.size());
            figures.min_latency_ms = *std::min_element(round_trips.begin(), round_trips.end());
            figures.max_latency_ms = *std::max_element(round_trips.begin(), round_trips.end());
        }
        // Divides by the samples sent so far, not by the planned four: one loss reads 50 percent
        // after the second sample and 25 after the fourth.
        figures.packet_loss_percent = static_cast<double>(lost) / static_cast<double>(sample) * 100.0;
        const bool last = sample == kDiagnosticsPingSamples;
        // One answered sample out of four is enough for "completed"; the losses then show in the
        // packet loss figure.
        figures.phase = !last ? "running" : round_trips.empty() ? "error" : "completed";
        if (last && round_trips.empty()) figures.error = "all ping samples failed";
        figures.completed_samples = sample;
        figures.raw_output = join_samples(texts);
        update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
            job.ping = figures;
            raise_elapsed_seconds(job, sample);
        });
        if (!last) std::this_thread::sleep_for(pause);
    }
    return !round_trips.empty();
}

void run_diagnostics_job(const std::shared_ptr<DiagnosticsJobTable>& shared_jobs, const std::string& db_path,
                         const std::string& check_id, const std::string& job_id, const DiagnosticsTimings& timings) {
    DiagnosticsJobTable& jobs = *shared_jobs;
    auto monitor = load_tunnel_monitor(db_path, check_id);
    if (!monitor) {
        fail_whole_job(jobs, job_id, monitor.error());
        return;
    }
    // Every probe of the job goes to the address judged here, never to a name looked up again.
    const auto checked = checked_inner_probe_address(monitor->tunnel, timings.route_query_limit);
    // After a failed check this is the monitor's tunnel unchanged, used just to fill in the job's
    // fields before the job is failed.
    const TunnelCheck tunnel = aimed_at(monitor->tunnel, checked ? *checked : std::nullopt);
    const std::optional<std::string> bind_address = checked ? tunnel_bind_address(tunnel) : std::nullopt;
    // Comes before the check's verdict is acted on, so that a job refused for its target still
    // shows its label, interface and target. The target is shown as stored, not as the resolved
    // address.
    update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
        job.check_id = monitor->row.check_id;
        job.label = monitor->row.label;
        job.interface = tunnel_probe_interface(tunnel);
        job.inner_probe = monitor->tunnel.inner_probe;
        job.bind_ip = bind_address;
    });
    if (!checked) {
        fail_whole_job(jobs, job_id, checked.error());
        return;
    }

    auto worker_failed = [&](std::string_view stage, const std::function<void(TunnelDiagnosticsJob&, const std::string&)>& mark) {
        // `mark` is copied into the returned function because the original argument is gone by the
        // time that function runs.
        return [&jobs, &job_id, stage, mark](const std::string& cause) {
            const std::string error = "failed to start the " + std::string(stage) + " worker: " + cause;
            update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) { mark(job, error); });
        };
    };
    // Ping starts before the iperf3 servers are looked at, so it still yields its figures when
    // they are not available. The captured locals stay valid because the workers are joined before
    // this function ends.
    StageWorker ping([&] { return run_diagnostics_ping_stage(jobs, tunnel, job_id, timings.ping_pause); },
                     worker_failed("ping", [](TunnelDiagnosticsJob& job, const std::string& error) {
                         job.ping.phase = "error";
                         job.ping.error = error;
                     }));

    // An empty optional stands for a transfer that was not started, and counts as failed in the
    // final verdict.
    std::optional<StageWorker> upload, download;
    Status servers = ensure_iperf_server(kIperfUploadPort);
    if (servers) servers = ensure_iperf_server(kIperfDownloadPort);
    if (!servers) {
        update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
            for (DiagnosticsTransfer* transfer : {&job.upload, &job.download}) {
                fail_stage(*transfer, servers.error());
                transfer->raw_output = servers.error();
            }
        });
    } else {
        // `reverse` is captured by value because each loop pass has its own variable, which is
        // gone before the worker ends.
        for (const bool reverse : {false, true}) {
            (reverse ? download : upload)
                .emplace(
                    [&, reverse] {
                        return run_iperf_stream(jobs, job_id, tunnel, bind_address, reverse,
                                                timings.iperf_time_limit);
                    },
                    worker_failed(direction_word(reverse), [reverse](TunnelDiagnosticsJob& job, const std::string& error) {
                        fail_stage(reverse ? job.download : job.upload, error);
                    }));
        }
    }

    // Each wait is a statement of its own. A single && chain would skip the later joins after a
    // failure, and the job would be marked finished while transfers were still running.
    const bool ping_ok = ping.wait();
    const bool upload_ok = upload && upload->wait();
    const bool download_ok = download && download->wait();
    update_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
        job.status = ping_ok && upload_ok && download_ok ? "completed" : "failed";
        raise_elapsed_seconds(job, job.total_seconds);
        job.finished_at_unix = unix_now();
    });
}

}  // namespace castellavor
