/*
 * Takes one tunnel check from its protocol to a result. The run is opened first and passed down
 * whichever path the protocol selects: ESP is judged by the kernel's xfrm states, TUN and the SSH
 * kinds have their own runners, and the others get a kernel interface that is created and then
 * probed. The paths here write into the run's one details map as they go, so what they learned
 * before a failure is already there when they report down.
 */
#include "tunnels/tunnel_check_driver.hpp"

#include "probes/ping_probe.hpp"
#include "probes/probe_run.hpp"
#include "tunnels/interface_counters.hpp"
#include "tunnels/interface_probe.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/ssh_tunnel.hpp"
#include "tunnels/tun_transport.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

namespace castellavor {
namespace {

// The value must directly follow its keyword and match it letter for letter. The bound is written
// i + 1 < size because size() - 1 would wrap around on an empty list.
bool listing_has_pair(const std::vector<std::string_view>& words, std::string_view keyword, const std::string& value) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == keyword && words[i + 1] == value) return true;
    return false;
}

CheckResult run_kernel_path(const TunnelCheck& check, Guarded<PersistedState>& state, ProbeRun& run,
                            const TunnelHost& host) {
    // Recorded before creation, so that a failed creation still leaves the tunnel's details in the
    // run.
    auto interface = record_tunnel_details(check, run.details());
    if (!interface) return run.down(interface.error());
    if (auto created = create_managed_tunnel(check, run.details(), host); !created) return run.down(created.error());
    return probe_tunnel_interface(check, *interface, state, run, host);
}

// The counters of a named ESP interface never change the outcome; failures stay silent.
void record_esp_counters(const TunnelCheck& check, Guarded<PersistedState>& state, ProbeRun& run,
                         const TunnelHost& host) {
    // The caller must have checked that the interface is set.
    auto counters = read_interface_counters(host.sys_class_net, *check.interface);
    if (!counters) return;
    uint64_t rx_delta = 0, tx_delta = 0;
    auto previous = record_tunnel_counters(state, check.id, *counters, run.observed_at_unix());
    // Both layers must hold a value before the earlier sample is read. Otherwise the deltas stay 0
    // while the totals are still recorded below.
    if (previous && previous->has_value()) {
        rx_delta = counter_delta(counters->rx_packets, (*previous)->rx_packets);
        tx_delta = counter_delta(counters->tx_packets, (*previous)->tx_packets);
    }
    CheckDetails& details = run.details();
    details["rx_packets"] = counters->rx_packets;
    details["tx_packets"] = counters->tx_packets;
    details["rx_packets_delta"] = rx_delta;
    details["tx_packets_delta"] = tx_delta;
}

CheckResult run_esp_path(const TunnelCheck& check, Guarded<PersistedState>& state, ProbeRun& run,
                         const TunnelHost& host) {
    CheckDetails& details = run.details();
    // Without an interface nothing is created, and the check only looks for a state that is
    // already there.
    if (check.interface) {
        details["interface"] = *check.interface;
        details["auto_create_interface"] = check.auto_create_interface;
        if (auto created = create_managed_tunnel(check, details, host); !created) {
            run.set_endpoint(*check.interface);
            return run.down(created.error());
        }
    }
    auto listing = run_ip({"xfrm", "state"});
    // Being unable to list the states also counts as down, but with a message of its own, apart
    // from a state that was not found.
    if (!listing) return run.down("failed to inspect xfrm state with iproute2: " + listing.error());
    const bool present = xfrm_state_matches(*listing, check);
    details["xfrm_state_present"] = present;
    if (check.local_outer) details["local_outer"] = *check.local_outer;
    if (check.outer_remote) details["outer_remote"] = *check.outer_remote;
    if (check.interface) {
        details["interface"] = *check.interface;
        record_esp_counters(check, state, run, host);
    }
    run.set_endpoint(check.outer_remote);
    // Judged only after the addresses and counters are recorded, so a down result carries them
    // too.
    if (!present) return run.down("matching xfrm state was not found");
    if (!check.inner_probe) return run.up("matching xfrm state found");

    details["inner_probe"] = *check.inner_probe;
    if (check.interface) details["inner_probe_bind"] = *check.interface;
    // The tunnel's own interface wins; source_interface is only the fallback for a check that
    // names none.
    const std::optional<std::string> bind = check.interface ? check.interface : check.source_interface;
    auto ping = ping_target_once(std::string(trim(*check.inner_probe)), check.ip_version, check.timeout_ms, bind);
    // From here on the endpoint is the inner target instead of the outer peer, whether or not the
    // ping succeeded.
    run.set_endpoint(*check.inner_probe);
    if (!ping) return run.down("xfrm state found but protected probe failed: " + ping.error());
    if (ping->latency_ms) details["inner_probe_rtt_ms"] = *ping->latency_ms;
    details["inner_probe_output"] = ping->output;
    return run.finish_with(CheckStatus::up, "esp xfrm state found and protected probe succeeded", ping->latency_ms);
}

}  // namespace

// These are values of the IP header's protocol field. 0 marks the kinds without a number of their
// own: WireGuard, for one, travels inside UDP and SSH inside TCP.
int tunnel_protocol_number(TunnelProtocol protocol) {
    switch (protocol) {
        case TunnelProtocol::gre: return 47;
        case TunnelProtocol::ipv4_ip_in_ip: return 4;
        case TunnelProtocol::ipip: return 94;
        case TunnelProtocol::ipv6_encapsulation: return 41;
        case TunnelProtocol::etherip: return 97;
        case TunnelProtocol::encap: return 98;
        case TunnelProtocol::l2tp: return 115;
        case TunnelProtocol::esp: return 50;
        case TunnelProtocol::wireguard:
        case TunnelProtocol::tun:
        case TunnelProtocol::ssh:
        case TunnelProtocol::reverse_ssh: return 0;
    }
    // The switch has no default, so a compiler can warn about an enumerator left out; this return
    // covers a value outside the list.
    return 0;
}

// Whole tokens: a plain substring test would let 10.0.0.1 match a state of 10.0.0.12.
bool xfrm_state_matches(std::string_view listing, const TunnelCheck& check) {
    // With neither outer address set there is nothing to compare, so any text in the listing
    // counts as a match.
    if (!check.local_outer && !check.outer_remote) return !is_blank(listing);
    const auto words = split_white_space(listing);
    if (check.local_outer && !listing_has_pair(words, "src", *check.local_outer)) return false;
    if (check.outer_remote && !listing_has_pair(words, "dst", *check.outer_remote)) return false;
    return true;
}

// Only the TUN and SSH runners take the interval; run_tun_transport derives from it how long the
// tunnel is held after its probe.
CheckResult run_tunnel_check(const TunnelCheck& check, Guarded<PersistedState>& state,
                             uint64_t effective_interval_secs, const TunnelHost& host) {
    ProbeRun run(check.id, "tunnel", check.ip_version);
    run.details()["protocol"] = std::string(enum_json_text(check.protocol));
    run.details()["protocol_number"] = tunnel_protocol_number(check.protocol);
    switch (check.protocol) {
        case TunnelProtocol::esp: return run_esp_path(check, state, run, host);
        case TunnelProtocol::tun: return run_tun_transport(check, state, effective_interval_secs, run, host);
        case TunnelProtocol::ssh: return run_ssh_tunnel(check, state, effective_interval_secs, run, host);
        case TunnelProtocol::reverse_ssh:
            return run_reverse_ssh_tunnel(check, state, effective_interval_secs, run, host);
        case TunnelProtocol::gre:
        case TunnelProtocol::ipv4_ip_in_ip:
        case TunnelProtocol::ipip:
        case TunnelProtocol::ipv6_encapsulation:
        case TunnelProtocol::etherip:
        case TunnelProtocol::encap:
        case TunnelProtocol::l2tp:
        // These kinds are named one by one instead of under a default, so a new protocol does not
        // slip onto the kernel path unnoticed by compiler warnings.
        case TunnelProtocol::wireguard: break;
    }
    return run_kernel_path(check, state, run, host);
}

}  // namespace castellavor
