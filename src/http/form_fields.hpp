#pragma once

// The tolerant readers the admin form handlers share: values are trimmed, a blank value counts
// as absent, numbers are unsigned decimal with an optional "+" (0 counts as not given), and only
// a required field can fail.

#include "util/url_coding.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The trimmed value when it is not blank.
std::optional<std::string> read_form_text_opt(const TextMap& fields, std::string_view key);

// The first key's text when it is not blank, else the second's (a field and its "simple_" twin).
std::optional<std::string> read_form_either(const TextMap& fields, std::string_view key, std::string_view twin);

// read_form_either, or "<label> is required" when both are blank.
Result<std::string> require_form_field(const TextMap& fields, std::string_view key, std::string_view twin,
                                       std::string_view label);

std::optional<uint16_t> read_form_u16_opt(const TextMap& fields, std::string_view key);
std::optional<uint32_t> read_form_u32_opt(const TextMap& fields, std::string_view key);
uint16_t read_form_u16_or(const TextMap& fields, std::string_view key, uint16_t default_value);
uint64_t read_form_u64_or(const TextMap& fields, std::string_view key, uint64_t default_value);

// `port`, else `simple_port`, else the default.
uint16_t read_form_port(const TextMap& fields, uint16_t default_value);

std::optional<uint64_t> read_max_handshake_age(const TextMap& fields);

// Codes split at ',', ' ', ';' and line feeds, in text order, repeats kept; the save rules judge
// their range. The error is the first piece that is no number of 16 bits: dropping it would
// save the list as something else than was typed ("abc" alone as every status).
Result<std::vector<uint16_t>> parse_status_code_list(std::string_view text);

// "Name: value" lines (CRLF or LF); blank lines, lines without ':' and blank names or values are
// skipped; a later line with the same name wins.
std::map<std::string, std::string> parse_header_lines(std::string_view text);

// The names of "Name:" lines whose value is blank, which parse_header_lines drops: the edit
// form shows a stored header's value that way, so a save keeps the stored value for them.
std::vector<std::string> blank_header_names(std::string_view text);

}  // namespace castellavor
