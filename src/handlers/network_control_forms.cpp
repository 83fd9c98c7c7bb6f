/*
 * Turns posted form fields into typed values for the network-control handlers, and turns the
 * result of applying a table into one flash text. The text, port and ID readers have no error
 * channel, so a bad number comes back as 0 and the caller's checks must treat 0 as unusable. The
 * optional-number reader is the exception: it keeps "left blank" apart from "unreadable".
 */
#include "handlers/network_control_forms.hpp"

#include "util/text.hpp"

#include <limits>

namespace castellavor {

std::string read_form_text(const TextMap& form, std::string_view name) {
    return std::string(trim(lookup_form_value(form, name)));
}

std::uint16_t read_form_port(const TextMap& form, std::string_view name) {
    std::uint16_t port = 0;
    // The explicit 0 covers a failed parse, whatever that left in the variable: "70000" does not
    // fit 16 bits and reads as 0.
    return parse_unsigned_decimal(lookup_form_value(form, name), port) ? port : 0;
}

std::int64_t read_form_id(const TextMap& form, std::string_view name) {
    const std::string raw = lookup_form_value(form, name);
    std::string_view text = raw;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    else if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The number parser takes a "+" of its own, so without this test "-+5" would read as -5 and
    // "++5" as 5.
    if (text.empty() || text.front() == '+') return 0;
    std::uint64_t magnitude = 0;
    if (!parse_unsigned_decimal(text, magnitude)) return 0;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is valid
        // only with a minus sign. It is returned as the minimum directly, because that magnitude
        // has no positive signed 64-bit form to negate.
        if (magnitude > largest + 1) return 0;
        return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    }
    return magnitude > largest ? 0 : static_cast<std::int64_t>(magnitude);
}

template <class Unsigned>
Result<std::optional<Unsigned>> read_form_given_number(const TextMap& form, std::string_view name) {
    const std::string text = read_form_text(form, name);
    if (text.empty()) return std::optional<Unsigned>();
    Unsigned value = 0;
    if (!parse_unsigned_decimal(text, value)) return fail("unreadable number");
    return std::optional<Unsigned>(value);
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here; a new number type needs its own line.
template Result<std::optional<std::uint16_t>> read_form_given_number<std::uint16_t>(const TextMap&, std::string_view);
template Result<std::optional<std::uint32_t>> read_form_given_number<std::uint32_t>(const TextMap&, std::string_view);

std::string flash_for_row(const Result<ControlApplyReport>& applied, std::int64_t id, std::string_view success) {
    if (!applied) return applied.error();
    if (const std::string* reason = applied->reason_for(id)) return *reason;
    if (!applied->failures.empty()) return applied->failures.front();
    return std::string(success);
}

std::string flash_for_table(const Result<ControlApplyReport>& applied, std::string_view success,
                            std::string_view skipped) {
    if (!applied) return applied.error();
    if (!applied->failures.empty()) return applied->failures.front();
    return std::string(applied->skipped.empty() ? success : skipped);
}

}  // namespace castellavor
