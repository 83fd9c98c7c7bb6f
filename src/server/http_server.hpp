#pragma once

#include "server/http_message.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace castellavor {

// The one request handler, shared by every connection thread at once: it must be thread-safe.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;
using PanelHandler = std::shared_ptr<const RequestHandler>;

inline constexpr std::size_t kMaxLiveConnections = 256;
inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kConnectionBufferBytes = 8192;
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 16384;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr uint64_t kMaxBodyBytes = 8388608;

struct HttpServerOptions {
    std::chrono::milliseconds read_timeout{15000};
    std::chrono::milliseconds write_timeout{30000};
    // The request line and all headers must arrive within this time, so clients that trickle
    // a byte now and then cannot hold every connection slot.
    std::chrono::milliseconds head_deadline{30000};
    // Receives each "http accept error: " / "http connection error: " line; standard error when empty.
    std::function<void(const std::string&)> report_error;
};

// Resolves "host:port" (a name, an IPv4 literal or a bracketed IPv6 literal) and listens on the
// first address that binds. Error: "failed to bind <address>: <cause>".
Result<UniqueFd> bind_http_listener(const std::string& bind_addr);

// Accepts connections, one detached thread each, at most 256 live; further ones get the 503
// answer. Returns only when the listener is shut down.
void run_http_accept_loop(int listener_fd, PanelHandler handler, const HttpServerOptions& options);

// Binds and serves for as long as the process runs; returns only with a bind error.
Status serve_http(const std::string& bind_addr, PanelHandler handler, const HttpServerOptions& options = {});

// Reads one request from a connected socket within the limits and deadlines of `options`.
Result<HttpRequest> read_http_request(int socket_fd, const HttpServerOptions& options);

// Status line, the four fixed headers, the response's own headers, a blank line, then the body.
// A header holding CR or LF is refused before anything is sent.
Status write_http_response(int socket_fd, const HttpResponse& response);

}  // namespace castellavor
