#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// Query, header, cookie and form fields: one value per name (the last one seen), names in byte order.
using TextMap = std::map<std::string, std::string, std::less<>>;

// A character of a URL's scheme ("http", "svn+ssh"): a letter, a digit, "+", "-" or ".".
bool is_url_scheme_character(char c);

// "+" becomes a blank and "%XY" (two hexadecimal digits) the byte 0xXY; a "%" that does not start
// such an escape is kept as it stands. The bytes are then read as UTF-8 (U+FFFD for bad sequences).
std::string percent_decode(std::string_view text);

// The same for a part of a URI, where "+" is a plus sign (a base64 text, a password).
std::string percent_decode_component(std::string_view text);

// Letters, digits and "-._~" stay; a blank becomes "+"; every other byte "%XX" (upper case).
std::string form_url_encode(std::string_view text);

// Letters, digits, "-._~" and the bytes of `also_kept` stay; every other byte "%XX" (upper case),
// so that a reader which percent-decodes gets back exactly the text.
std::string percent_encode(std::string_view text, std::string_view also_kept = "");

// Pairs split at "&" (empty pieces skipped), then at the first "="; names and values decoded.
// A piece without "=" is a name with the empty value; a repeated name keeps its last value.
TextMap parse_urlencoded_form(std::string_view text);

// Every decoded value of `key` in order of appearance, for names a form repeats on purpose.
// Pieces without "=" are skipped.
std::vector<std::string> find_urlencoded_value(std::string_view text, std::string_view key);

// Every name=value pair in order, repeated names once for each value; a piece without "=" is left out.
std::vector<std::pair<std::string, std::string>> parse_urlencoded_pairs(std::string_view text);

// The value stored under exactly `key`, untrimmed; the empty text when absent.
std::string lookup_form_value(const TextMap& fields, std::string_view key);

// The trimmed value as an unsigned decimal (optional leading "+"); nothing when absent or unreadable.
std::optional<uint64_t> read_form_u64(const TextMap& fields, std::string_view key);

// Absent: the default. Present: true for "true" or "yes" in any ASCII case or exactly "1" (the
// value untrimmed); anything else, the empty value included, is false.
bool read_form_bool(const TextMap& fields, std::string_view key, bool default_value);

// A present key sets the slot to its trimmed value with line feeds for line ends (as the store
// keeps a text area's lines), even an empty one; an absent key leaves it.
void set_form_text_field(const TextMap& fields, std::string_view key, std::string& slot);

// Every value of the form with its line ends as the store keeps them (with_lf_line_ends).
TextMap with_lf_line_ends(TextMap fields);

}  // namespace castellavor
