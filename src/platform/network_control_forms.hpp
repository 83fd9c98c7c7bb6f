#pragma once

#include "server/url_coding.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// Form readers shared by the network-control handlers. Each reads one field of a posted form;
// an absent field reads as an empty text. (read_form_bool is in server/url_coding.hpp.)

// The field with white space removed at both ends.
std::string read_form_text(const TextMap& form, std::string_view name);

// The field as sent: a decimal port with an optional "+", nothing trimmed; 0 when absent,
// unreadable or above 65535.
std::uint16_t read_form_port(const TextMap& form, std::string_view name);

// The field as sent: a signed 64-bit decimal with an optional "+" or "-", nothing trimmed.
// 0 when absent or unreadable.
std::int64_t read_form_id(const TextMap& form, std::string_view name);

}  // namespace castellavor
