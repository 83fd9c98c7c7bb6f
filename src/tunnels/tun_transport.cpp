#include "tunnels/tun_transport.hpp"

#include "tunnels/inner_addressing.hpp"
#include "tunnels/interface_probe.hpp"
#include "tunnels/ptunnel_account.hpp"
#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/tun_helper_lanes.hpp"
#include "tunnels/tunnel_defaults.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <mutex>

#include <unistd.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The ICMP transport runs one lane.
constexpr uint64_t kIcmpLanes = 1;
constexpr std::string_view kLanePasswordLabel = "lnpwd";
constexpr std::string_view kLaneMagicLabel = "lnmgc";
constexpr std::string_view kMagicLabel = "cvmagc";
constexpr std::string_view kLaneKeyLabel = "lnprf";
constexpr std::size_t kLanePasswordBytes = 16;
constexpr uint64_t kShortestInterfaceWaitMs = 12000;
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::size_t kLaneRefusalChars = 220;
// How the node's programs word the error they end with.
constexpr std::string_view kHelperErrorPrefix = "error: ";

// ICMP runs of different monitors would fight over the same ICMP traffic: one at a time.
std::mutex& icmp_transport_lock() {
    static std::mutex lock;
    return lock;
}

std::string join_words(const ArgList& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// A listener takes connections or datagrams only from its peer, so it needs the peer's address.
Result<std::string> listener_peer_ip(const std::string& outer_remote) {
    if (auto address = normalize_ip_address(outer_remote)) return *address;
    return fail("a TUN listener accepts only its peer, so Outer Remote must be the peer's IP address, got " +
                outer_remote);
}

// Everything one run keeps between its steps.
struct TunRun {
    const TunnelCheck& check;
    const TunnelHost& host;
    std::string transport;
    std::string interface;
    TunRole role;
    uint64_t hold_ms;
    CheckDetails& details;
    TunnelProcessGuard& guard;
    std::optional<LanePortFence>& fence;
    std::optional<std::size_t> helper_child = {};  // the tun-helper's place in the guard
};

Result<std::string> current_program_path(const TunnelHost& host) {
    if (host.program_file) return *host.program_file;
    auto located = locate_running_program();
    if (located) return *located;
    std::string cause = located.error();
    constexpr std::string_view kPrefix = "failed to locate current binary: ";
    if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
    return fail("failed to resolve current castellavor binary path: " + cause);
}

std::string tun_helper_log_name(const std::string& interface) { return "tun-helper-" + interface + ".log"; }

// The helper's program; its log lives in the private log directory.
Result<std::string> helper_program(const TunRun& tun) {
    auto program = current_program_path(tun.host);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_log"] = join_path(tun.host.log_dir, tun_helper_log_name(tun.interface));
    return *program;
}

// The lane key goes on the helper's standard input: arguments and environments are open to
// more readers than a pipe of its own.
Status spawn_tun_helper_process(TunRun& tun, const std::string& program, const ArgList& args) {
    auto child = spawn_background_process(program, args, BackgroundLog{tun.host.log_dir, tun_helper_log_name(tun.interface)},
                                          "built-in tunnel helper",
                                          BackgroundInput{{}, tun_lane_key(*tun.check.tunnel_key) + "\n"});
    if (!child) return fail(child.error());
    tun.helper_child = tun.guard.child_count();
    tun.guard.add_child(std::move(*child));
    return ok();
}

// The forwarder's process id.
Result<pid_t> spawn_registered(TunRun& tun, const std::string& program, const ArgList& args) {
    auto child = spawn_background_process(program, args);
    if (!child) return fail(child.error());
    const pid_t pid = child->pid();
    tun.guard.add_child(std::move(*child));
    return pid;
}

// UDP and TCP: the helper's own lane to the peer, nothing between.
Status start_direct_lane(TunRun& tun, std::string_view carrier) {
    const TunnelCheck& check = tun.check;
    if (!check.transport_port)
        return fail("TUN over " + (carrier == "udp" ? tun.transport : std::string("TCP")) + " needs a transport port");
    // Its lanes prove the key; without one, an address would be all that told the peer apart.
    if (!has_tunnel_key(check)) return fail(tun_key_missing_text(tun.transport));
    auto lane = helper_lane_arguments(check, tun.role, carrier);
    if (!lane) return fail(lane.error());
    ArgList args{"tun-helper", "--interface", tun.interface};
    args.insert(args.end(), lane->begin(), lane->end());
    auto program = helper_program(tun);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_command"] = nlohmann::json::array({*program + " " + join_words(args)});
    return spawn_tun_helper_process(tun, *program, args);
}

// Up before any forwarder listens or connects.
Status raise_fence(TunRun& tun, const std::vector<FencedLanePort>& ports) {
    auto fence = LanePortFence::raise(ports);
    if (!fence) return fail(fence.error());
    tun.fence.emplace(std::move(*fence));
    return ok();
}


ArgList lane_args(const TunRun& tun, const std::string& secret, uint64_t lane, uint16_t bridge_port) {
    return ptunnel_lane_args(secret, lane, bridge_port, ptunnel_account(tun.host.ptunnel_account));
}

// The forwarders first: the helper takes lanes only from the processes they are, and the bridge
// port only connections of their account.
Status start_icmp_listener(TunRun& tun, const std::string& secret, uint16_t bridge_port) {
    if (auto fenced = raise_fence(tun, {{bridge_port, ptunnel_account(tun.host.ptunnel_account).uid}}); !fenced)
        return fenced;
    ArgList args{"tun-helper", "--interface", tun.interface, "--listen-addr",
                 std::string(kLoopback) + ":" + std::to_string(bridge_port), "--accept-from", std::string(kLoopback),
                 "--lanes", std::to_string(kIcmpLanes), "--stream-profile", "bulk"};
    for (uint64_t lane = 0; lane < kIcmpLanes; ++lane) {
        auto forwarder = spawn_registered(tun, "ptunnel-ng", lane_args(tun, secret, lane, bridge_port));
        if (!forwarder) return fail(forwarder.error());
        args.insert(args.end(), {"--accept-owner", std::to_string(*forwarder)});
    }
    auto program = helper_program(tun);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_command"] =
        nlohmann::json::array({*program + " " + join_words(args),
                               "ptunnel-ng x" + std::to_string(kIcmpLanes) + " -r127.0.0.1 -R" + std::to_string(bridge_port)});
    return spawn_tun_helper_process(tun, *program, args);
}

Status start_icmp_dialer(TunRun& tun, const std::string& secret, uint16_t bridge_port) {
    const TunnelCheck& check = tun.check;
    if (!check.listen_port) return fail("TUN over ICMP needs a local forward port");
    std::vector<uint16_t> forward_ports;
    std::vector<FencedLanePort> fenced;
    for (uint64_t lane = 0; lane < kIcmpLanes; ++lane) {
        forward_ports.push_back(static_cast<uint16_t>(*check.listen_port + lane));
        // The helper this node starts, as the node's own account, is the one that connects.
        fenced.push_back({forward_ports.back(), ::geteuid()});
    }
    if (auto raised = raise_fence(tun, fenced); !raised) return raised;
    ArgList helper_args{"tun-helper", "--interface", tun.interface, "--stream-profile", "bulk"};
    std::string ports;
    for (uint64_t lane = 0; lane < kIcmpLanes; ++lane) {
        const uint16_t port = forward_ports[lane];
        ArgList args{"-p", *check.outer_remote, "-l" + std::to_string(port)};
        const ArgList common = lane_args(tun, secret, lane, bridge_port);
        args.insert(args.end(), common.begin(), common.end());
        auto child = start_ptunnel_lane(args, port, std::max(tun.hold_ms, check.timeout_ms), tun.host.log_dir);
        if (!child) return fail(child.error());
        // The helper connects only while this forwarder alone listens on the port.
        const std::string owner = std::to_string(child->pid());
        tun.guard.add_child(std::move(*child));
        helper_args.insert(helper_args.end(), {"--connect-addr", std::string(kLoopback) + ":" + std::to_string(port),
                                               "--connect-owner", owner});
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    }
    auto program = helper_program(tun);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_command"] = nlohmann::json::array(
        {*program + " " + join_words(helper_args), "ptunnel-ng x" + std::to_string(kIcmpLanes) + " from " + *check.outer_remote + " local-forwards [" +
                       ports + "] -> 127.0.0.1:" + std::to_string(bridge_port)});
    return spawn_tun_helper_process(tun, *program, helper_args);
}

Status start_icmp(TunRun& tun) {
    if (!tun.check.transport_port) return fail("TUN over ICMP needs a bridge transport port");
    // Without a key the lanes' password and magic would follow from the monitor's id, which the
    // public status page shows: anybody could join the tunnel.
    if (!has_tunnel_key(tun.check)) return fail(tun_key_missing_text(tun.transport));
    const std::string secret = *tun.check.tunnel_key;
    tun.details["tun_lanes"] = kIcmpLanes;
    if (tun.role == TunRole::listener) return start_icmp_listener(tun, secret, *tun.check.transport_port);
    return start_icmp_dialer(tun, secret, *tun.check.transport_port);
}

Status start_transport(TunRun& tun) {
    const std::string carrier = tun.transport == "bip" ? "udp" : tun.transport;
    if (carrier == "icmp") return start_icmp(tun);
    return start_direct_lane(tun, carrier);
}

bool is_known_transport(const std::string& transport) {
    return transport == "udp" || transport == "tcp" || transport == "icmp" || transport == "bip";
}

std::optional<std::string> helper_log(const TunRun& tun) {
    auto log = read_file(join_path(tun.host.log_dir, tun_helper_log_name(tun.interface)));
    if (!log) return std::nullopt;
    return *log;
}

// The helper's first refusal of a lane since it last proved one, from its log: a peer with another
// key, or a stranger on the lane, would otherwise look like a peer that is down. A refusal before
// a lane was proven tells nothing of why the tunnel is down.
std::optional<std::string> lane_refusal(const TunRun& tun) {
    if (!lanes_prove_key(tun.transport)) return std::nullopt;
    auto log = helper_log(tun);
    if (!log) return std::nullopt;
    const std::size_t proven = log->rfind(kLaneProvenLine);
    const std::size_t at = log->find(kLaneRefusedLine, proven == std::string::npos ? 0 : proven);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + kLaneRefusedLine.size();
    return truncate_chars(log->substr(from, log->find('\n', from) - from), kLaneRefusalChars);
}

// A helper that ended before its interface appeared (its port was taken, say), in its own words.
std::optional<std::string> helper_ended(const TunRun& tun) {
    if (!tun.helper_child) return std::nullopt;
    auto status = tun.guard.child_exit_status(*tun.helper_child);
    if (!status) return std::nullopt;
    std::string said = *status;
    if (auto log = helper_log(tun)) {
        const std::size_t at = log->rfind(kHelperErrorPrefix);
        if (at != std::string::npos && (at == 0 || (*log)[at - 1] == '\n')) {
            const std::size_t from = at + kHelperErrorPrefix.size();
            said = truncate_chars(trim(log->substr(from, log->find('\n', from) - from)), kLaneRefusalChars);
        }
    }
    return "the tunnel helper ended before interface " + tun.interface + " appeared: " + said;
}

// The interface appears, comes up and gets its inner address; failures after it appeared name it.
Status prepare_interface(const TunRun& tun, ProbeRun& run) {
    const uint64_t wait_ms = std::max(tun.check.timeout_ms, kShortestInterfaceWaitMs);
    if (auto appeared = wait_for_interface(tun.host.sys_class_net, tun.interface, wait_ms, [&] { return helper_ended(tun); });
        !appeared)
        return appeared;
    run.set_endpoint(tun.interface);
    if (auto up = bring_interface_up(tun.interface); !up) return up;
    return configure_managed_inner_address(tun.check, tun.interface, run.details());
}

}  // namespace

TunRole tun_role(std::string_view local_outer, std::string_view outer_remote) {
    const auto local = parse_ip_address(local_outer);
    const auto remote = parse_ip_address(outer_remote);
    if (local && remote && local->v6 == remote->v6)
        return local->bytes < remote->bytes ? TunRole::listener : TunRole::dialer;
    return local_outer < outer_remote ? TunRole::listener : TunRole::dialer;
}

std::string tun_transport_name(const TunnelCheck& check) {
    const std::string name = check.tun_transport ? to_lower_ascii(trim(*check.tun_transport)) : std::string();
    return name.empty() ? "udp" : name;
}

bool lanes_prove_key(std::string_view transport) { return is_known_transport(std::string(transport)); }

std::string tun_key_missing_text(std::string_view transport) {
    return "TUN over " + to_upper_ascii(std::string(transport)) +
           " needs a tunnel key that only its two ends know: type one into \"Tunnel Key / IF-ID\" of this monitor and "
           "of the peer's (Edit), or save this monitor to have one generated and copy it from \"Peer Keys\" in its row to "
           "the peer's monitor";
}

Result<ArgList> helper_lane_arguments(const TunnelCheck& check, TunRole role, std::string_view carrier) {
    const bool ipv6 = uses_ipv6_outer(check);
    ArgList args;
    if (carrier == "udp") args = {"--carrier", "udp"};
    if (role == TunRole::listener) {
        auto peer = listener_peer_ip(*check.outer_remote);
        if (!peer) return fail(peer.error());
        args.insert(args.end(), {"--listen-addr", helper_listen_address(ipv6, *check.transport_port, false),
                                 "--accept-from", *peer});
        return args;
    }
    args.insert(args.end(), {"--connect-addr", join_host_port(*check.outer_remote, *check.transport_port, ipv6)});
    if (carrier == "udp" && check.listen_port)
        args.insert(args.end(), {"--source-port", std::to_string(*check.listen_port)});
    return args;
}

std::string helper_listen_address(bool ipv6, uint16_t port, bool loopback) {
    const char* host = ipv6 ? (loopback ? "[::1]:" : "[::]:") : (loopback ? "127.0.0.1:" : "0.0.0.0:");
    return host + std::to_string(port);
}

std::string join_host_port(std::string_view host, uint16_t port, bool ipv6) {
    if (!ipv6 && host.find(':') == std::string_view::npos) return std::string(host) + ":" + std::to_string(port);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Every lane value is a one-way derivation of the secret under a label of its own: the password
// reaches ptunnel-ng's argument list (which ptunnel-ng masks only once it runs) and the magic
// travels in every ICMP packet, and neither may give away the key or the lanes' proof key.
std::string tun_lane_password(std::string_view secret, uint64_t lane) {
    const std::string digest = hmac_sha256(secret, std::string(kLanePasswordLabel) + std::to_string(lane));
    return hex_lower(std::string_view(digest).substr(0, kLanePasswordBytes));
}

std::string tun_lane_key(std::string_view secret) { return hex_lower(hmac_sha256(secret, kLaneKeyLabel)); }

ArgList ptunnel_lane_args(const std::string& secret, uint64_t lane, uint16_t bridge_port,
                          const PtunnelAccount& account) {
    return {"-r" + std::string(kLoopback),
            "-R" + std::to_string(bridge_port),
            "-m",
            std::to_string(tun_lane_magic(secret, lane)),
            "-P" + tun_lane_password(secret, lane),
            "-u" + account.user,
            "-g" + account.group};
}

uint32_t tun_lane_magic(std::string_view secret, uint64_t lane) {
    const std::string digest =
        hmac_sha256(secret, std::string(kLaneMagicLabel) + std::to_string(lane) + std::string(kMagicLabel));
    uint32_t magic = 0;
    for (std::size_t i = 0; i < 4; ++i) magic = (magic << 8) | static_cast<unsigned char>(digest[i]);
    return magic == 0 ? 1 : magic;
}

CheckResult run_tun_transport(const TunnelCheck& check, Guarded<PersistedState>& state,
                              uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host) {
    const std::string transport = tun_transport_name(check);
    std::unique_lock<std::mutex> icmp_lock;
    if (transport == "icmp") icmp_lock = std::unique_lock<std::mutex>(icmp_transport_lock());

    CheckDetails& details = run.details();
    auto interface = record_tunnel_details(check, details);
    if (!interface) return run.down(interface.error());
    if (!check.outer_remote) return run.down("TUN tunnel creation needs Outer Remote set to the peer address");
    // The interface gets it once it appeared; a run that could not give it one never starts.
    if (auto inner_cidr = resolve_managed_inner_cidr(check); !inner_cidr) return run.down(inner_cidr.error());
    if (!check.local_outer) return run.down("managed TUN creation needs Outer Local set to this server address");
    const TunRole role = tun_role(*check.local_outer, *check.outer_remote);
    details["tun_role"] = role == TunRole::listener ? "listener" : "dialer";
    details["managed_tunnel_mode"] = "tun-" + transport;
    if (transport == "bip")
        details["managed_tunnel_note"] = "BIP compatibility mode uses the packet-oriented UDP carrier in this build";
    if (!is_known_transport(transport))
        return run.down("unsupported TUN transport " + transport + "; choose udp, tcp, icmp, or bip");
    // The name reaches program arguments and a log file name.
    if (auto valid = validate_interface_name(*interface); !valid) return run.down(valid.error());

    // Declared first so that it goes last, after the guard has ended the forwarders.
    std::optional<LanePortFence> fence;
    TunnelProcessGuard guard;
    TunRun tun{check, host, transport, *interface, role, tunnel_hold_ms(host, effective_interval_secs),
               details, guard, fence};
    if (auto started = start_transport(tun); !started) {
        guard.release();
        return run.down(started.error());
    }
    if (auto ready = prepare_interface(tun, run); !ready) {
        guard.release();
        return run.down(ready.error());
    }
    CheckResult result = probe_tunnel_interface(check, tun.interface, state, run, host);
    hold_tunnel(host, check.id, tun.hold_ms);
    guard.release();
    if (result.status == CheckStatus::down)
        if (auto refusal = lane_refusal(tun)) result.message += "; tunnel lane refused: " + *refusal;
    return result;
}

}  // namespace castellavor
