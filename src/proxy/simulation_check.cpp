/*
 * Runs one simulation check and picks the kind of probe from the proxy type. SOCKS5, HTTP and
 * HTTPS proxies go straight to the curl-based probe; WireGuard is judged by interface state, peer
 * handshake and pings; the remaining types depend on their local entry, which is either a direct
 * TCP test or the curl-based probe. A single ProbeRun goes through all steps and gathers details
 * and endpoint. The interface and peer steps return a result only when they fail, so an empty
 * optional means the caller goes on.
 */
#include "proxy/simulation_check.hpp"

#include "proxy/proxy_backed_probe.hpp"
#include "proxy/simulation_endpoint.hpp"
#include "proxy/wireguard_peers.hpp"
#include "probes/ping_probe.hpp"
#include "probes/probe_network.hpp"
#include "probes/probe_run.hpp"
#include "tunnels/interface_counters.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace castellavor {
namespace {

// Plain text, not a WireGuard message, so a WireGuard peer will not answer it; sending it shows
// only that the datagram could leave this machine.
constexpr std::string_view kWireGuardProbePayload = "castellavor-wireguard-probe";
constexpr std::string_view kHealthyMessage = "WireGuard interface and peer state look healthy";

// Copies the check's settings into the details before any probing, so that every result carries
// them. What is added here becomes part of the result: the user name, the password and the
// imported profile are not in the list.
void record_base_details(const V2raySimulationCheck& check, CheckDetails& details) {
    details["proxy_type"] = std::string(enum_json_text(check.proxy_type));
    details["local_entry_type"] = std::string(enum_json_text(check.local_entry_type));
    // Holds pointers to avoid copying each optional; they are valid only as long as the check is.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"proxy_host", &check.proxy_host},   {"test_url", &check.test_url},
        {"server_host", &check.server_host}, {"server_name", &check.server_name},
        {"transport", &check.transport},     {"wireguard_interface", &check.wireguard_interface},
        {"wireguard_peer", &check.wireguard_peer}, {"inner_probe", &check.inner_probe},
        {"source_interface", &check.source_interface}};
    // Unset fields leave no key at all, whereas a field set to an empty text is recorded as empty.
    for (const auto& [key, value] : texts)
        if (*value) details[key] = **value;
    if (check.proxy_port) details["proxy_port"] = *check.proxy_port;
    if (check.server_port) details["server_port"] = *check.server_port;
    if (check.max_handshake_age_secs) details["max_handshake_age_secs"] = *check.max_handshake_age_secs;
}

// Dereferences host and port without a test; callers must have made sure that both are set.
std::string server_endpoint_text(const V2raySimulationCheck& check) {
    return *check.server_host + ":" + std::to_string(*check.server_port);
}

// The interface's presence, operstate and counters. Nothing when it passes.
std::optional<CheckResult> probe_wireguard_interface(const std::string& interface, ProbeRun& run,
                                                     const std::string& net_class_dir) {
    // Linux shows each network interface as an entry under /sys/class/net, so looking for that
    // path is enough to see whether the interface exists.
    const std::string directory = join_path(net_class_dir, interface);
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return run.down("WireGuard interface not found: " + interface);
    auto operstate = read_trimmed_file(join_path(directory, "operstate"));
    if (!operstate) return run.down("failed to read WireGuard interface operstate: " + operstate.error());
    run.details()["operstate"] = *operstate;
    // Only "down" fails. Demanding "up" would reject working tunnels, as WireGuard interfaces
    // commonly report "unknown".
    if (to_lower_ascii(*operstate) == "down") return run.down("WireGuard interface " + interface + " is down");
    // Counters are extra information: if they cannot be read, the four details are left out and
    // the check goes on.
    if (auto counters = read_interface_counters(net_class_dir, interface)) {
        run.details()["rx_packets"] = counters->rx_packets;
        run.details()["tx_packets"] = counters->tx_packets;
        run.details()["rx_bytes"] = counters->rx_bytes;
        run.details()["tx_bytes"] = counters->tx_bytes;
    }
    return std::nullopt;
}

// The selected peer and the age of its handshake. Nothing when it passes.
std::optional<CheckResult> probe_wireguard_peer(const V2raySimulationCheck& check, ProbeRun& run) {
    auto status = inspect_wireguard_peer(check);
    if (!status) return run.down(status.error());
    run.details()["selected_peer"] = status->peer;
    if (status->endpoint) run.details()["peer_endpoint"] = *status->endpoint;
    if (!status->latest_handshake_unix) {
        // A peer without a handshake fails only when the check sets an age limit; otherwise having
        // found the peer is enough.
        if (check.max_handshake_age_secs) return run.down("matching WireGuard peer has no recorded handshake yet");
        return std::nullopt;
    }
    const uint64_t handshake = *status->latest_handshake_unix;
    const uint64_t now = unix_now();
    // A handshake stamped later than this machine's clock counts as age 0. With now 100 and
    // handshake 105, the bare unsigned subtraction would wrap to a huge age and fail a fresh peer.
    const uint64_t age = now > handshake ? now - handshake : 0;
    run.details()["latest_handshake_unix"] = handshake;
    run.details()["handshake_age_secs"] = age;
    // The limit itself still passes: with 180 set, an age of 180 is accepted and 181 is not.
    if (check.max_handshake_age_secs && age > *check.max_handshake_age_secs)
        return run.down("WireGuard handshake is older than " + std::to_string(*check.max_handshake_age_secs) + " seconds");
    return std::nullopt;
}

// Goes from the outside in: interface, peer, then a ping through the tunnel. Each stage runs only
// if the check has settings for it, and the first failure ends the probe, so a failed ping is
// reported only once the earlier stages have passed.
CheckResult probe_wireguard_tunnel(const V2raySimulationCheck& check, ProbeRun& run, const std::string& net_class_dir) {
    if (check.wireguard_interface) {
        run.set_endpoint(*check.wireguard_interface);
        if (auto failed = probe_wireguard_interface(*check.wireguard_interface, run, net_class_dir)) return *failed;
    }
    if (check.wireguard_peer || check.max_handshake_age_secs)
        if (auto failed = probe_wireguard_peer(check, run)) return *failed;
    if (!check.inner_probe) return run.up(std::string(kHealthyMessage));

    run.set_endpoint(*check.inner_probe);
    // Without a source of its own the ping uses the WireGuard interface, so that it tests the
    // tunnel and not another route to the same address.
    const std::optional<std::string> source = check.source_interface ? check.source_interface : check.wireguard_interface;
    auto ping = ping_target_once(*check.inner_probe, check.ip_version, check.timeout_ms, source);
    if (!ping) return run.down("WireGuard inner probe failed: " + ping.error());
    if (ping->latency_ms) run.details()["inner_probe_rtt_ms"] = *ping->latency_ms;
    run.details()["inner_probe_output"] = ping->output;
    // A ping can succeed without a readable round-trip time; the result is then up all the same,
    // only without the latency.
    if (ping->latency_ms) return run.up_after("WireGuard inner probe succeeded", *ping->latency_ms);
    return run.up("WireGuard inner probe succeeded");
}

// One datagram to the remote endpoint (no answer awaited), then an outer ping to its host.
CheckResult probe_wireguard_endpoint(const V2raySimulationCheck& check, ProbeRun& run) {
    auto address = resolve_probe_address(*check.server_host, *check.server_port, check.ip_version);
    if (!address) {
        run.set_endpoint(server_endpoint_text(check));
        return run.down(address.error());
    }
    run.details()["resolved_address"] = probe_address_text(*address);
    run.reached(*address);
    auto socket = bind_udp_socket_for(*address);
    if (!socket) return run.down("failed to bind UDP socket for WireGuard probe: " + socket.error());
    // Set before anything is sent, so that a blocked send cannot hold up the check indefinitely.
    if (auto limited = set_write_timeout(socket->get(), probe_timeout_ms(check.timeout_ms)); !limited)
        return run.down("failed to set WireGuard UDP timeout: " + limited.error());
    // Connecting a UDP socket exchanges no packets; it fixes the destination for the send below
    // and can already fail, for instance when there is no route.
    if (auto connected = connect_socket(socket->get(), *address); !connected)
        return run.down("WireGuard endpoint connect failed: " + connected.error());
    ssize_t sent;
    // A signal may interrupt the call before the datagram is handed over, so EINTR means trying
    // again. MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    do sent = ::send(socket->get(), kWireGuardProbePayload.data(), kWireGuardProbePayload.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return run.down("WireGuard UDP probe send failed: " + os_error_text(errno));
    run.details()["bytes_sent"] = static_cast<uint64_t>(sent);

    auto ping = ping_target_once(*check.server_host, check.ip_version, check.timeout_ms, check.source_interface);
    // A failed outer ping does not turn the result down, since many hosts drop ICMP; the error
    // goes into the details and the message says that the probe was merely sent.
    if (!ping) {
        run.details()["outer_probe_error"] = ping.error();
        return run.up("WireGuard UDP endpoint probe was sent; add an interface or inner probe for deeper validation");
    }
    if (ping->latency_ms) run.details()["outer_probe_rtt_ms"] = *ping->latency_ms;
    run.details()["outer_probe_output"] = ping->output;
    return run.up("WireGuard endpoint probe succeeded");
}

CheckResult probe_wireguard(const V2raySimulationCheck& check, ProbeRun& run, const std::string& net_class_dir) {
    run.set_endpoint(simulation_endpoint_text(check));
    // An interface or inner probe takes precedence: the remote endpoint is then not contacted
    // here, even if the check names one.
    if (check.wireguard_interface || check.inner_probe) return probe_wireguard_tunnel(check, run, net_class_dir);
    if (!check.server_host || !check.server_port) return run.up(std::string(kHealthyMessage));
    return probe_wireguard_endpoint(check, run);
}

// Only that something accepts TCP at the remote listener; no proxy traffic.
CheckResult probe_direct_listener(const V2raySimulationCheck& check, ProbeRun& run) {
    run.set_endpoint(simulation_endpoint_text(check));
    if (!check.server_host) return run.down("direct listener mode needs a remote listener host and port");
    if (!check.server_port) return run.down("remote listener port is required when no local entry is configured");
    run.details()["simulation_mode"] = "direct_listener_reachability";
    const std::string type(enum_json_text(check.proxy_type));
    auto address = resolve_probe_address(*check.server_host, *check.server_port, check.ip_version);
    if (!address) {
        run.set_endpoint(server_endpoint_text(check));
        return run.down(address.error());
    }
    run.details()["resolved_address"] = probe_address_text(*address);
    run.reached(*address);
    auto connection = connect_tcp_with_timeout(*address, check.timeout_ms);
    if (!connection) return run.down(type + " direct listener TCP connect failed: " + connection.error());
    return run.up_without_latency(type + " direct listener TCP reachability check succeeded; this is not a full proxy simulation");
}

// Meant for a check that lacks the entry's host, its port or both. With neither set it explains
// why an entry is needed; with one set it asks for the other half.
std::string missing_entry_message(const V2raySimulationCheck& check) {
    if (!check.proxy_host && !check.proxy_port)
        return "this VMess/VLESS/Trojan/Shadowsocks monitor needs a local SOCKS/HTTP entry to do a real client-style "
               "simulation; switch Local Entry Type to Direct only if you intentionally want listener reachability instead";
    return std::string(enum_json_text(check.local_entry_type)) +
           " local entry is configured but incomplete; add the missing host or port and the probe will use " +
           std::string(default_proxy_test_url) + " automatically when Test URL is left empty";
}

}  // namespace

ProxySimulationPlaces default_proxy_simulation_places() {
    // Supplies the system's real directories; the overload taking places lets a caller name
    // others.
    return {std::string(kSysClassNet), default_embedded_client_places()};
}

CheckResult run_proxy_simulation_check(const V2raySimulationCheck& check) {
    return run_proxy_simulation_check(check, default_proxy_simulation_places());
}

CheckResult run_proxy_simulation_check(const V2raySimulationCheck& check, const ProxySimulationPlaces& places) {
    ProbeRun run(check.id, "v2ray_simulation", check.ip_version);
    record_base_details(check, run.details());
    // For the three plain proxy types the entry follows from the type itself, and the check's
    // local_entry_type is only recorded, not consulted.
    switch (check.proxy_type) {
        case ProxyType::socks5:
            return run_proxy_backed_simulation(check, run, LocalEntryType::socks5, "proxy simulation request succeeded", places.embedded);
        case ProxyType::http:
            return run_proxy_backed_simulation(check, run, LocalEntryType::http, "proxy simulation request succeeded", places.embedded);
        case ProxyType::https:
            return run_proxy_backed_simulation(check, run, LocalEntryType::https, "proxy simulation request succeeded", places.embedded);
        case ProxyType::wireguard: return probe_wireguard(check, run, places.net_class_dir);
        // The other types leave the switch and are decided by their local entry below.
        default: break;
    }
    // Tested before the proxy host and port, so a check set to direct gets the listener test even
    // if an entry is also filled in.
    if (check.local_entry_type == LocalEntryType::direct) return probe_direct_listener(check, run);
    if (check.proxy_host && check.proxy_port)
        return run_proxy_backed_simulation(check, run, check.local_entry_type, "request succeeded", places.embedded);
    run.set_endpoint(simulation_endpoint_text(check));
    return run.down(missing_entry_message(check));
}

}  // namespace castellavor
