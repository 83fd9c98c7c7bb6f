/*
 * Encodes text byte by byte, so a non-ASCII UTF-8 character becomes several escapes.
 */
#include "server/url_coding.hpp"

namespace castellavor {

std::string form_url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned keeps both kHex indexes within 0 to 15: byte 0xC3 gives 12 and 3, hence "%C3".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace castellavor
