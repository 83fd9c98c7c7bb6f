#pragma once

// config.json of the embedded client: one local inbound (the SOCKS5 or HTTP entry the probe
// talks to), one outbound (the imported server profile) and one rule joining them. Every
// object's members are in ascending byte order of their names.
//
// The inbound takes only the account it is given: any local account can reach a loopback port,
// and an inbound open to all would carry their traffic through the operator's server.

#include "model/proxy_check.hpp"
#include "proxy/share_link.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// A user name and password of a proxy entry: the one account of the embedded client's inbound,
// or the one a check names for its own entry.
struct ProxyAccount {
    std::string user;
    std::string password;
};

// The entry kind is socks5 for a SOCKS5 inbound; http and https both give an HTTP inbound.
// Either takes only `account`.
Result<nlohmann::json> build_xray_client_config(const V2raySimulationCheck& check, LocalEntryType entry,
                                                std::string_view listen_host, uint16_t port,
                                                const XrayProfile& profile, const ProxyAccount& account);

Result<nlohmann::json> build_xray_stream_settings(const XrayProfile& profile,
                                                  const std::optional<std::string>& tls_server_name);

// The value trimmed; "embedded local Xray profile is missing <label>" when absent or blank.
Result<std::string> require_profile_field(const std::optional<std::string>& value, std::string_view label);

// Pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> split_comma_list(std::string_view text);

// The file form: pretty JSON, two blanks per level, no final line feed.
std::string xray_config_file_text(const nlohmann::json& config);

}  // namespace castellavor
