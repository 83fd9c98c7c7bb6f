/*
 * Turns a check and its parsed server profile into the JSON configuration of the embedded client.
 * build_xray_client_config settles the server address, port and TLS name, takes the protocol part
 * from outbound_settings and the transport and security part from build_xray_stream_settings, and
 * joins both with the local inbound. An error from either part ends the build, so no half-filled
 * configuration is returned. No state is kept between calls. nlohmann::json sorts object members
 * by name, so the order in which the code adds them does not show in the output.
 */
#include "proxy/client_config.hpp"

#include "proxy/link_text.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using Json = nlohmann::json;

// The callers compare the result with lower-case literals, so "WS" with blanks around it must come
// out as "ws" to find its branch. Text that is empty or only blanks gives the fallback.
std::string normalized_name(const std::string& text, std::string_view fallback) {
    const std::string lowered = to_lower_ascii(trim(text));
    return lowered.empty() ? std::string(fallback) : lowered;
}

// SOCKS5 without UDP: a datagram to the relay carries no password, and on loopback its source
// address is any local account's. The probe's request goes over TCP.
Json inbound(LocalEntryType entry, std::string_view listen_host, uint16_t port, const ProxyAccount& account) {
    const bool socks = entry == LocalEntryType::socks5;
    const Json accounts = Json::array({Json{{"pass", account.password}, {"user", account.user}}});
    // The tag must stay equal to the inboundTag of the routing rule in build_xray_client_config,
    // which is what sends this traffic to the outbound. Sniffing lets the client take the
    // destination's name from the HTTP request or the TLS greeting.
    return Json{{"listen", listen_host},
                {"port", port},
                {"protocol", socks ? "socks" : "http"},
                {"settings", socks ? Json{{"accounts", accounts}, {"auth", "password"}, {"udp", false}}
                                   : Json{{"accounts", accounts}}},
                {"sniffing", Json{{"destOverride", Json::array({"http", "tls"})}, {"enabled", true}}},
                {"tag", "local-in"}};
}

// Each case adds its credentials to the same address and port object, but the protocols want
// different shapes: vmess and vless nest a "users" array under "vnext", while trojan and
// shadowsocks keep the credentials directly in an entry of "servers". A required field that is
// absent or blank ends the call with an error naming it.
Result<Json> outbound_settings(const XrayProfile& profile, const std::string& address, uint16_t port) {
    Json server{{"address", address}, {"port", port}};
    switch (profile.kind) {
        case ProxyType::vmess: {
            auto id = require_profile_field(profile.id, "vmess id");
            if (!id) return fail(id.error());
            // "auto" stands in only for an absent encryption and leaves the choice of cipher to
            // the client; a value that is present is passed on as it is.
            server["users"] = Json::array(
                {Json{{"alterId", profile.alter_id}, {"id", *id}, {"security", profile.encryption.value_or("auto")}}});
            return Json{{"vnext", Json::array({server})}};
        }
        case ProxyType::vless: {
            auto id = require_profile_field(profile.id, "vless id");
            if (!id) return fail(id.error());
            // A vless user must state its encryption even when there is none, hence the literal
            // "none". The flow is optional and is left out when blank.
            Json user{{"encryption", profile.encryption.value_or("none")}, {"id", *id}};
            if (auto flow = trimmed_nonblank(profile.flow)) user["flow"] = *flow;
            server["users"] = Json::array({user});
            return Json{{"vnext", Json::array({server})}};
        }
        case ProxyType::trojan: {
            auto password = require_profile_field(profile.password, "trojan password");
            if (!password) return fail(password.error());
            server["password"] = *password;
            return Json{{"servers", Json::array({server})}};
        }
        case ProxyType::shadowsocks: {
            auto method = require_profile_field(profile.method, "shadowsocks method");
            if (!method) return fail(method.error());
            auto password = require_profile_field(profile.password, "shadowsocks password");
            if (!password) return fail(password.error());
            server["method"] = *method;
            server["password"] = *password;
            return Json{{"servers", Json::array({server})}};
        }
        // Any other kind falls through to the error below, so a new ProxyType without a case here
        // is refused by name.
        default: break;
    }
    return fail("embedded local Xray does not support " + std::string(enum_json_text(profile.kind)) + " profiles");
}

Json tcp_settings(const XrayProfile& profile) {
    Json header{{"type", profile.header_type.value_or("none")}};
    if (to_lower_ascii(profile.header_type.value_or("")) == "http") {
        const auto hosts = split_comma_list(profile.host.value_or(""));
        const auto paths = split_comma_list(profile.path.value_or(""));
        // One filled list is enough for the request object, and the other then goes in as an empty
        // array: host "a,b" without a path gives Host ["a","b"] and path [].
        if (!hosts.empty() || !paths.empty())
            header["request"] = Json{{"headers", Json{{"Host", hosts}}}, {"path", paths}};
    }
    return Json{{"header", header}};
}

Json grpc_settings(const XrayProfile& profile) {
    // The path replaces the service name only when the latter is absent; a service name that is
    // present but empty is kept. With neither, the member is an empty string.
    Json settings{{"serviceName", profile.service_name ? *profile.service_name : profile.path.value_or("")}};
    if (auto authority = trimmed_nonblank(profile.host)) settings["authority"] = *authority;
    // Written only when the profile names a mode: "multi" in any letter case gives true, any other
    // text false.
    if (profile.mode) settings["multiMode"] = to_lower_ascii(*profile.mode) == "multi";
    return settings;
}

Json ws_settings(const XrayProfile& profile) {
    Json settings{{"path", profile.path.value_or("/")}};
    if (auto host = trimmed_nonblank(profile.host)) settings["headers"] = Json{{"Host", *host}};
    return settings;
}

Json httpupgrade_settings(const XrayProfile& profile) {
    // A default-made Json is null, so without object() a profile with neither host nor path would
    // yield null in place of {}.
    Json settings = Json::object();
    if (auto host = trimmed_nonblank(profile.host)) settings["host"] = *host;
    if (auto path = trimmed_nonblank(profile.path)) settings["path"] = *path;
    return settings;
}

// The name comes from the caller, which has already weighed the check's own name against the
// profile's. The ALPN text is a comma list: "h2, http/1.1" becomes ["h2","http/1.1"], and a list
// without pieces is left out.
Json tls_settings(const XrayProfile& profile, const std::optional<std::string>& server_name) {
    Json settings = Json::object();
    if (const auto alpn = split_comma_list(profile.alpn.value_or("")); !alpn.empty()) settings["alpn"] = alpn;
    if (auto fingerprint = trimmed_nonblank(profile.fingerprint)) settings["fingerprint"] = *fingerprint;
    if (auto name = trimmed_nonblank(server_name)) settings["serverName"] = *name;
    return settings;
}

Json reality_settings(const XrayProfile& profile, const std::optional<std::string>& server_name) {
    Json settings = Json::object();
    // The table holds pointers so that no optional is copied; they stay valid because both
    // arguments outlive the loop. Four values come from the profile, serverName from the argument,
    // and blank ones are skipped.
    const std::pair<const char*, const std::optional<std::string>*> members[] = {
        {"fingerprint", &profile.fingerprint}, {"publicKey", &profile.public_key}, {"serverName", &server_name},
        {"shortId", &profile.short_id},        {"spiderX", &profile.spider_x}};
    for (const auto& [name, value] : members)
        if (auto text = trimmed_nonblank(*value)) settings[name] = *text;
    return settings;
}

}  // namespace

Result<std::string> require_profile_field(const std::optional<std::string>& value, std::string_view label) {
    if (auto text = trimmed_nonblank(value)) return *text;
    return fail("embedded local Xray profile is missing " + std::string(label));
}

std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> pieces;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) pieces.emplace_back(piece);
        // This test must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed
        // and the loop would never end. For the last piece, substr(0, npos) above has already
        // taken the whole rest. "a,,b" gives "a" and "b"; empty text gives no pieces.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces;
}

Result<Json> build_xray_stream_settings(const XrayProfile& profile, const std::optional<std::string>& tls_server_name) {
    std::string network = normalized_name(profile.network, "tcp");
    if (network == "xhttp" || network == "splithttp" || network == "split_http") network = "httpupgrade";
    const std::string security = normalized_name(profile.security, "none");
    Json stream{{"network", network}, {"security", security}};
    if (network == "ws") stream["wsSettings"] = ws_settings(profile);
    else if (network == "tcp") stream["tcpSettings"] = tcp_settings(profile);
    else if (network == "grpc") stream["grpcSettings"] = grpc_settings(profile);
    else if (network == "httpupgrade") stream["httpupgradeSettings"] = httpupgrade_settings(profile);
    else return fail("embedded local Xray does not support the imported transport network " + network);
    // TLS and REALITY get the same server name; "none" adds no member, and any other name is
    // refused here.
    if (security == "tls") stream["tlsSettings"] = tls_settings(profile, tls_server_name);
    else if (security == "reality") stream["realitySettings"] = reality_settings(profile, tls_server_name);
    else if (security != "none") return fail("embedded local Xray does not support imported stream security " + security);
    return stream;
}

Result<Json> build_xray_client_config(const V2raySimulationCheck& check, LocalEntryType entry,
                                      std::string_view listen_host, uint16_t port, const XrayProfile& profile,
                                      const ProxyAccount& account) {
    // The check's own host and port, when set, win over the imported ones. remote_listener_text in
    // embedded_client.cpp makes the same choice for the details it reports, so the two must change
    // together.
    const std::string address = check.server_host.value_or(profile.address);
    const uint16_t server_port = check.server_port.value_or(profile.port);
    std::optional<std::string> server_name = trimmed_nonblank(check.server_name);
    // Without a name in the check, the profile's sni is tried before its host: a blank sni with
    // host "cdn" gives "cdn". If all are blank, no serverName is written.
    if (!server_name) server_name = first_nonblank_text(profile.sni, profile.host);

    auto settings = outbound_settings(profile, address, server_port);
    if (!settings) return fail(settings.error());
    auto stream = build_xray_stream_settings(profile, server_name);
    if (!stream) return fail(stream.error());
    // The tags tie the parts together: the single rule sends what enters at "local-in" to
    // "proxy-out". "AsIs" routes on the destination as given, without resolving names for the
    // match.
    return Json{{"inbounds", Json::array({inbound(entry, listen_host, port, account)})},
                {"log", Json{{"loglevel", "warning"}}},
                {"outbounds", Json::array({Json{{"protocol", enum_json_text(profile.kind)},
                                                {"settings", std::move(*settings)},
                                                {"streamSettings", std::move(*stream)},
                                                {"tag", "proxy-out"}}})},
                {"routing", Json{{"domainStrategy", "AsIs"},
                                 {"rules", Json::array({Json{{"inboundTag", Json::array({"local-in"})},
                                                             {"outboundTag", "proxy-out"},
                                                             {"type", "field"}}})}}}};
}

// The text carries the server's credentials and the entry's password in the clear, so whoever
// stores it must keep the file private.
std::string xray_config_file_text(const nlohmann::json& config) { return json_pretty(config); }

}  // namespace castellavor
