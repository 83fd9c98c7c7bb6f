/*
 * Takes pasted share links and their encoded payloads apart into endpoints, text values and JSON
 * members. split_link cuts the text after a scheme into views; the host:port and query readers
 * work on those pieces, and read_shadowsocks_link combines them with the base64 reader. The vmess
 * readers work on a JSON payload instead of link parts. No state is kept between calls: a
 * malformed input comes back as a failed Result with a text, an absent member as nullopt.
 * LinkParts borrows from the caller's text, also inside ShadowsocksLink, so that text must outlive
 * it.
 */
#include "proxy/link_text.hpp"

#include "model/json_record.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

Result<HostPort> parse_share_host_port(std::string_view text) {
    const std::string_view value = trim(text);
    const std::string shown(value);
    if (value.empty()) return fail("host:port value was empty");
    std::string_view host;
    std::string_view port_text;
    // Brackets keep the colons of an IPv6 host apart from the one before the port. In "[::1]:443"
    // the bracket closes at index 4, so the host is the 3 characters from index 1 and the port
    // text starts at index 6.
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return fail("invalid bracketed host: " + shown);
        host = trim(value.substr(1, close - 1));
        if (close + 1 >= value.size() || value[close + 1] != ':') return fail("missing port after " + shown);
        port_text = value.substr(close + 2);
    } else {
        // The last colon is the separator, so the colons of an unbracketed IPv6 host stay in the
        // host.
        const std::size_t colon = value.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in " + shown);
        host = trim(value.substr(0, colon));
        port_text = value.substr(colon + 1);
    }
    auto port = parse_unsigned_text<uint16_t>(trim(port_text));
    if (!port) return fail("invalid port in " + shown + ": " + port.error());
    // Zero fits a uint16_t and so has to be refused here, as does an empty host such as the one in
    // "[]:443" or ":443".
    if (*port == 0 || host.empty()) return fail("invalid host:port value: " + shown);
    return HostPort{std::string(host), *port};
}

TextMap parse_query_string(std::string_view query) {
    TextMap members;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = trim(query.substr(0, amp));
        // Without a further "&" the rest becomes empty, which is what ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // Decoding comes after the split, so an encoded separator stays data: "sni=a%3Db" gives
        // sni the value "a=b". A piece without "=" becomes a key with an empty value, since substr
        // up to npos takes the whole piece.
        members.insert_or_assign(percent_decode(piece.substr(0, equals)), percent_decode(value));
    }
    return members;
}

Result<std::string> decode_base64_text(std::string_view text, std::string_view label) {
    auto bytes = decode_base64_lenient(text);
    // The label goes only into the utf-8 error below; a base64 error is passed on as it is.
    if (!bytes) return fail(bytes.error());
    if (auto error = describe_utf8_error(*bytes)) return fail(std::string(label) + " was not valid utf-8: " + *error);
    return *bytes;
}

std::optional<std::string> json_text_member(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) return std::nullopt;
    for (const std::string_view name : names) {
        const auto member = value.find(std::string(name));
        // A missing name, a blank string, or a null, boolean, array or object moves on to the next
        // name. With {"add": " ", "address": "h"} the names add, address give "h".
        if (member == value.end()) continue;
        if (member->is_string()) {
            const std::string_view text = trim(member->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
        } else if (member->is_number_unsigned()) {
            return std::to_string(member->get<uint64_t>());
        } else if (member->is_number_integer()) {
            return std::to_string(member->get<int64_t>());
        } else if (member->is_number_float()) {
            return format_json_float(member->get<double>());
        }
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view text = trim(*value);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> first_nonblank_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (auto first = trimmed_nonblank(a)) return first;
    return trimmed_nonblank(b);
}

Result<nlohmann::json> read_vmess_payload(std::string_view encoded) {
    auto bytes = decode_base64_lenient(encoded);
    if (!bytes) return fail(bytes.error());
    if (auto error = describe_utf8_error(*bytes)) return fail("vmess import was not valid utf-8: " + *error);
    JsonCursor cursor(*bytes);
    auto payload = read_any_value(cursor);
    if (!payload) return fail("failed to parse vmess json payload: " + payload.error());
    // Text left over after the first JSON value makes the payload fail instead of being ignored.
    // The value itself may be of another kind than object; json_text_member and read_vmess_port
    // check for that themselves.
    if (auto end = cursor.expect_end(); !end) return fail("failed to parse vmess json payload: " + end.error());
    return *payload;
}

Result<uint16_t> read_vmess_port(const nlohmann::json& payload) {
    const auto invalid = [] { return fail("vmess import did not contain a valid port"); };
    if (!payload.is_object()) return invalid();
    const auto port = payload.find("port");
    if (port == payload.end()) return invalid();
    if (port->is_number_unsigned()) {
        const uint64_t value = port->get<uint64_t>();
        // The range is checked on the 64-bit value, before the cast: 65537 would otherwise be cut
        // down to port 1.
        if (value == 0 || value > 65535) return invalid();
        return static_cast<uint16_t>(value);
    }
    if (port->is_string()) {
        auto value = parse_unsigned_text<uint16_t>(trim(port->get_ref<const std::string&>()));
        if (!value || *value == 0) return invalid();
        return *value;
    }
    // Negative integers, floats and the remaining JSON kinds end here, so 443 and "443" are read
    // but 443.0 is not.
    return invalid();
}

LinkParts split_link(std::string_view after_scheme) {
    LinkParts parts;
    std::string_view rest = after_scheme;
    // The order of the cuts decides who owns a separator. In "id@h:443?path=/a@b#x?y" the fragment
    // "x?y" goes first and keeps its "?", then the query "path=/a@b" keeps its "@", which leaves
    // "id" as user and "h:443" as host_port.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    parts.authority = rest;
    parts.host_port = rest;
    // Searching from the end lets a user part contain a raw "@". A leading "@" gives a user that
    // is present but empty, unlike a link without one.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        parts.user = rest.substr(0, at);
        parts.host_port = rest.substr(at + 1);
    }
    return parts;
}

std::optional<std::string> query_member(const TextMap& query, std::string_view key) {
    const auto found = query.find(key);
    if (found == query.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> first_nonblank_member(const TextMap& query, std::initializer_list<std::string_view> keys) {
    // The order of the keys is their priority; a key that is present but blank does not stop the
    // search.
    for (const std::string_view key : keys)
        if (auto value = trimmed_nonblank(query_member(query, key))) return value;
    return std::nullopt;
}

Result<ShadowsocksLink> read_shadowsocks_link(std::string_view after_scheme) {
    ShadowsocksLink link;
    link.parts = split_link(after_scheme);
    std::string working;
    // Links percent-encode their user part, in clear ("aes-256-gcm:pa%2Bss") or in base64
    // ("...%3D"); a "+" there is a plus sign, as base64 and passwords use it.
    if (link.parts.user) {
        const std::string user = percent_decode_component(*link.parts.user);
        // A colon is not in the base64 alphabet, so finding one means the credentials are in
        // clear. "YTpi" has none and is decoded to "a:b".
        if (user.find(':') != std::string::npos) {
            working = user;
        } else {
            auto decoded = decode_base64_text(user, "shadowsocks credentials");
            if (!decoded) return fail(decoded.error());
            working = *decoded;
        }
        // Puts the endpoint back, so that both link forms reach the code below as
        // method:password@host:port.
        working += "@" + std::string(link.parts.host_port);
    } else {
        // In this form parts.authority and parts.host_port still hold the encoded text; callers
        // take the host and port from endpoint.
        auto decoded = decode_base64_text(percent_decode_component(link.parts.authority), "shadowsocks body");
        if (!decoded) return fail(decoded.error());
        working = *decoded;
    }
    // The last "@" and the first ":" leave both characters free for use in the password:
    // "m:p@s:s@h:8388" gives method "m", password "p@s:s" and endpoint "h:8388".
    const std::size_t at = working.rfind('@');
    if (at == std::string::npos) return fail("shadowsocks import must contain method:password@host:port");
    const std::string credentials = working.substr(0, at);
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return fail("shadowsocks credentials must look like method:password");
    auto endpoint = parse_share_host_port(std::string_view(working).substr(at + 1));
    if (!endpoint) return fail(endpoint.error());
    link.method = credentials.substr(0, colon);
    link.password = credentials.substr(colon + 1);
    link.endpoint = std::move(*endpoint);
    return link;
}

}  // namespace castellavor
