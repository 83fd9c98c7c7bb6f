/*
 * Decodes, checks and reshapes text that may not be valid UTF-8. Nearly all of it rests on one
 * strict decoder for a single sequence and a companion that measures how far a broken sequence
 * reaches, so replacing, error reporting and code point iteration agree on where each character
 * ends. Trimming, blank tests and the search for unseen characters add the tables of white space
 * and format characters. The functions keep no state; those that return a view point into the
 * caller's text, which must outlive the result.
 */
#include "util/text.hpp"

#include <cstdint>

namespace castellavor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view bytes, char32_t* code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The first byte is read unchecked, so callers must pass at least one byte.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        if (code_point) *code_point = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // 0xC0 and 0xC1 could only lead overlong forms, and leads from 0xF5 up would pass U+10FFFF, so
    // neither range appears in these branches.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Well-formed bits can still spell a forbidden value: E0 80 80 gives 0, below the minimum
    // 0x800 for three bytes, and ED A0 80 gives the surrogate 0xD800. The output is written only
    // after this test.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (code_point) *code_point = value;
    return length;
}

// The length a sequence with this lead byte would have; 1 for a byte that cannot lead one.
std::size_t expected_sequence_length(unsigned char lead) {
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
}

// How many bytes an invalid sequence spans: the longest prefix of a possible sequence, at least 1.
std::size_t invalid_sequence_length(std::string_view bytes) {
    const unsigned char lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t expected = expected_sequence_length(lead);
    std::size_t length = 1;
    // For E2 82 41 the count stops at 2, so the "A" after the broken sequence survives as a
    // character of its own. For E0 80 80 the second byte is already impossible, so the length is 1
    // and each 80 is then judged separately.
    while (length < expected && length < bytes.size()) {
        const unsigned char next = static_cast<unsigned char>(bytes[length]);
        if ((next & 0xC0) != 0x80) break;
        // The second byte narrows the range for some leads (overlongs, surrogates, beyond U+10FFFF).
        if (length == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
                            (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F)))
            break;
        ++length;
    }
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Format characters (Unicode category Cf) and the fillers that draw as an empty space.
bool is_format_or_filler(char32_t c) {
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 ||
           c == 0x891 || c == 0x8E2 || c == 0x115F || c == 0x1160 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
           (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// Decodes the code point that ends at `end` (exclusive); returns its byte length or 0.
std::size_t last_code_point(std::string_view text, char32_t* code_point) {
    // Tries suffixes of one to four bytes and accepts one only if a single sequence fills it
    // exactly. For "a" followed by a stray 80, the two-byte suffix decodes as "a" with length 1,
    // not 2, and is refused. That attempt has still written the output, so callers must check for
    // 0 before using the code point.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (valid_sequence_length(tail, code_point) == length) return length;
    }
    return 0;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Both branches consume at least one byte, so the loop ends. A replacement takes three
        // bytes, so the result can outgrow the space reserved.
        if (std::size_t n = valid_sequence_length(bytes, nullptr)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(invalid_sequence_length(bytes));
        }
    }
    return out;
}

std::size_t next_code_point(std::string_view bytes, char32_t& code_point) {
    if (std::size_t n = valid_sequence_length(bytes, &code_point)) return n;
    // A U+FFFD really present in the text gives the same code point, so callers cannot tell it
    // from a broken sequence by this value alone.
    code_point = 0xFFFD;
    return invalid_sequence_length(bytes);
}

std::optional<std::string> describe_utf8_error(std::string_view bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::string_view rest = bytes.substr(index);
        if (const std::size_t n = valid_sequence_length(rest, nullptr)) {
            index += n;
            continue;
        }
        const std::size_t length = invalid_sequence_length(rest);
        // Incomplete means more bytes could still have completed the sequence: E2 82 at the very
        // end qualifies, while E2 82 41 is reported as an invalid sequence of 2 bytes.
        if (length == rest.size() && length < expected_sequence_length(static_cast<unsigned char>(rest[0])))
            return "incomplete utf-8 byte sequence from index " + std::to_string(index);
        return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n = valid_sequence_length(bytes, nullptr);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string_view trim_start(std::string_view text) {
    char32_t c;
    while (!text.empty()) {
        const std::size_t n = valid_sequence_length(text, &c);
        // Bytes that do not decode count as content, so trimming stops at them and a text of
        // broken bytes is not blank.
        if (n == 0 || !is_white_space(c)) break;
        text.remove_prefix(n);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    char32_t c;
    while (!text.empty()) {
        const std::size_t n = last_code_point(text, &c);
        if (n == 0 || !is_white_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::optional<char32_t> first_unseen_character(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t n = valid_sequence_length(text, &c);
        if (n == 0) return 0xFFFD;
        // The ordinary space is white space too, so a text of several plain words yields U+0020.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c) || is_format_or_filler(c)) return c;
        text.remove_prefix(n);
    }
    return std::nullopt;
}

// Only the bytes of A to Z change; bytes from 0x80 up stay, so multi-byte characters come through
// whole.
std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    // Counts the bytes that are not continuation bytes, without validating. In broken text a stray
    // continuation byte adds nothing, though next_code_point would report it as a character.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    if (count_chars(text) <= max_chars) return std::string(text);
    std::size_t kept = 0;
    std::size_t end = 0;
    // The cut falls just before the first byte of the character after the limit, never inside one.
    // With a limit of 2, "héllo" keeps "h" and both bytes of "é", then stops at "l", giving
    // "hé...". The dots come on top of the limit.
    for (; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (kept == max_chars) break;
            ++kept;
        }
    }
    return std::string(text.substr(0, end)) + "...";
}

std::string slugify(std::string_view text, std::string_view fallback) {
    // The fallback stands in only for a blank text. A text with no ASCII letters or digits still
    // yields an empty slug, so callers must handle that.
    const std::string_view source = is_blank(text) ? fallback : text;
    std::string slug;
    bool last_was_dash = false;
    for (char c : source) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter_or_digit) {
            slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            last_was_dash = false;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '.' || c == '_') {
            // Characters of neither kind are dropped without touching the flag, so "a - é - b"
            // still gets one dash and becomes "a-b". Accented letters vanish: "Crème" becomes
            // "crme".
            if (!last_was_dash) slug += '-';
            last_was_dash = true;
        }
    }
    // Separators at either end left a dash there; a slug made of nothing but dashes becomes empty.
    const std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "";
    const std::size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string_view first_nonblank_line_or_text(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (newline != std::string_view::npos) {
            // A carriage return is taken off only before a line feed; on a last line without one
            // it stays.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            rest.remove_prefix(newline + 1);
        } else {
            rest = {};
        }
        if (!is_blank(line)) return line;
    }
    return text;
}

std::string with_lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\r') {
            out += text[at];
            continue;
        }
        out += '\n';
        // Skips the line feed of a CR LF pair, whose line end is already written, so "a\r\n\r\nb"
        // keeps its empty line as "a\n\nb".
        if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace castellavor
