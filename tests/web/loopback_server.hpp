#pragma once

// A panel HTTP server on a free loopback port for the length of a test, and a raw socket client.

#include "http/http_server.hpp"
#include "support/test_support.hpp"
#include "util/kernel_sockets.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace castellavor::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(RequestHandler handler, HttpServerOptions options = {}) {
        auto listener = bind_http_listener("127.0.0.1:0");
        if (!listener) {
            ADD_FAILURE() << listener.error();
            return;
        }
        listener_ = std::move(*listener);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Connection threads are detached and may outlive this object: they share the log.
        options.report_error = [log = log_](const std::string& line) {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
            log->changed.notify_all();
        };
        auto shared_handler = std::make_shared<const RequestHandler>(std::move(handler));
        thread_ = std::thread([this, shared_handler, options] {
            run_http_accept_loop(listener_.get(), shared_handler, options);
        });
    }

    ~LoopbackServer() {
        if (!thread_.joinable()) return;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }

    // Waits until at least `count` error lines were reported and returns them all.
    std::vector<std::string> wait_for_errors(std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(log_->mutex);
        log_->changed.wait_for(lock, timeout, [&] { return log_->lines.size() >= count; });
        return log_->lines;
    }

private:
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    struct ErrorLog {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<ErrorLog> log_ = std::make_shared<ErrorLog>();
};

// Connects to 127.0.0.1; from the given loopback address (such as "127.0.0.7") when one is
// named, so a test can act as several clients.
inline UniqueFd connect_loopback(uint16_t port, const char* from = nullptr) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            ADD_FAILURE() << "cannot bind to " << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot connect to port " << port;
    timeval timeout{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// How many connections to `port` in this thread's network namespace the kernel still holds back
// from the listener, which is handed a connection once its first bytes came or after a second of
// silence: the lines of its TCP tables in state SYN_RECV.
inline int connections_held_back(uint16_t port) {
    int held = 0;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"})
        if (const auto text = read_file(table))
            for (const TcpTableRow& row : tcp_table_rows(*text)) held += row.ends.local_port == port && row.state == "03";
    return held;
}

// Waits until the listener on `port` was handed every connection made to it so far: silent ones
// reach it a second after they were made.
inline bool wait_until_handed_over(uint16_t port) {
    return wait_until([port] { return connections_held_back(port) == 0; }, std::chrono::seconds(60));
}

inline void send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What a look at a connection finds without reading it: an answer, nothing yet, or its end.
enum class PeekedAnswer { Answered, Nothing, Ended };

inline PeekedAnswer peek_answer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) return PeekedAnswer::Answered;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? PeekedAnswer::Nothing : PeekedAnswer::Ended;
}

inline int count_peeked(const std::vector<UniqueFd>& connections, PeekedAnswer wanted) {
    return static_cast<int>(std::ranges::count_if(connections, [&](const UniqueFd& fd) { return peek_answer(fd.get()) == wanted; }));
}

// How many of the connections have an answer waiting to be read (without reading it).
inline int connections_answered(const std::vector<UniqueFd>& connections) {
    return count_peeked(connections, PeekedAnswer::Answered);
}

// How many of the connections neither have an answer to read nor were ended by the peer.
inline int connections_still_waiting(const std::vector<UniqueFd>& connections) {
    return count_peeked(connections, PeekedAnswer::Nothing);
}

// Everything the peer sends until it closes (or 10 s of silence).
inline std::string read_until_close(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// Sends a whole request, ends the sending side, and returns the whole answer.
inline std::string exchange(uint16_t port, std::string_view request, const char* from = nullptr) {
    UniqueFd fd = connect_loopback(port, from);
    send_bytes(fd.get(), request);
    ::shutdown(fd.get(), SHUT_WR);
    return read_until_close(fd.get());
}

}  // namespace castellavor::testing
