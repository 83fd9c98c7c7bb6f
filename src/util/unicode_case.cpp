/*
 * Upper-cases text one character at a time, after broken bytes have been replaced. ASCII is
 * handled directly; other characters go first to the mappings that yield several characters, by
 * rule for the iota subscript letters and by table for the rest, and only then to the C library's
 * one-to-one mapping. That order matters, since the library call can return just one character.
 * The single piece of shared state is a locale object created on first use.
 */
#include "util/unicode_case.hpp"

#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <initializer_list>

namespace castellavor {
namespace {

// One character and the two or three that replace it, in output order. The zero that marks an
// unused slot is never written out.
struct FullMapping {
    char32_t from;
    std::array<char32_t, 3> to;  // unused slots are 0
};

// The unconditional upper-case mappings to more than one character.
constexpr FullMapping kFullMappings[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};

// Writes the shortest UTF-8 form without checking the value, so surrogates or values beyond
// U+10FFFF must not reach it. U+00DF, for example, becomes 0xC0 | 3 and 0x80 | 0x1F, the bytes C3
// 9F.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character of text that is known to be valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    // An overload of the text.hpp function with the same name: the second argument here is a
    // position that moves forward, not the decoded character. Bytes are read with no bounds or
    // validity check, so a truncated sequence would be read past its end.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    const char32_t lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (byte(at + i) & 0x3F);
    at += length;
    return c;
}

// The Greek letters with a iota subscript map to their capital and a capital iota.
bool append_iota_subscript_mapping(std::string& out, char32_t c) {
    for (const char32_t block : {char32_t{0x1F80}, char32_t{0x1F90}, char32_t{0x1FA0}}) {
        if (c >= block && c < block + 16) {
            const char32_t capital_base = block == 0x1F80 ? 0x1F08 : block == 0x1F90 ? 0x1F28 : 0x1F68;
            // Each block of 16 holds eight small letters and then their eight capital forms, and
            // the remainder sends both to the same capital. U+1F85 and U+1F8D both have remainder
            // 5, giving U+1F0D followed by U+0399.
            append_utf8(out, capital_base + (c - block) % 8);
            append_utf8(out, 0x0399);
            return true;
        }
    }
    return false;
}

locale_t utf8_locale() {
    // Made once, with thread-safe initialisation, and kept for the life of the process. Using its
    // own locale makes the mapping independent of the one the program has set. It is null when the
    // system cannot provide it.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::string to_upper_unicode(std::string_view raw) {
    // The decoder below trusts its input, so this step must come first.
    const std::string text = sanitize_utf8(raw);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = next_code_point(text, at);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            continue;
        }
        if (append_iota_subscript_mapping(out, c)) continue;
        bool mapped = false;
        // A match ends the search and skips the library mapping, so the character is not written
        // twice.
        for (const auto& mapping : kFullMappings) {
            if (mapping.from != c) continue;
            for (char32_t part : mapping.to)
                if (part) append_utf8(out, part);
            mapped = true;
            break;
        }
        if (mapped) continue;
        const locale_t locale = utf8_locale();
        // Without the locale, characters that reach this point stay as they are, while ASCII and
        // the multi-character mappings still work.
        append_utf8(out, locale ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale)) : c);
    }
    return out;
}

}  // namespace castellavor
