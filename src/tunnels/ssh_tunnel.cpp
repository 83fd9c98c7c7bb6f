#include "tunnels/ssh_tunnel.hpp"

#include "tunnels/inner_addressing.hpp"
#include "tunnels/interface_probe.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/owned_scratch.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <unistd.h>

#include <algorithm>

namespace castellavor {
namespace {

constexpr uint16_t kDefaultSshPort = 22;
constexpr uint64_t kShortestSessionWaitMs = 4000;
constexpr uint64_t kShortestDeviceWaitMs = 14000;
// The peer's login shell runs the configuration command only after reading its account's
// start-up files, which on some servers stall for a minute (a tool there waiting for a lock of
// its own); past this the command is ended, so a peer that never gets to it cannot hold the
// monitor cycle.
constexpr uint64_t kLongestPeerSetupMs = 90000;
constexpr std::size_t kSshLineChars = 300;
// A run's own directory in the node's key directory: this and six letters or digits (mkdtemp).
constexpr std::string_view kKeyDirPrefix = "castellavor-ssh-key-";

ArgList host_key_options(const std::string& known_hosts) {
    return {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known_hosts};
}

// "-i" and the key file when there is one, then "--" so that the destination never reads as an
// option, then the destination.
void append_destination(ArgList& args, const SshCredentials& credentials, const std::string& user,
                        const std::string& host) {
    if (credentials.key_file) args.insert(args.end(), {"-i", *credentials.key_file});
    args.insert(args.end(), {"--", user + "@" + host});
}

// Where a run's private key lives: a file of its own in a directory only the service can
// enter, under the node's key directory, both gone when the run ends (or, after a crash, at
// the next start).
struct KeyFile {
    std::optional<TemporaryDirectory> directory;
    std::string path;
};

Result<KeyFile> write_key_file(const TunnelCheck& check, std::string_view key, const std::string& key_dir) {
    const std::string failed = "failed to write temporary SSH private key: ";
    if (key_dir.empty()) return fail(failed + "no directory for SSH key files is set");
    if (auto made = ensure_dir(key_dir, 0700); !made) return fail(failed + made.error());
    auto directory = TemporaryDirectory::create(join_path(key_dir, std::string(kKeyDirPrefix) + "XXXXXX"));
    if (!directory) return fail(failed + directory.error());
    KeyFile file;
    file.path = join_path(directory->path(), "castellavor-ssh-key-" + std::to_string(fnv1a_32_nonzero(check.id)) + "-" +
                                                 std::to_string(unix_now()));
    file.directory.emplace(std::move(*directory));
    if (auto written = write_new_private_file(file.path, std::string(trim(key)) + "\n"); !written) {
        ::unlink(file.path.c_str());
        return fail(failed + written.error());
    }
    return file;
}

// The ssh session of one run: its child (the guard's first) and the log of its output.
struct SshSession {
    TunnelProcessGuard& guard;
    std::string log_path;
};

std::optional<std::string> session_output_line(const SshSession& session) {
    auto log = read_file(session.log_path);
    if (!log) return std::nullopt;
    return last_meaningful_ssh_line(*log);
}

// Waits for the interface the session makes; a session that ends first ends the wait with ssh's
// own words, and a timeout carries them when ssh said anything.
Status wait_for_session_interface(const TunnelHost& host, const std::string& interface, uint64_t timeout_ms,
                                  SshSession& session) {
    bool ended = false;
    auto appeared = wait_for_interface(host.sys_class_net, interface, timeout_ms, [&]() -> std::optional<std::string> {
        auto status = session.guard.child_exit_status(0);
        if (!status) return std::nullopt;
        ended = true;
        return "SSH tunnel session ended before interface " + interface +
               " appeared: " + session_output_line(session).value_or(*status);
    });
    if (appeared || ended) return appeared;
    if (auto said = session_output_line(session)) return fail(appeared.error() + "; ssh: " + *said);
    return appeared;
}

std::string ssh_user(const TunnelCheck& check) {
    if (check.ssh_username && !is_blank(*check.ssh_username)) return *check.ssh_username;
    return "root";
}

// Everything the "ssh" path settles before it starts a program.
struct SshPlan {
    uint16_t unit = 0;
    uint16_t port = kDefaultSshPort;
    std::string user;
    std::optional<std::string> peer_command;
};

Result<SshPlan> plan_ssh_run(const TunnelCheck& check, const std::string& interface) {
    SshPlan plan;
    const auto unit = ssh_tun_unit(interface);
    if (!unit) return fail("SSH tunnels need an interface name like tun42, got " + std::string(trim(interface)));
    plan.unit = *unit;
    plan.port = check.transport_port.value_or(kDefaultSshPort);
    plan.user = ssh_user(check);
    if (auto destination = check_ssh_destination(plan.user, *check.outer_remote); !destination)
        return fail(destination.error());
    if (!check.inner_probe) return plan;
    auto local = resolve_managed_inner_address(check);
    if (!local) return fail(local.error());
    auto command = ssh_peer_command(plan.unit, *check.inner_probe, *local);
    if (!command) return fail(command.error());
    plan.peer_command = *command;
    return plan;
}

ArgList tunnel_session_args(const SshPlan& plan, const SshCredentials& credentials, const std::string& known_hosts,
                            const std::string& host) {
    ArgList args{"-N", "-T", "-o", "ExitOnForwardFailure=yes"};
    const ArgList host_keys = host_key_options(known_hosts);
    args.insert(args.end(), host_keys.begin(), host_keys.end());
    const std::string unit = std::to_string(plan.unit);
    args.insert(args.end(), {"-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", "-o", "Tunnel=point-to-point",
                             "-w", unit + ":" + unit, "-p", std::to_string(plan.port)});
    append_destination(args, credentials, plan.user, host);
    return args;
}

// Steps after the session started, up to the probe. This end is up and addressed before the
// peer's end is configured: the peer may bring its end up first (a "reverse_ssh" monitor there
// does so as soon as the session makes it), and whatever it sends meanwhile, its probes
// included, must find this end ready rather than down for as long as the peer's shell takes to
// start. Failures of bringing this end up and addressing it name the interface.
Status prepare_ssh_interface(const TunnelCheck& check, const SshPlan& plan, const SshCredentials& credentials,
                             const std::string& interface, ProbeRun& run, const TunnelHost& host,
                             SshSession& session) {
    if (auto appeared =
            wait_for_session_interface(host, interface, std::max(check.timeout_ms, kShortestSessionWaitMs), session);
        !appeared)
        return appeared;
    if (auto local = resolve_managed_inner_address(check); !local) return fail(local.error());
    run.set_endpoint(interface);
    if (auto up = bring_interface_up(interface); !up) return up;
    if (auto addressed = configure_managed_inner_address(check, interface, run.details()); !addressed)
        return addressed;
    run.set_endpoint(std::nullopt);
    if (plan.peer_command) {
        const auto limit =
            std::chrono::milliseconds(host.peer_setup_limit_ms.value_or(std::max(check.timeout_ms, kLongestPeerSetupMs)));
        if (auto peer = configure_remote_ssh_peer(credentials, host.ssh_known_hosts_path, plan.user, *check.outer_remote,
                                                  plan.port, *plan.peer_command, limit);
            !peer)
            return peer;
    }
    return wait_for_session_interface(host, interface, std::max(check.timeout_ms, kShortestDeviceWaitMs), session);
}

}  // namespace

std::optional<std::string> last_meaningful_ssh_line(std::string_view output) {
    std::optional<std::string> last;
    for (std::string_view line : split_lines(output)) {
        const std::string_view text = trim(line);
        if (text.empty() || text.starts_with("Warning: Permanently added") ||
            text.starts_with("Pseudo-terminal will not be allocated"))
            continue;
        last = truncate_chars(text, kSshLineChars);
    }
    return last;
}

std::size_t remove_leftover_ssh_keys(const std::string& key_dir) {
    return remove_owned_entries(key_dir, [](std::string_view name) { return is_temporary_name(name, kKeyDirPrefix); });
}

std::optional<uint16_t> ssh_tun_unit(std::string_view interface) {
    const std::string_view name = trim(interface);
    if (!name.starts_with("tun")) return std::nullopt;
    uint16_t unit = 0;
    if (!parse_unsigned_decimal(name.substr(3), unit)) return std::nullopt;
    return unit;
}

Status check_ssh_destination(std::string_view user, std::string_view host) {
    if (trim(user).starts_with("-")) return fail("SSH username must not begin with \"-\": " + std::string(user));
    if (trim(host).starts_with("-")) return fail("SSH host must not begin with \"-\": " + std::string(host));
    return ok();
}

Result<std::string> ssh_peer_command(uint16_t unit, std::string_view inner_probe, std::string_view local_address) {
    const auto peer = normalize_ip_address(inner_probe);
    if (!peer) return fail("SSH tunnel peer address must be an IP address, got " + std::string(inner_probe));
    const auto local = normalize_ip_address(local_address);
    if (!local) return fail("SSH tunnel local inner address must be an IP address, got " + std::string(local_address));
    const std::string device = "tun" + std::to_string(unit);
    return "ip link set dev " + device + " up && ip address replace " + *peer + " peer " + *local + " dev " + device;
}

SshInvocation ssh_invocation(const SshCredentials& credentials, const ArgList& ssh_args) {
    if (!credentials.password) return SshInvocation{"ssh", ssh_args, {}};
    ArgList args{"-e", "ssh"};
    args.insert(args.end(), ssh_args.begin(), ssh_args.end());
    return SshInvocation{"sshpass", std::move(args), {{"SSHPASS", *credentials.password}}};
}

Status configure_remote_ssh_peer(const SshCredentials& credentials, const std::string& known_hosts,
                                 const std::string& user, const std::string& host, uint16_t port,
                                 const std::string& command, std::chrono::milliseconds time_limit) {
    const std::string failed = "failed to configure remote SSH tunnel peer: ";
    ArgList args = host_key_options(known_hosts);
    args.insert(args.end(), {"-p", std::to_string(port)});
    append_destination(args, credentials, user, host);
    args.push_back(command);
    const SshInvocation invocation = ssh_invocation(credentials, args);
    ProcessRequest request{invocation.program, invocation.args, std::nullopt, invocation.environment};
    request.time_limit = time_limit;
    auto outcome = run_process(request);
    if (!outcome) return fail(failed + outcome.error());
    if (outcome->timed_out)
        return fail(failed + "the peer did not finish the command within " + std::to_string(time_limit.count() / 1000) +
                    " s");
    if (!outcome->succeeded()) return fail(failed + outcome->stderr_trimmed());
    return ok();
}

CheckResult run_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state, uint64_t effective_interval_secs,
                           ProbeRun& run, const TunnelHost& host) {
    CheckDetails& details = run.details();
    auto interface = record_tunnel_details(check, details);
    if (!interface) return run.down(interface.error());
    if (!check.outer_remote) return run.down("SSH tunnel creation needs Outer Remote set to the peer SSH host");
    auto plan = plan_ssh_run(check, *interface);
    if (!plan) return run.down(plan.error());

    SshCredentials credentials;
    std::optional<KeyFile> key;
    if (check.ssh_private_key && !is_blank(*check.ssh_private_key)) {
        auto written = write_key_file(check, *check.ssh_private_key, host.ssh_key_dir);
        if (!written) return run.down(written.error());
        key.emplace(std::move(*written));
        credentials.key_file = key->path;
    } else if (check.ssh_password && !is_blank(*check.ssh_password)) {
        credentials.password = std::string(trim(*check.ssh_password));
    }
    TunnelProcessGuard guard;
    if (key) guard.add_file(key->path);

    details["managed_tunnel_mode"] = "ssh";
    details["ssh_tun_unit"] = plan->unit;
    details["ssh_endpoint"] = plan->user + "@" + *check.outer_remote + ":" + std::to_string(plan->port);

    const SshInvocation session =
        ssh_invocation(credentials, tunnel_session_args(*plan, credentials, host.ssh_known_hosts_path, *check.outer_remote));
    const std::string device = std::string(trim(*interface));
    const BackgroundLog log{host.log_dir, "ssh-" + device + ".log"};
    auto child = spawn_background_process(session.program, session.args, log, {}, BackgroundInput{session.environment});
    if (!child) return run.down(child.error());
    guard.add_child(std::move(*child));

    SshSession watched{guard, join_path(log.directory, log.file_name)};
    if (auto ready = prepare_ssh_interface(check, *plan, credentials, device, run, host, watched); !ready) {
        guard.release();
        return run.down(ready.error());
    }
    CheckResult result = probe_tunnel_interface(check, device, state, run, host);
    hold_tunnel(host, check.id, tunnel_hold_ms(host, effective_interval_secs));
    guard.release();
    return result;
}

CheckResult run_reverse_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state,
                                   uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host) {
    auto interface = record_tunnel_details(check, run.details());
    if (!interface) return run.down(interface.error());
    run.set_endpoint(*interface);
    if (auto valid = validate_interface_name(*interface); !valid) return run.down(valid.error());
    const uint64_t wait_ms = std::max(check.timeout_ms, tunnel_hold_ms(host, effective_interval_secs));
    if (!wait_for_interface(host.sys_class_net, *interface, wait_ms))
        return run.down("reverse SSH tunnel is waiting for the peer to initiate a tunnel session on " + *interface);
    if (auto up = bring_interface_up(*interface); !up) return run.down(up.error());
    if (auto configured = configure_managed_inner_address(check, *interface, run.details()); !configured)
        return run.down(configured.error());
    return probe_tunnel_interface(check, *interface, state, run, host);
}

}  // namespace castellavor
