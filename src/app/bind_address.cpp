/*
 * Takes listen addresses and base URLs apart and puts them together again with another port. The
 * text functions work on views and return new strings; move_panel_port alone changes something in
 * place, the settings it is given. It joins the others: bind_port and bind_host split the stored
 * address, url_port tells which base URLs pointed at the old port, and replace_url_port rewrites
 * those. Text that cannot be read mostly comes back as a default, unchanged or as nothing, and no
 * function here reports an error text.
 */
#include "app/bind_address.hpp"

#include "util/net.hpp"
#include "util/url_coding.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace castellavor {
namespace {

bool read_port(std::string_view text, uint16_t& port) { return parse_unsigned_decimal(text, port); }

}  // namespace

uint16_t bind_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    const std::string_view piece = colon == std::string_view::npos ? address : address.substr(colon + 1);
    uint16_t port = 0;
    // 6060 stands in when the reading fails; a 0 that was read is returned as 0.
    return read_port(piece, port) ? port : 6060;
}

std::optional<uint16_t> parse_listen_port(std::string_view text) {
    uint16_t port = 0;
    if (!read_port(trim(text), port) || port == 0) return std::nullopt;
    return port;
}

void move_panel_port(AppSettings& settings, uint16_t new_port) {
    // Read before bind_addr is overwritten, since the URLs below are compared with the old port.
    const uint16_t old_port = bind_port(settings.bind_addr);
    settings.bind_addr = bind_host(settings.bind_addr) + ":" + std::to_string(new_port);
    if (new_port == old_port) return;
    for (std::string* url : {&settings.public_base_url, &settings.admin_base_url})
        if (url_port(*url) == old_port) *url = replace_url_port(*url, new_port);
}

bool is_listen_address(std::string_view text) {
    auto split = split_host_port(text);
    if (!split || split->port == 0 || split->host.empty()) return false;
    if (ip_literal_family(split->host)) return true;
    // What is no IP literal is looked up as a host name: letters, digits, '-' and '.' only.
    if (text.starts_with('[')) return false;
    // The resolver would take such a name for another address than the one shown.
    if (host_reads_as_number(split->host)) return false;
    return std::ranges::all_of(split->host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }) && !split->host.starts_with('-');
}

std::optional<std::string> listen_address_as_read(std::string_view text) {
    auto split = split_host_port(trim(text));
    const std::optional<std::string> address = split ? number_host_address(split->host) : std::nullopt;
    if (!address) return std::nullopt;
    return *address + ":" + std::to_string(split->port);
}

std::string bind_host(std::string_view address) {
    const std::string_view text = trim(address);
    if (text.empty()) return "0.0.0.0";
    if (text.front() == '[') {
        // A bracketed host ends at its ']', so the colons inside it are not taken for the one
        // before the port.
        if (const std::size_t close = text.find(']'); close != std::string_view::npos)
            return std::string(text.substr(0, close + 1));
    }
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        const std::string_view before = trim(text.substr(0, colon));
        if (!before.empty()) return std::string(before);
    }
    return std::string(text);
}

std::string replace_url_port(std::string_view url, uint16_t port) {
    const std::string_view text = trim(url);
    if (text.empty()) return "";
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::string(text);
    const std::string_view scheme = text.substr(0, separator);
    const std::string_view after = text.substr(separator + 3);
    const std::size_t authority_end = after.find_first_of("/?#");
    const std::string_view authority = after.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? "" : after.substr(authority_end);
    if (authority.empty()) return std::string(text);

    std::string_view host = authority;
    if (authority.front() == '[') {
        if (const std::size_t close = authority.find(']'); close != std::string_view::npos)
            host = authority.substr(0, close + 1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        uint16_t existing = 0;
        const std::string_view before = trim(authority.substr(0, colon));
        if (read_port(authority.substr(colon + 1), existing) && !before.empty()) host = before;
    }
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + std::string(tail);
}

std::optional<uint16_t> url_port(std::string_view url) {
    const std::string_view text = trim(url);
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = to_lower_ascii(text.substr(0, separator));
    const std::string_view after = text.substr(separator + 3);
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    // User information goes first, as a colon in it would otherwise be taken for the one before a
    // port.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        uint16_t port = 0;
        if (read_port(authority.substr(colon + 1), port)) return port;
    }
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
    // A URL that already has a query is continued with '&'. Only the value is encoded; the key
    // goes in as given, so it must need no encoding.
    const char separator = url.find('?') != std::string_view::npos ? '&' : '?';
    return std::string(url) + separator + std::string(key) + "=" + form_url_encode(value);
}

}  // namespace castellavor
