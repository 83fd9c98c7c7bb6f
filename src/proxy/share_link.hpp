#pragma once

// The server profile the embedded client is configured from, parsed from the share link a
// monitor was imported from: vmess:// (base64 JSON), vless:// and trojan:// URIs, ss:// links.
// It holds the operator's credentials in memory only.

#include "model/check_values.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

struct XrayProfile {
    std::string address;   // an IPv6 literal without its brackets
    std::string network;   // as the link gives it: "tcp", "ws", "grpc", ...
    std::string security;  // as the link gives it: "none", "tls", "reality", ...
    std::optional<std::string> id;
    std::optional<std::string> password;
    std::optional<std::string> method;
    std::optional<std::string> encryption;
    std::optional<std::string> header_type;
    std::optional<std::string> host;
    std::optional<std::string> path;
    std::optional<std::string> service_name;
    std::optional<std::string> mode;
    std::optional<std::string> flow;
    std::optional<std::string> sni;  // trimmed and non-blank when present
    std::optional<std::string> alpn;
    std::optional<std::string> fingerprint;
    std::optional<std::string> public_key;
    std::optional<std::string> short_id;
    std::optional<std::string> spider_x;
    std::optional<std::string> plugin;
    uint16_t port = 0;
    uint16_t alter_id = 0;
    ProxyType kind = ProxyType::vless;
    bool operator==(const XrayProfile&) const = default;
};

// The monitor's saved profile text; the scheme alone (case-sensitive) picks the parser.
Result<XrayProfile> parse_xray_profile(const std::optional<std::string>& profile_import);

// vless:// or trojan:// (kind vless or trojan).
Result<XrayProfile> parse_share_link(std::string_view text, ProxyType kind);
Result<XrayProfile> parse_vmess_link(std::string_view text);
Result<XrayProfile> parse_shadowsocks_link(std::string_view text);

// The first non-zero of "aid" and "alterId" (integers up to 65535, or texts reading as one); 0.
uint16_t vmess_alter_id(const nlohmann::json& payload);

}  // namespace castellavor
