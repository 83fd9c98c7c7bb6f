#pragma once

// One run of a "tun" tunnel monitor: a TUN interface carried to the peer node over UDP
// (socat), TCP (the node's own tun-helper) or ICMP (ptunnel-ng lanes under the tun-helper).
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

// Why a TUN monitor over ICMP without a key does not start, and where the operator gets one.
inline constexpr std::string_view kIcmpKeyMissing =
    "TUN over ICMP needs a tunnel key that only its two ends know: type one into \"Tunnel Key / IF-ID\" of this "
    "monitor and of the peer's (Edit), or save this monitor to have one generated and copy it from \"Peer Keys\" in "
    "its row to the peer's monitor";
// The same for TCP, whose lanes prove the key too.
inline constexpr std::string_view kTcpKeyMissing =
    "TUN over TCP needs a tunnel key that only its two ends know: type one into \"Tunnel Key / IF-ID\" of this "
    "monitor and of the peer's (Edit), or save this monitor to have one generated and copy it from \"Peer Keys\" in "
    "its row to the peer's monitor";

// Listener when `local_outer` is the lower: as numbers when both are IP addresses of one family,
// else as texts byte by byte. Equal addresses make a dialer.
TunRole tun_role(std::string_view local_outer, std::string_view outer_remote);

// The configured transport trimmed and lower-cased; "udp" when blank or unset.
std::string tun_transport_name(const TunnelCheck& check);

// Whether the transport's lanes prove the tunnel key (TCP and ICMP, the tun-helper's lanes), so
// both ends need the same key; UDP and BIP carry no proof.
bool lanes_prove_key(std::string_view transport);

// "0.0.0.0:", "127.0.0.1:", "[::]:" or "[::1]:" and the port.
std::string helper_listen_address(bool ipv6, uint16_t port, bool loopback);

// host:port, or [host]:port for IPv6 or a host with a colon (brackets around it dropped first).
std::string join_host_port(std::string_view host, uint16_t port, bool ipv6);


// The ICMP lane secrets both ends derive from the same secret base.
std::string tun_lane_password(std::string_view secret, uint64_t lane);
uint32_t tun_lane_magic(std::string_view secret, uint64_t lane);

// The key both tun-helpers of a TCP or ICMP tunnel prove to each other (lane_proof.hpp), as
// the helper takes it: 64 hexadecimal digits.
std::string tun_lane_key(std::string_view secret);

// One ICMP lane's ptunnel-ng arguments common to both ends, down to the account it drops to.
ArgList ptunnel_lane_args(const std::string& secret, uint64_t lane, uint16_t bridge_port,
                          const PtunnelAccount& account);

// socat's arguments for the UDP transport. The listener accepts datagrams only from the peer,
// which must therefore be an IP address; every value placed into socat's address texts is
// checked so that it cannot add socat options.
Result<ArgList> socat_arguments(const TunnelCheck& check, TunRole role, const std::string& interface,
                                const std::string& inner_cidr);

CheckResult run_tun_transport(const TunnelCheck& check, Guarded<PersistedState>& state,
                              uint64_t effective_interval_secs, ProbeRun& run, const TunnelHost& host);

}  // namespace castellavor
