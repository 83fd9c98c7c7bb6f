#pragma once

#include "probes/probe_network.hpp"
#include "util/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// Interactive sends every frame at once (TCP_NODELAY on); bulk lets the kernel coalesce them.
enum class TunStreamProfile { interactive, bulk };

// What carries the packets: TCP lanes of frames, or one UDP lane, a packet a datagram.
enum class TunCarrier { tcp, udp };

// The tun-helper command line after parsing and the checks that need no resolver.
struct TunHelperOptions {
    std::string interface;  // trimmed
    uint64_t lanes = 1;     // listen mode only: connections accepted per relay run
    TunStreamProfile stream_profile = TunStreamProfile::interactive;
    TunCarrier carrier = TunCarrier::tcp;
    std::optional<std::string> listen_addr;
    std::vector<std::string> connect_addrs;
    // Listen mode: the only peer whose connections become lanes, as `peer_ip_text` writes it.
    std::optional<std::string> accept_from;
    // Connect mode, none or one per connect address, in the same order: the process that alone
    // may listen on that (local) address, a forwarder the node started.
    std::vector<pid_t> connect_owners;
    // Listen mode over TCP: when set, the only processes whose connections become lanes (the
    // forwarders the node started, on this host).
    std::vector<pid_t> accept_owners;
    // Connect mode over UDP: the lane's own port.
    std::optional<uint16_t> source_port;

    bool listen_mode() const { return listen_addr.has_value(); }
};

// One lane's destination in connect mode, with the process that must be listening there.
struct TunHelperTarget {
    ProbeAddress address;
    std::optional<pid_t> owner;
};

// The addresses the command works with once every text was resolved.
struct TunHelperEndpoints {
    std::optional<ProbeAddress> listen;
    std::vector<TunHelperTarget> connect;
};

// Parses the words after "tun-helper" and runs the checks up to, not including, resolution.
Result<TunHelperOptions> parse_tun_helper_options(const std::vector<std::string>& args);

// Host and port (numeric or a name; an IPv6 host in brackets), the resolver's first answer.
Result<ProbeAddress> resolve_tun_helper_address(const std::string& text);

// The listen address, or every connect address in order; the first failure ends it.
Result<TunHelperEndpoints> resolve_tun_helper_endpoints(const TunHelperOptions& options);

// The IP address of a socket address in canonical form, an IPv4-mapped IPv6 address as IPv4.
std::string peer_ip_text(const ProbeAddress& address);

// The same canonical form of an IP address text; nothing when the text is not one.
std::optional<std::string> canonical_ip_text(const std::string& text);

}  // namespace castellavor
