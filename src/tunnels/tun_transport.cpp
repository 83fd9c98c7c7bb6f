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
#include <cctype>
#include <mutex>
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

bool is_socat_word_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || c == '.' || c == '-' || c == '_' || c == '/';
}

// socat reads ",", ":", "!!", brackets and quotes inside an address text as structure, so a
// value carrying them could add options (files, users, programs) to the command.
Status check_socat_word(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_socat_word_char))
        return fail("cannot pass " + std::string(text) +
                    " to socat: only letters, digits, \".\", \"-\", \"_\" and \"/\" are allowed there");
    return ok();
}

// The dialer's destination: an IP address in canonical form, else a plain host name.
Result<std::string> socat_remote_host(const std::string& outer_remote) {
    if (auto address = parse_ip_address(outer_remote)) return canonical_ip_text(*address);
    if (auto checked = check_socat_word(outer_remote); !checked) return fail(checked.error());
    return outer_remote;
}

// A listener takes connections or datagrams only from its peer, so it needs the peer's address.
Result<std::string> listener_peer_ip(const std::string& outer_remote) {
    if (auto address = normalize_ip_address(outer_remote)) return *address;
    return fail("a TUN listener accepts only its peer, so Outer Remote must be the peer's IP address, got " +
                outer_remote);
}

Result<std::string> socat_peer_address(const TunnelCheck& check, TunRole role) {
    const bool ipv6 = uses_ipv6_outer(check);
    const std::string port = std::to_string(*check.transport_port);
    if (role == TunRole::listener) {
        auto peer = listener_peer_ip(*check.outer_remote);
        if (!peer) return fail(peer.error());
        // No "reuseaddr": with it on socat's socket, any account could bind the port beside it
        // (with its own) and take the peer's datagrams. A UDP port needs no reuse between runs.
        if (ipv6) return "UDP6-LISTEN:" + port + ",range=[" + *peer + "]/128";
        return "UDP4-LISTEN:" + port + ",range=" + *peer + "/32";
    }
    auto host = socat_remote_host(*check.outer_remote);
    if (!host) return fail(host.error());
    std::string address = ipv6 ? "UDP6:[" + *host + "]:" + port : "UDP4:" + *host + ":" + port;
    if (check.listen_port) address += ",sourceport=" + std::to_string(*check.listen_port);
    return address;
}

// Everything one run keeps between its steps.
struct TunRun {
    const TunnelCheck& check;
    const TunnelHost& host;
    std::string transport;
    std::string interface;
    std::string inner_cidr;
    TunRole role;
    uint64_t hold_ms;
    CheckDetails& details;
    TunnelProcessGuard& guard;
    std::optional<ForwardPortFence>& fence;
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
    tun.guard.add_child(std::move(*child));
    return ok();
}

Status spawn_registered(TunRun& tun, const std::string& program, const ArgList& args) {
    auto child = spawn_background_process(program, args);
    if (!child) return fail(child.error());
    tun.guard.add_child(std::move(*child));
    return ok();
}

Status start_udp(TunRun& tun) {
    if (!tun.check.transport_port) return fail("TUN over " + tun.transport + " needs a transport port");
    auto args = socat_arguments(tun.check, tun.role, tun.interface, tun.inner_cidr);
    if (!args) return fail(args.error());
    tun.details["managed_tunnel_command"] = nlohmann::json::array({"socat " + join_words(*args)});
    return spawn_registered(tun, "socat", *args);
}

Status start_tcp(TunRun& tun) {
    const TunnelCheck& check = tun.check;
    if (!check.transport_port) return fail("TUN over TCP needs a transport port");
    // Its lanes prove the key; without one, an address would be all that told the peer apart.
    if (!has_tunnel_key(check)) return fail(std::string(kTcpKeyMissing));
    const bool ipv6 = uses_ipv6_outer(check);
    ArgList args{"tun-helper", "--interface", tun.interface};
    if (tun.role == TunRole::listener) {
        auto peer = listener_peer_ip(*check.outer_remote);
        if (!peer) return fail(peer.error());
        args.insert(args.end(), {"--listen-addr", helper_listen_address(ipv6, *check.transport_port, false),
                                 "--accept-from", *peer});
    } else {
        args.insert(args.end(), {"--connect-addr", join_host_port(*check.outer_remote, *check.transport_port, ipv6)});
    }
    auto program = helper_program(tun);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_command"] = nlohmann::json::array({*program + " " + join_words(args)});
    return spawn_tun_helper_process(tun, *program, args);
}


ArgList lane_args(const TunRun& tun, const std::string& secret, uint64_t lane, uint16_t bridge_port) {
    return ptunnel_lane_args(secret, lane, bridge_port, ptunnel_account(tun.host.ptunnel_account));
}

Status start_icmp_listener(TunRun& tun, const std::string& secret, uint16_t bridge_port) {
    const ArgList args{"tun-helper", "--interface", tun.interface, "--listen-addr",
                       std::string(kLoopback) + ":" + std::to_string(bridge_port), "--accept-from", std::string(kLoopback),
                       "--lanes", std::to_string(kIcmpLanes), "--stream-profile", "bulk"};
    auto program = helper_program(tun);
    if (!program) return fail(program.error());
    tun.details["managed_tunnel_command"] =
        nlohmann::json::array({*program + " " + join_words(args),
                               "ptunnel-ng x" + std::to_string(kIcmpLanes) + " -r127.0.0.1 -R" + std::to_string(bridge_port)});
    if (auto helper = spawn_tun_helper_process(tun, *program, args); !helper) return helper;
    for (uint64_t lane = 0; lane < kIcmpLanes; ++lane)
        if (auto started = spawn_registered(tun, "ptunnel-ng", lane_args(tun, secret, lane, bridge_port)); !started)
            return started;
    return ok();
}

Status start_icmp_dialer(TunRun& tun, const std::string& secret, uint16_t bridge_port) {
    const TunnelCheck& check = tun.check;
    if (!check.listen_port) return fail("TUN over ICMP needs a local forward port");
    std::vector<uint16_t> forward_ports;
    for (uint64_t lane = 0; lane < kIcmpLanes; ++lane) forward_ports.push_back(static_cast<uint16_t>(*check.listen_port + lane));
    // Up before any forwarder listens.
    auto fence = ForwardPortFence::raise(forward_ports);
    if (!fence) return fail(fence.error());
    tun.fence.emplace(std::move(*fence));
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
    if (!has_tunnel_key(tun.check))
        return fail(std::string(kIcmpKeyMissing));
    const std::string secret = *tun.check.tunnel_key;
    tun.details["tun_lanes"] = kIcmpLanes;
    if (tun.role == TunRole::listener) return start_icmp_listener(tun, secret, *tun.check.transport_port);
    return start_icmp_dialer(tun, secret, *tun.check.transport_port);
}

Status start_transport(TunRun& tun) {
    const std::string carrier = tun.transport == "bip" ? "udp" : tun.transport;
    if (carrier == "udp") return start_udp(tun);
    if (carrier == "tcp") return start_tcp(tun);
    return start_icmp(tun);
}

bool is_known_transport(const std::string& transport) {
    return transport == "udp" || transport == "tcp" || transport == "icmp" || transport == "bip";
}

// The helper's first refusal of a lane, from its log: a peer with another key, or a stranger on
// the lane, would otherwise look like a peer that is down.
std::optional<std::string> lane_refusal(const TunRun& tun) {
    if (!lanes_prove_key(tun.transport)) return std::nullopt;
    auto log = read_file(join_path(tun.host.log_dir, tun_helper_log_name(tun.interface)));
    if (!log) return std::nullopt;
    const std::size_t at = log->find(kLaneRefusedLine);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + kLaneRefusedLine.size();
    return truncate_chars(log->substr(from, log->find('\n', from) - from), kLaneRefusalChars);
}

// The interface appears, comes up and gets its inner address; failures after it appeared name it.
Status prepare_interface(const TunRun& tun, ProbeRun& run) {
    const uint64_t wait_ms = std::max(tun.check.timeout_ms, kShortestInterfaceWaitMs);
    if (auto appeared = wait_for_interface(tun.host.sys_class_net, tun.interface, wait_ms); !appeared) return appeared;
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

bool lanes_prove_key(std::string_view transport) { return transport == "tcp" || transport == "icmp"; }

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

Result<ArgList> socat_arguments(const TunnelCheck& check, TunRole role, const std::string& interface,
                                const std::string& inner_cidr) {
    if (auto checked = check_socat_word(interface); !checked) return fail(checked.error());
    if (auto checked = check_socat_word(inner_cidr); !checked) return fail(checked.error());
    auto peer = socat_peer_address(check, role);
    if (!peer) return fail(peer.error());
    const uint64_t inactivity_secs = std::max<uint64_t>(3, (check.timeout_ms + 999) / 1000);
    return ArgList{"-d", "-d", "-T", std::to_string(inactivity_secs),
                   "TUN:" + inner_cidr + ",tun-name=" + interface + ",iff-up,iff-no-pi", *peer};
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
    auto inner_cidr = resolve_managed_inner_cidr(check);
    if (!inner_cidr) return run.down(inner_cidr.error());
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
    std::optional<ForwardPortFence> fence;
    TunnelProcessGuard guard;
    TunRun tun{check, host, transport, *interface, *inner_cidr, role, tunnel_hold_ms(host, effective_interval_secs),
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
