#pragma once

// The payload record of the http and https kinds.

#include "model/check_values.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

struct WebCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string host;
    std::optional<std::string> connect_host;
    std::optional<std::string> host_header;
    std::optional<std::string> tls_server_name;
    std::optional<uint16_t> port;  // none: 80 for http, 443 for https
    std::string method = "GET";
    std::string path = "/";
    std::map<std::string, std::string> headers;  // names in ascending byte order
    std::vector<uint16_t> expected_status;      // empty: every status from 200 to 399
    std::optional<std::string> body_contains;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const WebCheck&) const = default;
};

const RecordSchema<WebCheck>& web_check_schema();

Result<WebCheck> deserialize_web_check(const BufferedPayload& payload);

}  // namespace castellavor
