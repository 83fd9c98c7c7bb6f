/*
 * Converts between bytes and base64 text, decoding by hand and encoding through OpenSSL. Both
 * decoders shift six bits per character into a buffer and emit a byte whenever eight are waiting;
 * they differ in what they accept. The strict one fixes where the data ends before its loop, while
 * the lenient one finds out as it reads.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <vector>

namespace castellavor {
namespace {

int sextet_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// A byte shown as the Latin-1 character of its number, in UTF-8.
std::string latin1_char(unsigned char byte) {
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    // Two bytes are enough up to 0xFF: 0xE9 becomes 0xC3 0xA9, so an error message stays valid
    // UTF-8.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

std::string at_offset(std::size_t offset) { return " at offset " + std::to_string(offset); }

int standard_sextet_of(unsigned char c) { return c == '-' || c == '_' ? -1 : sextet_of(c); }

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid base64 length " + std::to_string(text.size()));
    std::size_t padding = 0;
    // Text that is not empty has at least four characters here, so size() - 2 is in range. "TQ=="
    // gives padding 2 and data_end 2; any "=" left before data_end is refused in the loop.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_end = text.size() - padding;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int value = standard_sextet_of(c);
        if (value < 0) {
            if (c == '=') return fail("invalid base64 padding" + at_offset(i));
            return fail("invalid base64 character " + latin1_char(c) + at_offset(i));
        }
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        // For "TQ==", 19 and 16 make 12 bits: the top eight are "M" and the four left are zero.
        // "TR==" leaves 0001 and is refused after the loop.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Bits left over past the last whole byte must be zero, or two texts would decode alike.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return fail("invalid last base64 character " + latin1_char(static_cast<unsigned char>(text[data_end - 1])) +
                    at_offset(data_end - 1));
    return out;
}

Result<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        if (c == '=') break;
        const int value = sextet_of(c);
        if (value < 0) return fail("invalid base64 character: " + latin1_char(c));
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits are dropped unchecked, so "TR" also gives "M", and a lone "T" gives an empty
    // result.
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 9. The returned length leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

}  // namespace castellavor
