#pragma once

#include "http/http_message.hpp"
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
// Loopback newcomers admitted beyond the slots until their heads say who they are.
inline constexpr std::size_t kProvisionalConnections = 32;
// Room for a burst of connections as large as the slots, so none waits for a dropped SYN's retry.
inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kConnectionBufferBytes = 8192;
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 16384;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr uint64_t kMaxBodyBytes = 8388608;
// All request bodies held in memory at once, across every connection.
inline constexpr uint64_t kBodyMemoryCeilingBytes = 64 * 1024 * 1024;

struct HttpServerOptions {
    // A connection that sends nothing at all is closed after this (or the read time-out, when
    // shorter); it waits without a thread until its first byte comes. The kernel holds it for its
    // first second of silence, before the listener is handed it.
    std::chrono::milliseconds first_byte_timeout{10000};
    std::chrono::milliseconds read_timeout{15000};
    // The whole answer, not each send: a client that reads a byte now and then holds its slot no
    // longer than this, and a large body as long again as it needs at the slowest link (a large
    // export over a poor link still arrives). An answer cut at its deadline after its headers
    // went out can only be closed: its Content-Length, always sent, then tells the client that
    // the body it got is short.
    std::chrono::milliseconds write_timeout{30000};
    // Bytes per second: the slowest link the server waits for, in both directions.
    uint64_t slowest_link_rate = 32 * 1024;
    // The request line and all headers must arrive within this time, so clients that trickle
    // a byte now and then cannot hold every connection slot.
    std::chrono::milliseconds head_deadline{30000};
    // The whole request from the moment the connection is served, plus what its announced body
    // needs at the slowest link: a client that announces a body and sends a byte now and then
    // holds its slot no longer than this. A request cut for coming too slowly is answered 408.
    std::chrono::milliseconds request_deadline{60000};
    // After this (or the request deadline, when shorter) a body must keep up a quarter of the
    // pace its deadline sets, or it is cut then, with the same 408.
    std::chrono::milliseconds body_pace_grace{10000};
    // Bytes of request bodies held at once across all connections, counted as they arrive and
    // shared evenly among the client networks that hold them when they run short: a body that
    // finds no room is answered 503 (http/body_memory_budget.hpp).
    uint64_t body_memory_ceiling = kBodyMemoryCeilingBytes;
    // Whether a client network (client_network_key) signed in before. Its connections are served
    // before strangers' and its newcomers take strangers' slots; past its share of the slots its
    // connections give way like a stranger's (http/connection_slots.hpp).
    std::function<bool(const std::string& network)> known_network;
    // Whether a request's head (line, headers, cookies, client address; read before its body)
    // shows a valid session: its connection is then never given up, and its body never cut.
    std::function<bool(const HttpRequest& head)> shows_session;
    // The reverse proxy's key (http/reverse_proxy_key.hpp): forwarded headers are believed only
    // from a loopback peer whose request shows it, and such a request is counted under the client
    // the proxy names. Empty, none is believed. `proxy_key_path` is named in the one line said when
    // a local client's forwarded headers are not believed.
    std::string proxy_key;
    std::string proxy_key_path;
    // Told of each request from a loopback peer that names a forwarded client or scheme: whether
    // it showed the proxy's key.
    std::function<void(bool proven)> forwarding_seen;
    // Receives each "http accept error: " / "http connection error: " line; standard error when empty.
    std::function<void(const std::string&)> report_error;
};

// Resolves "host:port" (a name, an IPv4 literal or a bracketed IPv6 literal) and listens on the
// first address that binds. Error: "failed to bind <address>: <cause>".
Result<UniqueFd> bind_http_listener(const std::string& bind_addr);

// Accepts connections, at most 256 live; further ones get the 503 answer. A request cut for
// coming too slowly (408), for passing a limit (414 request line, 431 headers, 413 body) or for
// finding no room for its body under the body memory ceiling (503) is told so in both languages, and the rest it sends is read and dropped for a moment so that the answer is not
// lost to a reset; one that sent nothing, or a malformed one, is closed without a word.
// Connections wait for their first byte without a thread; then a pool of reused threads reads
// each request, calls the handler and writes the answer, known networks' first, then oldest
// first, within the answer's deadline. Clients are counted by network (client_network_key): an
// IPv4 address, an IPv6 /64, or all of loopback as one; a request through the operator's reverse
// proxy under the client it names, once its head is read. When every slot is taken, a newcomer
// takes a stranger's slot from a network holding more than its own network does (from any
// network, when its own signed in before): the longest-idle connection whose request is not
// complete, else the longest-idle answer (http/connection_slots.hpp); finding none, it gets the
// 503 answer, a loopback newcomer once its head showed who it is. A request's body is given back
// once its handler has the answer. Returns only when the listener is shut down.
void run_http_accept_loop(int listener_fd, PanelHandler handler, const HttpServerOptions& options);

// Binds and serves for as long as the process runs; returns only with a bind error.
// `when_listening` runs once the listener is bound, before the first connection is accepted; its
// error ends the server.
Status serve_http(const std::string& bind_addr, PanelHandler handler, const HttpServerOptions& options = {},
                  const std::function<Status()>& when_listening = {});

// Reads one request from a connected socket within the limits and deadlines of `options` (the
// body memory ceiling is the accept loop's, not this function's).
Result<HttpRequest> read_http_request(int socket_fd, const HttpServerOptions& options);

// The options of the panel's listener: the defaults, with the request deadline taken from
// CASTELLAVOR_HTTP_REQUEST_DEADLINE_MS when that holds a positive number of milliseconds (tests
// shorten the deadline this way).
HttpServerOptions panel_http_server_options();

// Status line, the four fixed headers, the response's own headers, a blank line, then the body.
// A header holding CR or LF is refused before anything is sent.
Status write_http_response(int socket_fd, const HttpResponse& response);

}  // namespace castellavor
