#pragma once

// One run of a "tun" tunnel monitor: a TUN interface carried to the peer node by the node's own
// tun-helper over UDP or TCP, or over ICMP (ptunnel-ng lanes under the tun-helper). Every lane
// proves the tunnel key before it carries a packet.
// The node with the lower outer address listens, the other dials; the run builds the tunnel,
// probes it, holds it for a while and kills what it started.

#include "model/persisted_state.hpp"
#include "model/tunnel_check.hpp"
#include "probes/probe_run.hpp"
#include "tunnels/ptunnel_account.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

enum class TunRole { listener, dialer };

// Why a TUN monitor without a key does not start, and where the operator gets one: "TUN over
// <TRANSPORT> needs a tunnel key that only its two ends know: ...".
std::string tun_key_missing_text(std::string_view transport);

// Listener when `local_outer` is the lower: as numbers when both are IP addresses of one family,
// else as texts byte by byte. Equal addresses make a dialer.
TunRole tun_role(std::string_view local_outer, std::string_view outer_remote);

// The configured transport trimmed and lower-cased; "udp" when blank or unset.
std::string tun_transport_name(const TunnelCheck& check);

// Whether the transport's lanes prove the tunnel key, so that both ends need the same key: every
// transport this version runs (UDP and BIP too, over the tun-helper's UDP lane).
bool lanes_prove_key(std::string_view transport);

// "0.0.0.0:", "127.0.0.1:", "[::]:" or "[::1]:" and the port.
std::string helper_listen_address(bool ipv6, uint16_t port, bool loopback);

// host:port, or [host]:port for IPv6 or a host with a colon (brackets around it dropped first).
std::string join_host_port(std::string_view host, uint16_t port, bool ipv6);


// The ICMP lane secrets both ends derive from the same secret base.
std::string tun_lane_password(std::string_view secret, uint64_t lane);
uint32_t tun_lane_magic(std::string_view secret, uint64_t lane);

// The key both tun-helpers of a tunnel prove to each other (lane_proof.hpp), as the helper takes
// it: 64 hexadecimal digits.
std::string tun_lane_key(std::string_view secret);

// One ICMP lane's ptunnel-ng arguments common to both ends, down to the account it drops to.
ArgList ptunnel_lane_args(const std::string& secret, uint64_t lane, uint16_t bridge_port,
                          const PtunnelAccount& account);

// The tun-helper's arguments for the UDP and TCP transports after "--interface NAME". The listener
// accepts lanes only from the peer, which must therefore be an IP address.
Result<ArgList> helper_lane_arguments(const TunnelCheck& check, TunRole role, std::string_view carrier);

CheckResult run_tun_transport(const TunnelCheck& check, Guarded<PersistedState>& state,
                              uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host);

}  // namespace castellavor
