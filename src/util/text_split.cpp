/*
 * Cuts text into pieces at white space, line ends or a chosen character. The pieces are views into
 * the text passed in, so that text must outlive them; an empty text gives no pieces.
 */
#include "util/text_split.hpp"

#include "util/text.hpp"

namespace castellavor {
namespace {

bool starts_with_white_space(std::string_view text) { return trim_start(text).size() != text.size(); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    text = trim_start(text);
    while (!text.empty()) {
        // The text begins with something other than white space here, so the scan advances at
        // least once and no piece is empty.
        std::size_t end = 0;
        // White space can only begin where a code point begins.
        while (end < text.size() && (is_continuation_byte(text[end]) || !starts_with_white_space(text.substr(end))))
            ++end;
        pieces.push_back(text.substr(0, end));
        text = trim_start(text.substr(end));
    }
    return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        // Only a return directly before a line feed goes; "a\r" as an unended last line keeps it.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        // For "a,,b," the pieces are "a", "" and "b": after the last comma nothing is left and the
        // loop ends.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

}  // namespace castellavor
