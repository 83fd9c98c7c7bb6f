#pragma once

#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The number after the last ":"; 6060 when it cannot be read.
uint16_t bind_port(std::string_view address);

// A port as the operator types it (white space around it allowed); none unless 1 to 65535.
std::optional<uint16_t> parse_listen_port(std::string_view text);

// Moves the panel to `new_port`: the bind address takes it, and so does each base URL that reached
// the old port (80 or 443 when it names none); one behind a reverse proxy (another port, or none
// given) stays as the operator set it. The panel's access form and the console both move it so.
void move_panel_port(AppSettings& settings, uint16_t new_port);

// Whether the panel's listener can bind `text`: a host (an IP literal, IPv6 in brackets, or a host
// name) and a port from 1 to 65535 after the last ':', as the listener reads it. A name the
// resolver would read as a number ("0177.0.0.1", "010.1.1.1") is none (host_reads_as_number).
bool is_listen_address(std::string_view text);

// A listen address whose host reads as a number (stored before is_listen_address refused it) as
// the listener reads it, the address it listens on: "0177.0.0.1:6060" is "127.0.0.1:6060".
// Nothing for any other text, a name such as "panel.123" that the listener looks up included.
std::optional<std::string> listen_address_as_read(std::string_view text);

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
