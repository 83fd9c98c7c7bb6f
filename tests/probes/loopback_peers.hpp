#pragma once

// Small peers on loopback for the probe tests: a TCP server that runs a script per
// connection and a UDP responder. Each listens on a port the kernel picks and stops with
// the object.

#include "util/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace castellavor::testing {

inline UniqueFd bound_loopback_socket(int type, bool ipv6, uint16_t& port) {
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return UniqueFd();
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// Waits until the descriptor is readable; false once the stop flag is set and nothing is
// pending, so work that arrived before the stop is still served.
inline bool wait_readable(int fd, const std::atomic<bool>& stopping) {
    for (;;) {
        const bool stop_requested = stopping;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, stop_requested ? 0 : 20) > 0) return true;
        if (stop_requested) return false;
    }
}

inline void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads until a line feed, the end of the stream or about one second of silence.
inline std::string receive_line(int fd) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        line += c;
    }
    return line;
}

// Accepts connections and runs the script on each, one after the other.
class ScriptedTcpPeer {
public:
    using Script = std::function<void(int connection)>;

    explicit ScriptedTcpPeer(Script script, bool ipv6 = false) : script_(std::move(script)) {
        listener_ = bound_loopback_socket(SOCK_STREAM, ipv6, port_);
        ::listen(listener_.get(), 64);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedTcpPeer() {
        stopping_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve() {
        while (wait_readable(listener_.get(), stopping_)) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) continue;
            ++connections_;
            script_(connection.get());
        }
    }

    Script script_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Answers each datagram with what the handler returns (nothing: stays silent).
class UdpResponder {
public:
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    explicit UdpResponder(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
        socket_ = bound_loopback_socket(SOCK_DGRAM, ipv6, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpResponder() {
        stopping_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        std::string buffer(65536, '\0');
        while (wait_readable(socket_.get(), stopping_)) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) continue;
            ++requests_;
            if (auto reply = handler_(buffer.substr(0, static_cast<std::size_t>(n))))
                ::sendto(socket_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }

    Handler handler_;
    UniqueFd socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback TCP port with nothing listening on it (bound and released by the kernel's choice).
inline uint16_t closed_tcp_port() {
    uint16_t port = 0;
    bound_loopback_socket(SOCK_STREAM, false, port);
    return port;
}

}  // namespace castellavor::testing
