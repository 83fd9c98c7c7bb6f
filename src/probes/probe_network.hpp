#pragma once

#include "model/check_values.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// One resolved socket address of a probe target.
struct ProbeAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    bool is_ipv6() const { return family() == AF_INET6; }
    // An IPv6 address tied to an interface (a link-local one written with its zone).
    bool has_scope() const { return is_ipv6() && reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id != 0; }
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "192.0.2.1:80", "[2001:db8::1]:80", or with its interface "[fe80::1%eth0]:80".
std::string probe_address_text(const ProbeAddress& address);

// The address alone: "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
std::string probe_address_host(const ProbeAddress& address);

// Resolves host and port to the first address of the configured family, in the resolver's
// order. An IP literal (IPv4 dotted quad, unbracketed IPv6) is taken as it stands.
Result<ProbeAddress> resolve_probe_address(std::string_view host, uint16_t port, IpVersion version);

// Socket time limits are never below one millisecond.
inline uint64_t probe_timeout_ms(uint64_t timeout_ms) { return timeout_ms == 0 ? 1 : timeout_ms; }

// Connects with a deadline and sets no read or write limit. Error: the system's text.
Result<UniqueFd> connect_tcp_within(const ProbeAddress& address, uint64_t timeout_ms);

// Connects with a deadline, then gives reads and writes the same limit.
Result<UniqueFd> connect_tcp_with_timeout(const ProbeAddress& address, uint64_t timeout_ms);

// SO_RCVTIMEO / SO_SNDTIMEO; the error is the system's text alone.
Status set_read_timeout(int fd, uint64_t timeout_ms);
Status set_write_timeout(int fd, uint64_t timeout_ms);

// A UDP socket bound to 0.0.0.0:0 or [::]:0, matching the family of the address it will talk to.
Result<UniqueFd> bind_udp_socket_for(const ProbeAddress& peer);

// connect(2) for an already open socket (a UDP socket then only talks to that peer).
Status connect_socket(int fd, const ProbeAddress& address);

// Writes every byte; the first error is the result.
Status write_all(int fd, std::string_view bytes);

// One recv(2) of at most max_bytes; an empty text means the peer closed the stream.
Result<std::string> receive_once(int fd, std::size_t max_bytes);

// Reads lines from a socket through a buffer. A line is at most `max_line_bytes` long: a
// longer one comes back in pieces of that size, so a peer that never sends a line feed
// cannot make the reader hold more than that.
class SocketLineReader {
public:
    SocketLineReader(int fd, std::size_t buffer_bytes, std::size_t max_line_bytes);

    // The next line with its line feed, or a piece without one (cut at the cap or at the end
    // of the stream); an empty text at the end of the stream.
    Result<std::string> read_line();

    std::size_t max_line_bytes() const { return max_line_bytes_; }

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t max_line_bytes_;
};

// Milliseconds on the monotonic clock since `start`, saturating.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace castellavor
