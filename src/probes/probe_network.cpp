/*
 * Turns a host and port into one socket address, opens TCP and UDP sockets for it, and sends,
 * receives and reads lines on them. A TCP caller resolves the address, connects, then writes with
 * write_all and reads through receive_once or a SocketLineReader. Connecting runs on a
 * non-blocking socket so that poll can bound it; afterwards the socket blocks again, and the
 * timeouts set on it bound each read and write. Failures carry the system's error text, to which
 * some outer functions add what was being attempted.
 */
#include "probes/probe_network.hpp"

#include "util/international_names.hpp"
#include "util/net.hpp"
#include "util/process.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace castellavor {
namespace {

int address_family_of(IpVersion version) {
    switch (version) {
        case IpVersion::ipv4: return AF_INET;
        case IpVersion::ipv6: return AF_INET6;
        default: return AF_UNSPEC;
    }
}

// The address when the whole text is an IPv4 dotted quad or an unbracketed IPv6 address.
std::optional<ProbeAddress> parse_ip_literal(const std::string& host, uint16_t port) {
    ProbeAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    // An address with a zone, such as "fe80::1%eth0", ends here too, because inet_pton accepts no
    // zone.
    return std::nullopt;
}

std::string resolver_error_text(int code) {
    // EAI_SYSTEM says only that the cause is in errno, so this has to run before another call can
    // overwrite it.
    if (code == EAI_SYSTEM) return os_error_text(errno);
    return ::gai_strerror(code);
}

// Splits the time into seconds and microseconds: 1500 gives 1 s and 500000 µs.
timeval to_timeval(uint64_t timeout_ms) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(std::min<uint64_t>(timeout_ms / 1000, INT64_MAX / 2));
    limit.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    return limit;
}

Status set_time_limit(int fd, int option, uint64_t timeout_ms) {
    // To the socket timeout options a zero timeval means no limit, so the value that
    // probe_timeout_ms yields decides whether a call can block for good.
    const timeval limit = to_timeval(probe_timeout_ms(timeout_ms));
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return fail(os_error_text(errno));
    return ok();
}

// Waits for a non-blocking connect to finish; the error is the system's text.
Status wait_for_connect(int fd, uint64_t timeout_ms) {
    // The deadline is set once, so a retry after a signal or an early wake-up does not stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                                  std::min<uint64_t>(timeout_ms, INT64_MAX / 1000000));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than one millisecond left already
        // counts as timed out.
        if (left <= 0) return fail(os_error_text(ETIMEDOUT));
        pollfd waiting{fd, POLLOUT, 0};
        // poll takes an int, so a longer wait is made in pieces of at most INT_MAX milliseconds,
        // each followed by another look at the deadline.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (ready == 0) continue;  // the loop head decides whether the deadline passed
        // A writable socket tells only that the attempt has ended. SO_ERROR holds its result, for
        // example a refused connection.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(os_error_text(errno));
        if (error != 0) return fail(os_error_text(error));
        return ok();
    }
}

}  // namespace

std::string probe_address_host(const ProbeAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.is_ipv6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        std::string zone;
        // A scoped address keeps its zone, as in "fe80::1%eth0"; when the interface index has no
        // name, the number stands instead, as in "fe80::1%3".
        if (char name[IF_NAMESIZE] = {}; v6->sin6_scope_id != 0)
            zone = "%" + (::if_indextoname(v6->sin6_scope_id, name) ? std::string(name) : std::to_string(v6->sin6_scope_id));
        return std::string(text) + zone;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
}

std::string probe_address_text(const ProbeAddress& address) {
    if (address.is_ipv6())
        return "[" + probe_address_host(address) + "]:" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port));
    return probe_address_host(address) + ":" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port));
}

Result<ProbeAddress> resolve_probe_address(std::string_view host_view, uint16_t port, IpVersion version) {
    const std::string host(host_view);
    const int wanted_family = address_family_of(version);
    const std::string family_text(fmt_ip_version_debug(version));
    const std::string host_and_port = host + ":" + std::to_string(port);
    // The resolver reads a C string and would stop at the nul, looking up a shorter name than the
    // one given.
    if (host.find('\0') != std::string::npos)
        return fail("failed to resolve " + host_and_port + ": host name holds a nul byte");
    // A literal needs no lookup. One of the wrong family is refused here, not passed on to the
    // resolver.
    if (auto literal = parse_ip_literal(host, port)) {
        if (wanted_family == AF_UNSPEC || wanted_family == literal->family()) return *literal;
        return fail("target " + host + " does not match requested ip version " + family_text);
    }

    // The resolver would take such a name for another address than the one it shows.
    if (host_reads_as_number(host))
        return fail("failed to resolve " + host_and_port + ": the name reads as a number, which the resolver takes for "
                    "another address; write an IPv4 address as four decimal numbers without leading zeros");
    // The resolver takes an internationalised name only in its ASCII form.
    const Result<std::string> ascii = ascii_host_name(host);
    if (!ascii) return fail("failed to resolve " + host_and_port + ": " + ascii.error());
    addrinfo hints{};
    // Both families are requested and the loop below filters them, so a name that has only
    // addresses of the other family is reported as having no match, not as a resolver failure.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // Passing the port as the service makes the resolver fill it into every address it returns.
    const int code = ::getaddrinfo(ascii->c_str(), service.c_str(), &hints, &found);
    if (code != 0) return fail("failed to resolve " + host_and_port + ": " + resolver_error_text(code));

    std::optional<ProbeAddress> chosen;
    // The first suitable entry in the resolver's order wins. Later ones are not kept, so a failed
    // connection has no second address to try.
    for (const addrinfo* entry = found; entry && !chosen; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (wanted_family != AF_UNSPEC && entry->ai_family != wanted_family) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ProbeAddress address;
        // The bytes are copied because the list is freed before the address is returned; the
        // length test above keeps the copy within the storage.
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        chosen = address;
    }
    ::freeaddrinfo(found);
    if (!chosen)
        return fail("no addresses found for " + host_and_port + " matching " + family_text);
    return *chosen;
}

Result<UniqueFd> connect_tcp_within(const ProbeAddress& address, uint64_t timeout_ms) {
    UniqueFd socket_fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd.valid()) return fail(os_error_text(errno));
    // A connection can succeed at once, and then there is nothing to wait for. EINPROGRESS is the
    // normal answer of a non-blocking socket, not a failure.
    if (::connect(socket_fd.get(), address.raw(), address.length) != 0) {
        if (errno != EINPROGRESS) return fail(os_error_text(errno));
        auto connected = wait_for_connect(socket_fd.get(), probe_timeout_ms(timeout_ms));
        if (!connected) return fail(connected.error());
    }
    // Back to blocking mode: otherwise reads and writes would return at once when not ready, and
    // the socket timeouts would have no effect.
    const int flags = ::fcntl(socket_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return socket_fd;
}

// The limit covers the connection attempt and then each blocking read or write afresh, so a whole
// exchange can last longer than timeout_ms.
Result<UniqueFd> connect_tcp_with_timeout(const ProbeAddress& address, uint64_t timeout_ms) {
    const uint64_t limit = probe_timeout_ms(timeout_ms);
    auto connected = connect_tcp_within(address, limit);
    if (!connected) return fail("connect failed: " + connected.error());
    if (auto set = set_read_timeout(connected->get(), limit); !set)
        return fail("failed to set read timeout: " + set.error());
    if (auto set = set_write_timeout(connected->get(), limit); !set)
        return fail("failed to set write timeout: " + set.error());
    return std::move(*connected);
}

Status set_read_timeout(int fd, uint64_t timeout_ms) { return set_time_limit(fd, SO_RCVTIMEO, timeout_ms); }

Status set_write_timeout(int fd, uint64_t timeout_ms) { return set_time_limit(fd, SO_SNDTIMEO, timeout_ms); }

// Binds to the wildcard address of the peer's family. The port stays 0 from the zeroed storage,
// which lets the system choose a free one.
Result<UniqueFd> bind_udp_socket_for(const ProbeAddress& peer) {
    UniqueFd socket_fd(::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) return fail(os_error_text(errno));
    sockaddr_storage local{};
    socklen_t length = 0;
    if (peer.is_ipv6()) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    }
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0) return fail(os_error_text(errno));
    return socket_fd;
}

// On a datagram socket this sends no packet. It fixes the peer, so that write_all and receive_once
// need no address.
Status connect_socket(int fd, const ProbeAddress& address) {
    while (::connect(fd, address.raw(), address.length) != 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    return ok();
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    // send may accept only part of the bytes, so each turn goes on from the count written so far.
    // An empty buffer succeeds without a call.
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        written += static_cast<std::size_t>(n);
    }
    return ok();
}

// Makes one successful recv and returns what it gave, which on a stream may be only part of a
// message. There an empty result for a non-zero max_bytes means the peer has closed its side.
Result<std::string> receive_once(int fd, std::size_t max_bytes) {
    std::string bytes(max_bytes, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        // A read timeout arrives here as EAGAIN and is returned as an error, not retried.
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// Both sizes are raised to at least one: a recv into an empty buffer would return 0 and look like
// the end of the stream, and a cap of zero would leave no room for any byte.
SocketLineReader::SocketLineReader(int fd, std::size_t buffer_bytes, std::size_t max_line_bytes)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_bytes, 1), '\0'), max_line_bytes_(std::max<std::size_t>(max_line_bytes, 1)) {}

// Unread bytes lie in buffer_ between start_ and end_ and wait there for the next call. A returned
// line keeps its line feed; one without it was cut by the cap or by the end of the stream. With a
// cap of 5, "abcdefg\n" comes back as "abcde" and then "fg\n".
Result<std::string> SocketLineReader::read_line() {
    std::string line;
    for (;;) {
        if (start_ < end_) {
            // Above zero on every turn, because a line that reaches the cap is returned below at
            // once.
            const std::size_t room = max_line_bytes_ - line.size();
            const std::size_t available = std::min(end_ - start_, room);
            const char* begin = buffer_.data() + start_;
            const void* feed = std::memchr(begin, '\n', available);
            const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1 : available;
            line.append(begin, take);
            start_ += take;
            if (feed || line.size() == max_line_bytes_) return line;
        }
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // Reached only when the buffer has been used up, so the new bytes overwrite nothing
        // unread.
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        // At the end of the stream the part gathered so far is returned, and an empty string means
        // nothing was left.
        if (n == 0) return line;
    }
}

// Cuts to whole milliseconds, so 1.9 ms gives 1.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() <= 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace castellavor
