/*
 * Turns the text of posted form fields into trimmed strings, nonzero numbers, status code lists
 * and header maps. The single-number readers go through read_nonzero, so malformed, zero and
 * out-of-range values all look absent to a caller. Both header parsers share for_each_line and
 * split_header_line, so they agree on what a header line is and differ only in which lines they
 * keep.
 */
#include "http/form_fields.hpp"

#include "util/text.hpp"


namespace castellavor {
namespace {

// A nonzero unsigned number of the type's range, else none.
template <class Unsigned>
std::optional<Unsigned> read_nonzero(const TextMap& fields, std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end()) return std::nullopt;
    Unsigned value = 0;
    // The parse is bounded by the type, so "70000" read as 16 bits is none and a caller's default
    // applies.
    if (!parse_unsigned_decimal(trim(found->second), value) || value == 0) return std::nullopt;
    return value;
}

bool is_status_separator(char c) { return c == ',' || c == ' ' || c == ';' || c == '\n'; }

// Calls `line` with each line of the text, a CR before the LF dropped.
template <class Visit>
void for_each_line(std::string_view text, Visit line) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view piece = text.substr(0, newline);
        // Only a CR followed by LF goes; one at the very end of the text is left on the piece.
        if (newline != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
        line(piece);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
}

// Both views point into the text given to split_header_line, so they must be copied before that
// text goes.
struct HeaderLine {
    std::string_view name;
    std::string_view value;
};

std::optional<HeaderLine> split_header_line(std::string_view line) {
    const std::string_view trimmed = trim(line);
    // Only the first colon splits: "A: b:c" gives the name "A" and the value "b:c".
    const std::size_t colon = trimmed.find(':');
    if (trimmed.empty() || colon == std::string_view::npos) return std::nullopt;
    return HeaderLine{trim(trimmed.substr(0, colon)), trim(trimmed.substr(colon + 1))};
}

}  // namespace

std::optional<std::string> read_form_text_opt(const TextMap& fields, std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end() || is_blank(found->second)) return std::nullopt;
    return std::string(trim(found->second));
}

std::optional<std::string> read_form_either(const TextMap& fields, std::string_view key, std::string_view twin) {
    if (auto value = read_form_text_opt(fields, key)) return value;
    return read_form_text_opt(fields, twin);
}

Result<std::string> require_form_field(const TextMap& fields, std::string_view key, std::string_view twin,
                                       std::string_view label) {
    auto value = read_form_either(fields, key, twin);
    if (!value) return fail(std::string(label) + " is required");
    return *value;
}

std::optional<uint16_t> read_form_u16_opt(const TextMap& fields, std::string_view key) {
    return read_nonzero<uint16_t>(fields, key);
}

std::optional<uint32_t> read_form_u32_opt(const TextMap& fields, std::string_view key) {
    return read_nonzero<uint32_t>(fields, key);
}

uint16_t read_form_u16_or(const TextMap& fields, std::string_view key, uint16_t default_value) {
    return read_nonzero<uint16_t>(fields, key).value_or(default_value);
}

uint64_t read_form_u64_or(const TextMap& fields, std::string_view key, uint64_t default_value) {
    return read_nonzero<uint64_t>(fields, key).value_or(default_value);
}

uint16_t read_form_port(const TextMap& fields, uint16_t default_value) {
    // A "port" of 0 or 99999 counts as absent too, so simple_port is tried before the default.
    if (auto port = read_form_u16_opt(fields, "port")) return *port;
    return read_form_u16_or(fields, "simple_port", default_value);
}

std::optional<uint64_t> read_max_handshake_age(const TextMap& fields) {
    return read_nonzero<uint64_t>(fields, "max_handshake_age_secs");
}

Result<std::vector<uint16_t>> parse_status_code_list(std::string_view text) {
    std::vector<uint16_t> codes;
    while (!text.empty()) {
        std::size_t end = 0;
        while (end < text.size() && !is_status_separator(text[end])) ++end;
        const std::string_view piece = trim(text.substr(0, end));
        // At the end of the text there is no separator to drop, and end + 1 would pass its size.
        text.remove_prefix(end < text.size() ? end + 1 : end);
        // In "200, 301" the comma ends "200" and the space then ends an empty piece, which must
        // not fail the list.
        if (piece.empty()) continue;
        uint16_t code = 0;
        // Unlike read_nonzero, this lets 0 through, while 70000 fails.
        if (!parse_unsigned_decimal(piece, code)) return fail(std::string(piece));
        codes.push_back(code);
    }
    return codes;
}

std::map<std::string, std::string> parse_header_lines(std::string_view text) {
    std::map<std::string, std::string> headers;
    for_each_line(text, [&](std::string_view line) {
        const auto header = split_header_line(line);
        if (!header || header->name.empty() || header->value.empty()) return;
        // Names are compared with their case here, so "X-A" and "x-a" become two entries.
        headers[std::string(header->name)] = std::string(header->value);
    });
    return headers;
}

std::vector<std::string> blank_header_names(std::string_view text) {
    std::vector<std::string> names;
    for_each_line(text, [&](std::string_view line) {
        const auto header = split_header_line(line);
        // A name left blank on one line and given a value on another is listed here and is in
        // parse_header_lines' map as well.
        if (header && !header->name.empty() && header->value.empty()) names.emplace_back(header->name);
    });
    return names;
}

}  // namespace castellavor
