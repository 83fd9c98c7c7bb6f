#pragma once

// Tunnels through ssh's own point-to-point TUN device. "ssh": this node opens the session on
// every run, configures the peer's end over a second ssh command, probes its own end and holds
// the tunnel for a while. "reverse_ssh": the peer opens it; this node waits for the interface,
// configures and probes it.

#include "model/persisted_state.hpp"
#include "model/tunnel_check.hpp"
#include "probes/probe_run.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// What the ssh commands authenticate with: a key file (wins), a password given to sshpass
// through its environment, or neither (the service account's own).
struct SshCredentials {
    std::optional<std::string> key_file;
    std::optional<std::string> password;
};

// The unit N of an interface named "tun" + N (trimmed; N an unsigned 16-bit decimal, at most one
// leading "+").
std::optional<uint16_t> ssh_tun_unit(std::string_view interface);

// The user and host of the ssh commands, refused when either would read as an option.
// Errors: "SSH username must not begin with \"-\": <user>", "SSH host must not begin with \"-\": <host>".
Status check_ssh_destination(std::string_view user, std::string_view host);

// The command the peer's shell runs to set up its end. Both addresses are parsed as IP
// addresses and written in canonical form, so nothing else can reach that shell. Errors:
// "SSH tunnel peer address must be an IP address, got <text>", "SSH tunnel local inner address
// must be an IP address, got <text>".
Result<std::string> ssh_peer_command(uint16_t unit, std::string_view inner_probe, std::string_view local_address);

// The program, arguments and environment that run ssh with these credentials: ssh itself, or
// `sshpass -e ssh ...` with the password in SSHPASS.
struct SshInvocation {
    std::string program;
    ArgList args;
    std::vector<std::pair<std::string, std::string>> environment;
};
SshInvocation ssh_invocation(const SshCredentials& credentials, const ArgList& ssh_args);

// Runs the command on the peer and waits for it, at most `time_limit` (then ssh is ended).
// Errors: "failed to configure remote SSH tunnel peer: <ssh's standard error>", or, out of
// time, "... peer: the peer did not finish the command within <seconds> s".
Status configure_remote_ssh_peer(const SshCredentials& credentials, const std::string& known_hosts,
                                 const std::string& user, const std::string& host, uint16_t port,
                                 const std::string& command, std::chrono::milliseconds time_limit);

// The last line of ssh's error output that says something (not the note that a host key was
// recorded), trimmed and cut to 300 characters; nothing when there is none.
std::optional<std::string> last_meaningful_ssh_line(std::string_view output);

// Removes the key directories runs left in the SSH key directory (after a crash): the node's own
// names only, never a file an operator put beside them. How many went.
std::size_t remove_leftover_ssh_keys(const std::string& key_dir);

CheckResult run_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state, uint64_t effective_interval_secs,
                           ProbeRun& run, const TunnelHost& host);

CheckResult run_reverse_ssh_tunnel(const TunnelCheck& check, Guarded<PersistedState>& state,
                                   uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host);

}  // namespace castellavor
