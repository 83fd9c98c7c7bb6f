#pragma once

#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Decodes bytes as UTF-8, putting U+FFFD in place of every invalid sequence.
std::string sanitize_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point at the start of a non-empty text and how many bytes spell it; an invalid
// sequence reads as U+FFFD over the bytes sanitize_utf8 replaces.
std::size_t next_code_point(std::string_view bytes, char32_t& code_point);

// Calls visit(code point, the bytes that spell it) for each code point of the text in order,
// reading invalid sequences as next_code_point does.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        char32_t code_point = 0;
        const std::size_t length = next_code_point(text, code_point);
        visit(code_point, text.substr(0, length));
        text.remove_prefix(length);
    }
}

// Where the bytes stop being UTF-8: "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"; nothing for valid text.
std::optional<std::string> describe_utf8_error(std::string_view bytes);

// Trims Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// The first character of the text that shows as nothing or as a blank: Unicode white space of
// any script (U+00A0, U+2009, U+3000, the line and paragraph separators), a control (C0, DEL,
// C1 such as U+0085), a format character (zero-width and direction marks, U+FEFF) or a filler
// (U+3164); U+FFFD for bytes that are not UTF-8. Nothing when every character shows as itself.
std::optional<char32_t> first_unseen_character(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Number of Unicode code points in a UTF-8 text.
std::size_t count_chars(std::string_view text);

// The first n code points, then "..." when the text was longer.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Lower-case ASCII words joined by single dashes; may be empty.
std::string slugify(std::string_view text, std::string_view fallback);

// The first line that is not blank, untrimmed; the whole text when none is.
std::string_view first_nonblank_line_or_text(std::string_view text);

// The text with every line end a single line feed: a browser sends a text area's line ends as
// CR LF, and an older client may send a lone CR.
std::string with_lf_line_ends(std::string_view text);

// Reads an unsigned decimal with one optional leading "+", digits only, no blanks.
template <class Unsigned>
bool parse_unsigned_decimal(std::string_view text, Unsigned& out);

// The same reading, with the reason of a failure: "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type" (digits are
// read left to right and the first problem wins).
template <class Unsigned>
Result<Unsigned> parse_unsigned_text(std::string_view text);

}  // namespace castellavor

#include "util/text_impl.hpp"
