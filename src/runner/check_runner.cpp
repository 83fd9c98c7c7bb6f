/*
 * Decides whether a check is due, runs the probe for its kind and remembers the outcome. run_check
 * looks the check up in the shared persisted state, returns the stored result while the interval
 * has not passed, and otherwise probes and stores the new result under the same id. The state is
 * locked for the lookup and again for the store, with the probe between them outside the lock, so
 * a slow probe does not hold up other checks.
 */
#include "runner/check_runner.hpp"

#include "proxy/simulation_check.hpp"
#include "runner/dns_probe.hpp"
#include "runner/ping_probe.hpp"
#include "runner/probe_run.hpp"
#include "runner/socket_probes.hpp"
#include "runner/ssh_probe.hpp"
#include "runner/web_probe.hpp"
#include "util/clock.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// A check set to 3 seconds becomes due 10 seconds after its last run.
constexpr uint64_t kMinimumIntervalSecs = 10;

// A result for kinds whose probe is not part of this build.
CheckResult unsupported_kind_result(const CheckDefinition& definition) {
    const std::string kind(check_kind_name(definition));
    return ProbeRun(check_id(definition), kind, check_ip_version(definition))
        .down("checks of kind " + kind + " are not supported by this build");
}

// Kind and payload type must agree, as std::get throws std::bad_variant_access on a mismatch.
// Kinds that share a payload type are told apart by the extra argument.
CheckResult run_probe(const CheckDefinition& definition) {
    const auto& payload = definition.payload;
    switch (definition.kind) {
        case CheckKind::icmp: return probe_icmp(std::get<IcmpCheck>(payload));
        case CheckKind::tcp: return probe_tcp(std::get<SocketCheck>(payload));
        case CheckKind::udp: return probe_udp(std::get<UdpCheck>(payload));
        case CheckKind::ssh: return run_ssh_probe(std::get<SshCheck>(payload), "ssh");
        case CheckKind::sftp: return run_ssh_probe(std::get<SshCheck>(payload), "sftp");
        case CheckKind::http: return run_web_probe(std::get<WebCheck>(payload), false);
        case CheckKind::https: return run_web_probe(std::get<WebCheck>(payload), true);
        case CheckKind::dns: return probe_dns(std::get<DnsCheck>(payload));
        case CheckKind::rdp: return probe_rdp(std::get<RdpCheck>(payload));
        case CheckKind::ftp: return probe_ftp(std::get<FtpCheck>(payload));
        case CheckKind::v2ray_simulation:
            if (const auto* check = std::get_if<V2raySimulationCheck>(&payload)) return run_proxy_simulation_check(*check);
            break;
        case CheckKind::tunnel: break;
    }
    return unsupported_kind_result(definition);
}

}  // namespace

bool check_is_due(const PersistedState& state, const std::string& id, uint64_t interval_secs, uint64_t now) {
    const uint64_t interval = std::max(interval_secs, kMinimumIntervalSecs);
    const auto last_run = state.last_check_run_unix.find(id);
    // Both entries must exist, because run_check reads last_results with at() when this returns
    // false.
    if (last_run == state.last_check_run_unix.end() || !state.last_results.contains(id)) return true;
    // A last run later than now means the clock went back; probing again also keeps the unsigned
    // subtraction below from wrapping.
    if (last_run->second > now) return true;
    // With a last run at 100 and an interval of 10, 109 is too early and 110 is due.
    return now - last_run->second >= interval;
}

CheckResult run_check(const CheckDefinition& definition, const SharedPersistedState& state) {
    const std::string& id = check_id(definition);
    const uint64_t now = unix_now();
    if (auto access = state->lock()) {
        PersistedState& persisted = **access;
        if (!check_is_due(persisted, id, check_interval_secs(definition), now)) return persisted.last_results.at(id);
    }

    CheckResult result = run_probe(definition);

    // The next interval counts from the result's own time. Without the lock the result is still
    // returned, just not remembered.
    if (auto access = state->lock()) {
        (*access)->last_check_run_unix[id] = result.observed_at_unix;
        (*access)->last_results[id] = result;
    }
    return result;
}

// Hands the position back beside the result, so results that finish out of order can be put in
// place.
std::pair<std::size_t, CheckResult> run_check_worker(const CheckDefinition& definition, std::size_t position,
                                                     SharedPersistedState state) {
    return {position, run_check(definition, state)};
}

CheckResult probe_icmp(const IcmpCheck& check) {
    ProbeRun run(check.id, "icmp", check.ip_version);
    run.set_endpoint(check.target);
    run.details()["target"] = check.target;
    auto outcome = ping_target_once(check.target, check.ip_version, std::max<uint64_t>(check.timeout_ms, 1), std::nullopt);
    if (!outcome) return run.down(outcome.error());
    if (outcome->latency_ms) run.details()["rtt_ms"] = *outcome->latency_ms;
    run.details()["probe_output"] = outcome->output;
    // An echo without a measured time still counts as up.
    if (!outcome->latency_ms) return run.up_without_latency("icmp echo succeeded");
    return run.up_after("icmp echo succeeded", *outcome->latency_ms);
}

}  // namespace castellavor
