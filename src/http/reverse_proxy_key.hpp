#pragma once

#include "http/http_message.hpp"
#include "util/result.hpp"
#include "util/root_server_workers.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The operator's reverse proxy proves itself with a key that the node alone made: a file in the
// data directory (root's, 0600) holding the one nginx line that sends it, which the suggested
// configuration includes. An address proves nothing: every local account can connect from
// loopback and write any header.
inline constexpr std::string_view kProxyKeyHeader = "X-Castellavor-Proxy-Key";
inline constexpr std::string_view kProxyKeyFileName = "nginx_proxy_key.conf";

// The key file's absolute path for a data directory.
std::string reverse_proxy_key_path(const std::string& data_dir);

// The line of the suggested block that includes the key file: "include PATH;", the path quoted
// when nginx would read it otherwise.
std::string proxy_key_include_line(std::string_view key_path);

// The key the file holds, or a new one written in its place when it is missing, not a regular
// file of this process's user that only that user can read, or not in the form this writes (then
// `replaced` says why, for one line to the operator). Leftover temporary copies are removed first.
struct ReverseProxyKey {
    std::string key;
    std::string replaced;
};
Result<ReverseProxyKey> ensure_reverse_proxy_key(const std::string& data_dir);

// Whether the request's head comes from the proxy: a loopback peer showing the key (compared in
// constant time). An empty key proves nothing.
bool shows_reverse_proxy_key(const HttpRequest& head, std::string_view key);

// Removes the key header, in any letter case, so no handler ever holds or shows it.
void drop_reverse_proxy_key(HttpRequest& head);

// Whether a loopback peer's request names a forwarded client or scheme (X-Real-IP,
// X-Forwarded-Proto), as a proxy configured without the key does.
bool claims_forwarding(const HttpRequest& head);

// The client's address: the X-Real-IP the proxy names (when the request came through it and the
// header holds one IP address), else the peer's. What sessions, known clients, the Secure cookie
// and the listener's shares go by.
std::string forwarded_client_address(const HttpRequest& request);

// The client a sign-in is throttled as, and nothing else goes by: the client the proxy names when
// its key proves it, or when the kernel shows the loopback peer to be a worker of a server root
// started (a proxy block from before the key, which lacks its include line); else the peer; as
// client_network_key counts it (every loopback address one client, an IPv6 client by its /64).
std::string sign_in_client_key(const HttpRequest& request, RootServerWorkers& workers);

}  // namespace castellavor
