/*
 * Turns a saved share link into the XrayProfile used to configure the embedded client.
 * parse_xray_profile trims the text and hands it, scheme included, to the parser for that scheme;
 * each parser cuts the scheme off itself through after_scheme. A missing required part ends in an
 * error, while optional parts stay unset or get a default, so later code can tell "not given" from
 * a value.
 */
#include "proxy/share_link.hpp"

#include "proxy/link_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The text after "scheme://".
std::string_view after_scheme(std::string_view text) {
    // Text without "://" gives an empty view, not the whole text. The view points into the
    // caller's text and must not outlive it.
    const std::size_t separator = text.find("://");
    return separator == std::string_view::npos ? std::string_view() : text.substr(separator + 3);
}

// Reads one member as a number or as text, so 64 and " 64 " both give 64; a negative number, a
// fraction or another JSON type gives nothing.
std::optional<uint16_t> alter_id_member(const nlohmann::json& payload, const char* name) {
    const auto member = payload.find(name);
    if (member == payload.end()) return std::nullopt;
    // The range is tested on the 64-bit value before narrowing; otherwise 65600 would wrap round
    // to 64.
    if (member->is_number_unsigned() && member->get<uint64_t>() <= 65535) return static_cast<uint16_t>(member->get<uint64_t>());
    if (member->is_string()) {
        auto value = parse_unsigned_text<uint16_t>(trim(member->get_ref<const std::string&>()));
        if (value) return *value;
    }
    return std::nullopt;
}

}  // namespace

Result<XrayProfile> parse_xray_profile(const std::optional<std::string>& profile_import) {
    if (!profile_import || is_blank(*profile_import))
        return fail("embedded local Xray startup needs the original imported share link or config");
    // Trimmed before the scheme is tested, so blanks around a pasted link do not hide it.
    const std::string_view text = trim(*profile_import);
    if (text.starts_with("vmess://")) return parse_vmess_link(text);
    if (text.starts_with("vless://")) return parse_share_link(text, ProxyType::vless);
    if (text.starts_with("trojan://")) return parse_share_link(text, ProxyType::trojan);
    if (text.starts_with("ss://")) return parse_shadowsocks_link(text);
    return fail("embedded local Xray currently supports vmess://, vless://, trojan://, and ss:// imports");
}

Result<XrayProfile> parse_share_link(std::string_view text, ProxyType kind) {
    const LinkParts parts = split_link(after_scheme(text));
    if (!parts.user) return fail(std::string(enum_json_text(kind)) + " import must contain user@host:port");
    auto endpoint = parse_share_host_port(parts.host_port);
    if (!endpoint) return fail(endpoint.error());
    const TextMap query = parse_query_string(parts.query);

    XrayProfile profile;
    profile.kind = kind;
    profile.address = endpoint->host;
    profile.port = endpoint->port;
    // Decoded only after the link has been split, so a "%40" in a password becomes "@" without
    // being taken for the end of the user part.
    const std::string user = percent_decode(*parts.user);
    if (kind == ProxyType::vless) profile.id = user;
    else profile.password = user;
    profile.network = query_member(query, "type").value_or("tcp");
    const auto security = query_member(query, "security");
    // An absent parameter depends on the kind: trojan gets "tls", vless gets "none". One that is
    // present but blank becomes "none" for both.
    if (!security) profile.security = kind == ProxyType::trojan ? "tls" : "none";
    else profile.security = is_blank(*security) ? "none" : *security;
    profile.encryption = query_member(query, "encryption");
    // Only vless gets this default; for trojan an absent encryption stays unset.
    if (!profile.encryption && kind == ProxyType::vless) profile.encryption = "none";
    profile.header_type = query_member(query, "headerType");
    profile.host = query_member(query, "host");
    profile.path = query_member(query, "path");
    profile.service_name = query_member(query, "serviceName");
    profile.mode = query_member(query, "mode");
    profile.flow = query_member(query, "flow");
    profile.alpn = query_member(query, "alpn");
    profile.public_key = query_member(query, "pbk");
    profile.short_id = query_member(query, "sid");
    profile.spider_x = query_member(query, "spx");
    // Names are listed in order of preference, with the host as the last resort.
    profile.sni = first_nonblank_member(query, {"sni", "servername", "peer", "host"});
    profile.fingerprint = first_nonblank_member(query, {"fp", "fingerprint"});
    return profile;
}

// Address, port and id are required and each has its own error; the remaining members are
// optional.
Result<XrayProfile> parse_vmess_link(std::string_view text) {
    auto payload = read_vmess_payload(after_scheme(text));
    if (!payload) return fail(payload.error());
    const nlohmann::json& json = *payload;
    XrayProfile profile;
    profile.kind = ProxyType::vmess;
    // "host" serves as the address only as a last choice, and is read again below as the profile's
    // host.
    auto address = json_text_member(json, {"add", "address", "host"});
    if (!address) return fail("vmess import did not contain an address");
    profile.address = *address;
    auto port = read_vmess_port(json);
    if (!port) return fail(port.error());
    profile.port = *port;
    profile.id = json_text_member(json, {"id"});
    if (!profile.id) return fail("vmess import did not contain a uuid");
    profile.network = json_text_member(json, {"net"}).value_or("tcp");
    profile.security = json_text_member(json, {"tls"}).value_or("none");
    profile.host = json_text_member(json, {"host"});
    profile.sni = first_nonblank_text(json_text_member(json, {"sni"}), profile.host);
    profile.path = json_text_member(json, {"path"});
    profile.service_name = json_text_member(json, {"serviceName"});
    // For gRPC the path stands in for a missing service name. The comparison ignores case, while
    // the network text itself is kept as the link gives it.
    if (!profile.service_name && to_lower_ascii(profile.network) == "grpc") profile.service_name = profile.path;
    profile.alter_id = vmess_alter_id(json);
    profile.encryption = json_text_member(json, {"scy"}).value_or("auto");
    profile.header_type = json_text_member(json, {"type"});
    profile.mode = json_text_member(json, {"mode"});
    profile.alpn = json_text_member(json, {"alpn"});
    profile.fingerprint = json_text_member(json, {"fp"});
    profile.public_key = json_text_member(json, {"pbk"});
    profile.short_id = json_text_member(json, {"sid"});
    profile.spider_x = json_text_member(json, {"spx"});
    return profile;
}

Result<XrayProfile> parse_shadowsocks_link(std::string_view text) {
    auto link = read_shadowsocks_link(after_scheme(text));
    if (!link) return fail(link.error());
    XrayProfile profile;
    profile.kind = ProxyType::shadowsocks;
    profile.method = link->method;
    profile.password = link->password;
    profile.address = link->endpoint.host;
    profile.port = link->endpoint.port;
    profile.plugin = query_member(parse_query_string(link->parts.query), "plugin");
    // These two are plain strings without a default; unless set here they would stay empty.
    profile.network = "tcp";
    profile.security = "none";
    return profile;
}

// A zero does not end the search: {"aid": 0, "alterId": 64} gives 64. An unusable "aid" is passed
// over in the same way.
uint16_t vmess_alter_id(const nlohmann::json& payload) {
    if (!payload.is_object()) return 0;
    for (const char* name : {"aid", "alterId"})
        if (auto value = alter_id_member(payload, name); value && *value != 0) return *value;
    return 0;
}

}  // namespace castellavor
