/*
 * Decides whether a check has to run, runs the probe that fits its payload and records the result
 * in the shared state. A worker thread enters through run_check_worker, which calls run_check;
 * that either returns the stored result or goes on to run_probe. There the definition is
 * normalised and screened before a probe sees it, and the payload's type then picks the probe. The
 * state is locked only for the lookup and for the final store, so checks on different threads can
 * probe at the same time.
 */
#include "monitor/check_runner.hpp"

#include "model/check_save_rules.hpp"
#include "model/check_value_readings.hpp"
#include "proxy/simulation_check.hpp"
#include "probes/dns_probe.hpp"
#include "probes/ping_probe.hpp"
#include "probes/probe_run.hpp"
#include "probes/socket_probes.hpp"
#include "probes/ssh_probe.hpp"
#include "probes/web_probe.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "util/clock.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// A result for kinds whose probe is not part of this build.
CheckResult unsupported_kind_result(const CheckDefinition& definition) {
    const std::string kind(check_kind_name(definition));
    return ProbeRun(check_id(definition), kind, check_ip_version(definition))
        .down("checks of kind " + kind + " are not supported by this build");
}

// One probe per payload alternative; the alternative alone decides which runs.
CheckResult probe_payload(const IcmpCheck& check) { return probe_icmp(check); }
CheckResult probe_payload(const SocketCheck& check) { return probe_tcp(check); }
CheckResult probe_payload(const UdpCheck& check) { return probe_udp(check); }
CheckResult probe_payload(const SshPayload& check) { return run_ssh_probe(check, "ssh"); }
CheckResult probe_payload(const SftpPayload& check) { return run_ssh_probe(check, "sftp"); }
// The flag is all that separates the two web calls: false for http, true for https.
CheckResult probe_payload(const HttpPayload& check) { return run_web_probe(check, false); }
CheckResult probe_payload(const HttpsPayload& check) { return run_web_probe(check, true); }
CheckResult probe_payload(const DnsCheck& check) { return probe_dns(check); }
CheckResult probe_payload(const RdpCheck& check) { return probe_rdp(check); }
CheckResult probe_payload(const FtpCheck& check) { return probe_ftp(check); }
CheckResult probe_payload(const V2raySimulationCheck& check) { return run_proxy_simulation_check(check); }

CheckResult run_probe(const CheckDefinition& stored, const SharedPersistedState& state, const TunnelHost& host) {
    // What an earlier version stored that its program reads one way only goes to the probe in
    // that form; a value the save would refuse now besides is never handed to a program that
    // would read it otherwise than the page shows it.
    const CheckDefinition definition = check_values_as_read(stored).definition;
    // A refused value ends as a down result with the refusal as its message, and no probe is
    // started.
    if (auto refusal = stored_value_refusal(definition))
        return ProbeRun(check_id(definition), std::string(check_kind_name(definition)), check_ip_version(definition))
            .down(*refusal);
    // Tunnel checks also need the shared state (counters, last creation) and the host's fixed paths.
    if (const auto* tunnel = std::get_if<TunnelCheck>(&definition.payload))
        return run_tunnel_check(*tunnel, *state, std::max(tunnel->interval_secs, kMinimumIntervalSecs), host);
    // Tunnel payloads have already returned above, because their probe needs more than the
    // payload.
    return std::visit(
        [&definition](const auto& payload) {
            // A payload type without a matching overload still compiles and yields a down result
            // at run time, so a forgotten overload shows up there and not as a build error.
            if constexpr (requires { probe_payload(payload); }) {
                return probe_payload(payload);
            } else {
                return unsupported_kind_result(definition);
            }
        },
        definition.payload);
}

}  // namespace

bool check_is_due(const PersistedState& state, const std::string& id, uint64_t interval_secs, uint64_t now) {
    // With a stored interval of 5 this is 10: after a run at 100 the check is not due at 109 (9 <
    // 10) and is due at 110.
    const uint64_t interval = std::max(interval_secs, kMinimumIntervalSecs);
    const auto last_run = state.last_check_run_unix.find(id);
    // Both entries must exist before the answer can be false; callers then read the last result
    // without testing for it.
    if (last_run == state.last_check_run_unix.end() || !state.last_results.contains(id)) return true;
    // Comes before the subtraction, which is unsigned and would wrap for a run time later than
    // now.
    if (last_run->second > now) return true;
    return now - last_run->second >= interval;
}

CheckResult run_check(const CheckDefinition& definition, const SharedPersistedState& state, const TunnelHost& host) {
    const std::string& id = check_id(definition);
    const uint64_t now = unix_now();
    // The lock lasts for this block only and is released before the probe. Two calls for the same
    // due id could therefore both probe, and the later store would win. If locking fails, the
    // probe runs anyway.
    if (auto access = state->lock()) {
        PersistedState& persisted = **access;
        // The at() cannot throw: a check is only not due when its last result is present, and the
        // lock is still held.
        if (!check_is_due(persisted, id, check_interval_secs(definition), now)) return persisted.last_results.at(id);
    }

    CheckResult result = run_probe(definition, state, host);

    // The run time stored is the result's own observation time, not the `now` read above. If this
    // lock fails, the result is still returned but not remembered, so the next cycle does not see
    // this run.
    if (auto access = state->lock()) {
        (*access)->last_check_run_unix[id] = result.observed_at_unix;
        (*access)->last_results[id] = result;
    }
    return result;
}

// The position passes through untouched so that the caller can file the result in the right slot.
// The state pointer is taken by value, so this call holds its own share of the state.
std::pair<std::size_t, CheckResult> run_check_worker(const CheckDefinition& definition, std::size_t position,
                                                     SharedPersistedState state, const TunnelHost& host) {
    return {position, run_check(definition, state, host)};
}

CheckResult probe_icmp(const IcmpCheck& check) {
    ProbeRun run(check.id, "icmp", check.ip_version);
    run.set_endpoint(check.target);
    // Set before the ping, so the target is already among the details if the ping fails.
    run.details()["target"] = check.target;
    auto outcome = ping_target_once(check.target, check.ip_version, std::max<uint64_t>(check.timeout_ms, 1), std::nullopt);
    if (!outcome) return run.down(outcome.error());
    if (outcome->latency_ms) run.details()["rtt_ms"] = *outcome->latency_ms;
    run.details()["probe_output"] = outcome->output;
    // A ping can succeed without a readable latency; the check is then up, with no rtt_ms detail.
    if (!outcome->latency_ms) return run.up_without_latency("icmp echo succeeded");
    return run.up_after("icmp echo succeeded", *outcome->latency_ms);
}

}  // namespace castellavor
