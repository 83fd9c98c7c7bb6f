/*
 * Judges a tunnel by its operstate, an optional ping through it and its packet counters, and turns
 * that into one check result. The ping outweighs the operstate in both directions, and the traffic
 * gate counts only when no ping succeeded and nothing has failed. Each probe that gets as far as
 * the counters replaces the check's stored sample, so deltas cover the time since the last such
 * probe. record_tunnel_details is a separate step that copies the configuration and yields the
 * interface name.
 */
#include "tunnels/interface_probe.hpp"

#include "probes/ping_probe.hpp"
#include "tunnels/interface_counters.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace castellavor {
namespace {

constexpr auto kInnerProbePause = std::chrono::milliseconds(100);

struct StateVerdict {
    bool good = false;
    std::string message;
};

StateVerdict judge_operstate(const std::string& interface, const std::string& operstate, const std::string& expected) {
    const std::string actual = to_lower_ascii(operstate);
    const std::string wanted = to_lower_ascii(expected);
    // Many tunnel devices have no carrier to report and stay at "unknown", so that counts as up,
    // but only when "up" is expected. Any other expected state must match exactly, apart from
    // letter case.
    const bool unknown_counts_as_up = wanted == "up" && actual == "unknown";
    StateVerdict verdict{actual == wanted || unknown_counts_as_up, {}};
    verdict.message = unknown_counts_as_up
                          ? "interface " + interface + " is administratively up (kernel operstate is unknown for this tunnel type)"
                          : "interface " + interface + " is " + operstate;
    return verdict;
}

// Requires inner_probe to be set, as does ping_through; both dereference it unchecked.
IpVersion inner_probe_version(const TunnelCheck& check) {
    // A link-local address written with its zone is IPv6 too: ping asked for IPv4 would refuse it.
    if (split_zoned_ipv6(trim(*check.inner_probe))) return IpVersion::ipv6;
    const auto address = parse_ip_address(trim(*check.inner_probe));
    // A host name has no family of its own, so the check's ip_version decides.
    if (!address) return check.ip_version;
    return address->v6 ? IpVersion::ipv6 : IpVersion::ipv4;
}

// The last attempt's outcome: a success, or the last error.
Result<PingOutcome> ping_through(const TunnelCheck& check, const std::string& interface, IpVersion version) {
    const unsigned attempts = inner_probe_attempts(check);
    // A placeholder that is never returned: inner_probe_attempts gives at least 1, so the loop
    // overwrites it.
    Result<PingOutcome> outcome = fail(std::string());
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        // Trimmed: blanks around a stored address would make ping look it up as a host name.
        outcome = ping_target_once(std::string(trim(*check.inner_probe)), version, check.timeout_ms, interface);
        // Leaving before the sleep puts pauses only between attempts: 12 failed attempts pause 11
        // times, 1.1 s in all.
        if (outcome || attempt == attempts) break;
        std::this_thread::sleep_for(kInnerProbePause);
    }
    return outcome;
}

}  // namespace

unsigned inner_probe_attempts(const TunnelCheck& check) {
    if (!check.auto_create_interface) return 1;
    const uint64_t window = std::max<uint64_t>(check.timeout_ms, 12000);
    // Adding 999 rounds up: a timeout of 2500 ms gives a window of 12000 and 12 attempts, 12500 ms
    // gives 13, and 20000 ms is cut to 15. The cap also keeps the cast to unsigned from losing
    // bits.
    return static_cast<unsigned>(std::min<uint64_t>((window + 999) / 1000, 15));
}

Result<std::string> record_tunnel_details(const TunnelCheck& check, CheckDetails& details) {
    if (!check.interface) return fail("interface-based tunnel checks need an interface name");
    details["interface"] = *check.interface;
    details["auto_create_interface"] = check.auto_create_interface;
    // Unset optional fields leave no key in the details, so a reader can tell unset from empty.
    const auto put = [&](const char* key, const auto& field) {
        if (field) details[key] = *field;
    };
    put("outer_remote", check.outer_remote);
    put("local_outer", check.local_outer);
    put("source_interface", check.source_interface);
    put("inner_local_cidr", check.inner_local_cidr);
    // A "tun" monitor's key is the secret base of its ICMP transport.
    if (check.protocol != TunnelProtocol::tun) put("tunnel_key", check.tunnel_key);
    put("tun_transport", check.tun_transport);
    put("transport_port", check.transport_port);
    put("listen_port", check.listen_port);
    put("ssh_username", check.ssh_username);
    return *check.interface;
}

CheckResult probe_tunnel_interface(const TunnelCheck& check, const std::string& interface,
                                   Guarded<PersistedState>& state, ProbeRun& run, const TunnelHost& host) {
    CheckDetails& details = run.details();
    // The endpoint stays empty until operstate and counters have been read, so a result that ends
    // before then names no interface.
    run.set_endpoint(std::nullopt);
    auto directory = interface_sys_path(host.sys_class_net, interface);
    // A refused interface name takes the same path as an unreadable file, and its error ends up in
    // the same message.
    auto operstate = directory ? read_trimmed_file(join_path(*directory, "operstate")) : fail(directory.error());
    if (!operstate) return run.down("failed to read interface operstate: " + operstate.error());
    details["operstate"] = *operstate;
    auto counters = read_interface_counters(host.sys_class_net, interface);
    if (!counters) return run.down("failed to read interface counters: " + counters.error());

    const StateVerdict verdict = judge_operstate(interface, *operstate, check.expected_operstate);
    std::string message = verdict.message;
    bool failed = !verdict.good;
    bool inner_probe_succeeded = false;

    if (check.inner_probe) {
        details["inner_probe"] = *check.inner_probe;
        details["inner_probe_bind"] = interface;
        const IpVersion version = inner_probe_version(check);
        details["inner_probe_ip_version"] = std::string(enum_json_text(version));
        auto ping = ping_through(check, interface, version);
        // A failed ping brings the check down even when the operstate is as expected, and its
        // message replaces the one about the state.
        if (!ping) {
            message = "interface exists but inner probe failed: " + ping.error();
            failed = true;
        } else {
            if (ping->latency_ms) details["inner_probe_rtt_ms"] = *ping->latency_ms;
            details["inner_probe_output"] = ping->output;
            message = "interface " + interface + " is ready and inner probe succeeded";
            // The ping itself moved packets, so the counters are read again to include them. If
            // this second read fails, the sample from before the ping is kept and the check goes
            // on.
            if (auto again = read_interface_counters(host.sys_class_net, interface)) counters = *again;
            // An answer through the interface proves that it works, so it clears a failure from an
            // unexpected operstate.
            failed = false;
            inner_probe_succeeded = true;
        }
    }

    details["rx_packets"] = counters->rx_packets;
    details["tx_packets"] = counters->tx_packets;
    details["rx_bytes"] = counters->rx_bytes;
    details["tx_bytes"] = counters->tx_bytes;

    run.set_endpoint(interface);
    // Recorded before the result is decided, so a check that is down or degraded also leaves a
    // sample for the next probe.
    auto previous = record_tunnel_counters(state, check.id, *counters, run.observed_at_unix());
    if (!previous) return run.down(previous.error());
    // Without an earlier sample the delta is 0. It is also 0 when the counter went backwards, as
    // after the interface was recreated: 500 before and 20 now gives 0, and the next probe
    // compares with 20.
    const uint64_t rx_delta = *previous ? counter_delta(counters->rx_packets, (*previous)->rx_packets) : 0;
    const uint64_t tx_delta = *previous ? counter_delta(counters->tx_packets, (*previous)->tx_packets) : 0;
    details["rx_packets_delta"] = rx_delta;
    details["tx_packets_delta"] = tx_delta;

    if (inner_probe_succeeded || failed || !check.require_bidirectional_traffic)
        return run.finish_with(failed ? CheckStatus::down : CheckStatus::up, message, run.elapsed_ms());
    if (*previous) {
        // Both directions must reach their minimum. With minimums of 1, going from rx 100, tx 50
        // to rx 130, tx 50 gives deltas 30 and 0, which is degraded.
        if (rx_delta < check.min_rx_packets_delta || tx_delta < check.min_tx_packets_delta)
            return run.finish_with(CheckStatus::degraded,
                                   "interface is up but traffic deltas are below threshold (rx_delta=" +
                                       std::to_string(rx_delta) + ", tx_delta=" + std::to_string(tx_delta) + ")",
                                   run.elapsed_ms());
        return run.up(message);
    }
    // On the first probe there are no deltas, so the interface's total counts stand in: packets in
    // both directions are enough for up, whatever the configured minimums.
    if (counters->rx_packets != 0 && counters->tx_packets != 0) return run.up(message);
    return run.finish_with(CheckStatus::degraded, "interface is up but no bidirectional traffic baseline exists yet",
                           run.elapsed_ms());
}

}  // namespace castellavor
