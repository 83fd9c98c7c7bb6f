/*
 * Cuts UTF-8 text into words or takes its first code point; the results are views into the
 * caller's text, so that text must outlive them.
 */
#include "util/words.hpp"

#include "util/text.hpp"

namespace castellavor {
namespace {

// Reads the length from the lead byte alone, so `text` must not be empty. 0xE2 gives 3; a stray
// continuation byte such as 0x80 gives 1, so a caller still moves forward.
std::size_t code_point_length(std::string_view text) {
    const unsigned char lead = static_cast<unsigned char>(text.front());
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end is shortened to the bytes that are there: 0xE2 as the last
    // byte gives 1, not 3.
    return length <= text.size() ? length : text.size();
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    text = trim_start(text);
    // The text has no leading white space here, so the inner loop takes at least one code point:
    // no word is empty and the loop ends.
    while (!text.empty()) {
        std::size_t end = 0;
        // A word ends where trimming the rest would remove something: white space starts there.
        while (end < text.size() && trim_start(text.substr(end)).size() == text.size() - end) {
            // Whole code points are stepped over, so the white space test does not start in the
            // middle of a well-formed sequence.
            end += code_point_length(text.substr(end));
        }
        words.push_back(text.substr(0, end));
        text = trim_start(text.substr(end));
    }
    return words;
}

std::string_view first_code_point(std::string_view text) {
    // code_point_length reads the first byte, so the empty text has to leave before it.
    if (text.empty()) return {};
    return text.substr(0, code_point_length(text));
}

}  // namespace castellavor
