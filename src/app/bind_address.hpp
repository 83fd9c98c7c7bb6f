#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The number after the last ":"; 6060 when it cannot be read.
uint16_t bind_port(std::string_view address);

// The host part; "0.0.0.0" for a blank text.
std::string bind_host(std::string_view address);

// The URL with `port` in its authority; texts without "://" come back unchanged.
std::string replace_url_port(std::string_view url, uint16_t port);

// The port a URL reaches: the one in its authority, else 80 for http and 443 for https; none
// for a text without "://" or another scheme without a port.
std::optional<uint16_t> url_port(std::string_view url);

// The URL with "key=value" appended, the value form-encoded.
std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

}  // namespace castellavor
