/*
 * Reads typed values out of one JSON result row, giving the caller's fall-back where the value
 * does not fit. Each public reader finds its column through member, which answers null for a row
 * that is no object or lacks the column. The integer and flag readers pass that pointer on to a
 * helper returning an optional, and an empty optional is what brings in the fall-back.
 */
#include "storage/row_reader.hpp"

#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

const SqlRow* member(const SqlRow& row, std::string_view column) {
    if (!row.is_object()) return nullptr;
    const auto found = row.find(column);
    return found == row.end() ? nullptr : &*found;
}

// The JSON library keeps a parsed non-negative integer as unsigned and a negative one as signed,
// so both forms are handled. 9223372036854775808 is one above the signed maximum and gives
// nothing, because the cast would turn it negative.
std::optional<std::int64_t> signed_integer(const SqlRow* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return value->get<std::int64_t>();
}

std::optional<std::uint64_t> unsigned_integer(const SqlRow* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

std::int64_t flag_value(const SqlRow& row, std::string_view column) {
    return signed_integer(member(row, column)).value_or(0);
}

}  // namespace

std::string row_text(const SqlRow& row, std::string_view column, std::string_view fallback) {
    const SqlRow* value = member(row, column);
    if (!value || !value->is_string()) return std::string(fallback);
    return value->get<std::string>();
}

std::int64_t row_int64(const SqlRow& row, std::string_view column, std::int64_t fallback) {
    return signed_integer(member(row, column)).value_or(fallback);
}

std::uint64_t row_uint64(const SqlRow& row, std::string_view column, std::uint64_t fallback) {
    return unsigned_integer(member(row, column)).value_or(fallback);
}

std::uint32_t row_uint32(const SqlRow& row, std::string_view column, std::uint32_t fallback) {
    const auto number = unsigned_integer(member(row, column));
    return number ? static_cast<std::uint32_t>(*number) : fallback;
}

// The cast keeps the low 16 bits: 65979 is 65536 + 443 and reads as 443. A negative number gives
// the fall-back.
std::uint16_t row_uint16(const SqlRow& row, std::string_view column, std::uint16_t fallback) {
    const auto number = unsigned_integer(member(row, column));
    return number ? static_cast<std::uint16_t>(*number) : fallback;
}

double row_real(const SqlRow& row, std::string_view column, double fallback) {
    const SqlRow* value = member(row, column);
    if (!value || !value->is_number()) return fallback;
    return value->get<double>();
}

bool row_flag_nonzero(const SqlRow& row, std::string_view column) { return flag_value(row, column) != 0; }

bool row_flag_one(const SqlRow& row, std::string_view column) { return flag_value(row, column) == 1; }

std::vector<std::string> row_text_list(const SqlRow& row, std::string_view column) {
    const SqlRow* value = member(row, column);
    if (!value || !value->is_string()) return {};
    // The false argument makes broken text a discarded value instead of an exception.
    const auto parsed = nlohmann::json::parse(value->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<std::string> texts;
    texts.reserve(parsed.size());
    for (const auto& element : parsed) {
        // One element of another type drops the whole list: ["a", 1] gives an empty list, not a
        // list of "a".
        if (!element.is_string()) return {};
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace castellavor
