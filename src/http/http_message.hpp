#pragma once

#include "util/url_coding.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// One parsed request, built once per connection and handed to the handler read-only.
struct HttpRequest {
    std::string method;  // exactly as sent
    std::string path;    // the target before the first "?", not decoded
    std::string target;  // the raw target
    std::string body;    // raw bytes
    TextMap query;
    TextMap headers;  // names as sent (trimmed), values trimmed; not case-folded
    TextMap cookies;  // values percent-decoded
    TextMap form;     // only for an urlencoded body
    std::string client_address;  // the peer's IP address as text; empty when not known
    uint16_t client_port = 0;
    // This end of the connection, in the same form; empty and 0 when not known.
    std::string local_address;
    uint16_t local_port = 0;
    // Came through the operator's reverse proxy: a loopback peer that showed the proxy's key
    // (http/reverse_proxy_key.hpp). Only then are its forwarded headers believed.
    bool from_proxy = false;
};

struct HttpResponse {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // written after the fixed ones; may repeat
    std::string body;
    uint16_t status = 200;
    // When set, sent instead of `body`: one kept answer shared by every request that gets it, so
    // many clients at once cost no copy each.
    std::shared_ptr<const std::string> shared_body = nullptr;

    std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// The first header whose name matches without ASCII case, in the map's byte order of names;
// null when there is none.
const std::string* find_header(const TextMap& headers, std::string_view name);

// 200, "text/html; charset=utf-8".
HttpResponse html_response(std::string body);

// The given status, "application/json; charset=utf-8", the value as pretty JSON.
HttpResponse json_response(uint16_t status, const nlohmann::json& value);

// 302 with a Location header and the body "Redirecting to <location>".
HttpResponse redirect_response(std::string_view location);

// The given status, "text/plain; charset=utf-8", no extra header.
HttpResponse plain_text_response(uint16_t status, std::string body);

// Appends a Set-Cookie header after the response's other headers.
HttpResponse add_set_cookie(HttpResponse response, std::string cookie);

}  // namespace castellavor
