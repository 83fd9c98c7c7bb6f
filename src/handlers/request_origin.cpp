/*
 * Decides whether a request came over https and whether a post came from the panel's own pages.
 * Origins are compared as parsed values, so letter case and an omitted default port make no
 * difference. comes_from_panel_origin parses the claimed Origin or Referer with origin_of_url,
 * then compares it with the Host header under the schemes it may have, and last with the
 * configured admin address.
 */
#include "handlers/request_origin.hpp"

#include "util/net.hpp"
#include "util/text.hpp"

#include <charconv>

namespace castellavor {
namespace {

// Having no default port also marks a scheme as unsupported: origin_of_authority gives nothing for
// it.
std::optional<uint16_t> default_port_of(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// "host", "host:port", "[v6]" or "[v6]:port" under the given scheme.
std::optional<WebOrigin> origin_of_authority(std::string scheme, std::string_view authority) {
    const auto default_port = default_port_of(scheme);
    if (!default_port || authority.empty()) return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no browser sends credentials here
    std::string_view host = authority;
    std::string_view port_text;
    // An IPv6 literal has colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:8080" gives "[::1]" and 8080.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    uint16_t port = *default_port;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port_text.empty()) {
        const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // Refuses "80a", where parsing stops early, "70000", which does not fit 16 bits, and 0.
        if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
    }
    return WebOrigin{std::move(scheme), to_lower_ascii(host), port};
}

}  // namespace

std::optional<WebOrigin> origin_of_url(std::string_view url) {
    url = trim(url);
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(separator + 3);
    return origin_of_authority(to_lower_ascii(url.substr(0, separator)), rest.substr(0, rest.find_first_of("/?#")));
}

bool came_over_https(const HttpRequest& request) {
    if (!request.from_proxy) return false;
    const std::string* forwarded = find_header(request.headers, "X-Forwarded-Proto");
    // A list such as "https, http" counts by its first entry; with no comma, find gives npos and
    // substr takes the whole value.
    return forwarded && to_lower_ascii(trim(std::string_view(*forwarded).substr(0, forwarded->find(',')))) == "https";
}

bool comes_from_panel_origin(const HttpRequest& request, std::string_view admin_base_url) {
    const std::string* claimed_text = find_header(request.headers, "Origin");
    // Used only when Origin is absent. An Origin of "null" is present, fails to parse and is
    // refused without a look at Referer.
    if (!claimed_text) claimed_text = find_header(request.headers, "Referer");
    if (!claimed_text) return false;
    const auto claimed = origin_of_url(*claimed_text);
    // Needed before the comparisons: two empty optionals are equal, so an unparsed claim would
    // match an unparsed admin address.
    if (!claimed) return false;
    if (const std::string* host = find_header(request.headers, "Host")) {
        // Through a proxy that did not prove itself (one set up before it had the key) the scheme
        // is not known: the browser's Origin may name either with the Host it was sent to.
        const bool scheme_unknown =
            !request.from_proxy && no_host_address_kind(request.client_address) == NoHostAddress::loopback;
        const std::string proven_scheme = came_over_https(request) ? "https" : "http";
        for (const std::string_view scheme : {"http", "https"})
            if ((scheme_unknown || scheme == proven_scheme) &&
                claimed == origin_of_authority(std::string(scheme), trim(*host)))
                return true;
    }
    return claimed == origin_of_url(admin_base_url);
}

}  // namespace castellavor
