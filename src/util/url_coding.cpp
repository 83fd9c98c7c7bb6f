/*
 * Encodes and decodes percent escapes and reads "name=value" text joined by "&". All the parsers
 * share one splitter, which works on the raw text, and decode names and values only afterwards, so
 * an escaped "&" or "=" stays part of its value. They differ in what they keep: the map holds one
 * value for each name, while the other two keep repeats in order. The remaining helpers read typed
 * values out of such a map.
 */
#include "util/url_coding.hpp"

#include "util/text.hpp"

namespace castellavor {

namespace {

std::string decode_escapes(std::string_view text, bool plus_is_blank) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            // Both digits are known to exist and be hexadecimal here: "%4a" gives 4 * 16 + 10 =
            // 74, the letter "J". The loop's own step passes the third character of the escape.
            bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            // A broken escape stays as written rather than turning into a zero byte.
            bytes += c;
        }
    }
    // Repair has to wait until all escapes are decoded, because one character may span several:
    // "%C3%A9" is a single "é", though neither byte is valid alone.
    return sanitize_utf8(bytes);
}

}  // namespace

// For form data and query strings, where "+" stands for a blank.
std::string percent_decode(std::string_view text) { return decode_escapes(text, true); }

// Leaves "+" as it is, for text such as a path segment where it is an ordinary character.
std::string percent_decode_component(std::string_view text) { return decode_escapes(text, false); }

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Every byte that `kept` does not keep as "%XX".
template <class Kept>
std::string percent_encode_unless(std::string_view text, Kept kept) {
    // The callback returns the character to write, which may differ from the one read, or nothing
    // to have the byte escaped.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Taking bytes as unsigned keeps the shift below within 0 to 15, so it can index the digits. A
    // multi-byte character becomes one escape per byte.
    for (unsigned char c : text) {
        if (const std::optional<char> written = kept(c)) {
            out += *written;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string form_url_encode(std::string_view text) {
    return percent_encode_unless(text, [](unsigned char c) -> std::optional<char> {
        if (is_unreserved(c)) return static_cast<char>(c);
        // A literal "+" falls through and becomes "%2B", so percent_decode can tell it from a
        // blank.
        if (c == ' ') return '+';
        return std::nullopt;
    });
}

std::string percent_encode(std::string_view text, std::string_view also_kept) {
    return percent_encode_unless(text, [also_kept](unsigned char c) -> std::optional<char> {
        // A blank becomes "%20" here unless the caller keeps it. Listing "%" among the kept
        // characters would let escapes already in the text pass unchanged.
        if (is_unreserved(c) || also_kept.find(static_cast<char>(c)) != std::string_view::npos)
            return static_cast<char>(c);
        return std::nullopt;
    });
}

namespace {

// Calls visit(piece) for every non-empty piece between "&".
template <class Visit>
void for_each_urlencoded_piece(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // Leading, trailing or doubled "&" produce empty pieces, which are skipped.
        if (!piece.empty()) visit(piece);
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

}  // namespace

TextMap parse_urlencoded_form(std::string_view text) {
    TextMap fields;
    for_each_urlencoded_piece(text, [&](std::string_view piece) {
        const std::size_t equals = piece.find('=');
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // A repeated name keeps its last value, and a piece without "=" is a name with an empty
        // value: "a=1&b&a=2" gives a = "2" and b = "". Only the first "=" splits, so "k=x=y" has
        // the value "x=y".
        fields.insert_or_assign(percent_decode(piece.substr(0, equals)), percent_decode(value));
    });
    return fields;
}

std::vector<std::string> find_urlencoded_value(std::string_view text, std::string_view key) {
    std::vector<std::string> values;
    for_each_urlencoded_piece(text, [&](std::string_view piece) {
        const std::size_t equals = piece.find('=');
        // Unlike in parse_urlencoded_form, a piece without "=" is no match, even if it equals the
        // key.
        if (equals == std::string_view::npos) return;
        // The name is compared after decoding, so "%6B=v" is found under "k".
        if (percent_decode(piece.substr(0, equals)) == key) values.push_back(percent_decode(piece.substr(equals + 1)));
    });
    return values;
}

// Keeps order and repeated names, which the map loses, and drops pieces without "=".
std::vector<std::pair<std::string, std::string>> parse_urlencoded_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for_each_urlencoded_piece(text, [&](std::string_view piece) {
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) return;
        pairs.emplace_back(percent_decode(piece.substr(0, equals)), percent_decode(piece.substr(equals + 1)));
    });
    return pairs;
}

std::string lookup_form_value(const TextMap& fields, std::string_view key) {
    const auto found = fields.find(key);
    // A missing field and an empty one look the same to the caller.
    return found == fields.end() ? std::string() : found->second;
}

std::optional<uint64_t> read_form_u64(const TextMap& fields, std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end()) return std::nullopt;
    uint64_t value = 0;
    // Blanks around the number are allowed. A missing, empty, malformed or too large value gives
    // nothing, with no way to tell which.
    if (!parse_unsigned_decimal(trim(found->second), value)) return std::nullopt;
    return value;
}

bool read_form_bool(const TextMap& fields, std::string_view key, bool default_value) {
    const auto found = fields.find(key);
    if (found == fields.end()) return default_value;
    const std::string lower = to_lower_ascii(found->second);
    // The default serves only a missing field: one that is present with other text reads as false
    // even when the default is true. The value is not trimmed, so " true" is false as well.
    return lower == "true" || lower == "yes" || found->second == "1";
}

void set_form_text_field(const TextMap& fields, std::string_view key, std::string& slot) {
    const auto found = fields.find(key);
    // A missing field leaves the slot as it was, while one sent blank empties it.
    if (found != fields.end()) slot = with_lf_line_ends(trim(found->second));
}

TextMap with_lf_line_ends(TextMap fields) {
    // Only values change, not names, and the work is done on the function's own copy of the map.
    for (auto& [name, value] : fields) value = with_lf_line_ends(std::string_view(value));
    return fields;
}

// Judges one character by itself, wherever it stands in the scheme.
bool is_url_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace castellavor
