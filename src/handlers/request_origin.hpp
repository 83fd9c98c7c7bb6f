#pragma once

#include "http/http_message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// A web origin: lower-case scheme ("http" or "https"), lower-case host (an IPv6 literal keeps its
// brackets) and the port, the scheme's default when the text names none.
struct WebOrigin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;

    bool operator==(const WebOrigin&) const = default;
};

// The origin at the start of an absolute http(s) URL ("https://Host:8443/x?y" gives
// https, host, 8443); nothing for any other text, "null" included.
std::optional<WebOrigin> origin_of_url(std::string_view url);

// Whether the browser sent the request over https: the node speaks plain http itself, so only
// the operator's reverse proxy, proven by its key (HttpRequest::from_proxy), can say so, with
// X-Forwarded-Proto: https. From anyone else the header is the client's own word.
bool came_over_https(const HttpRequest& request);

// Whether a state-changing request comes from the panel's own pages: its Origin header, or its
// Referer when there is no Origin, must name the origin the request was sent to (its Host, with
// "https" when the proven proxy says X-Forwarded-Proto: https, else "http"; either from a loopback
// peer that proved nothing, as a proxy set up before the key) or the origin of the configured
// admin address. A request with neither header is refused: a page elsewhere can make a browser
// post, and only these headers tell such a post from the panel's own forms.
bool comes_from_panel_origin(const HttpRequest& request, std::string_view admin_base_url);

}  // namespace castellavor
