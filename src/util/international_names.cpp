/*
 * Turns a UTF-8 host name into its ASCII form with libidn2. ascii_host_name makes at most two
 * lookups and reports failure, while ascii_host_or_as_typed falls back to its input instead.
 */
#include "util/international_names.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace castellavor {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int lookup(const std::string& host, int flags, std::string& ascii) {
    uint8_t* output = nullptr;
    const int code = ::idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), &output, flags);
    // The library allocates the output, so it is copied before idn2_free. On failure ascii keeps
    // its earlier value.
    if (code == IDN2_OK) ascii = reinterpret_cast<const char*>(output);
    ::idn2_free(output);
    return code;
}

}  // namespace

Result<std::string> ascii_host_name(std::string_view host) {
    if (is_ascii(host)) return std::string(host);
    // libidn2 gets a C string, which would end at an embedded nul, and only the part before it
    // would be converted.
    if (host.find('\0') != std::string_view::npos) return fail("host name holds a nul byte");
    const std::string text(host);
    std::string ascii;
    int code = lookup(text, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, ascii);
    // curl's own fallback: names IDNA2008 disallows but the transitional rules still map.
    if (code == IDN2_DISALLOWED) code = lookup(text, IDN2_NFC_INPUT | IDN2_TRANSITIONAL, ascii);
    if (code != IDN2_OK) return fail(::idn2_strerror(code));
    return ascii;
}

std::string ascii_host_or_as_typed(std::string_view host) {
    Result<std::string> ascii = ascii_host_name(host);
    return ascii ? std::move(*ascii) : std::string(host);
}

}  // namespace castellavor
