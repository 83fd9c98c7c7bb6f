/*
 * Reads typed values through a JsonCursor, turning tokens into a number, string, boolean or
 * nlohmann::json tree. Each reader first asks the cursor for a token and passes a syntax failure
 * on as it is; the typed readers report an unfitting token with its position. read_any_value
 * accepts all kinds and calls itself for the values inside arrays and objects.
 */
#include "model/json_record.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

// The two positions differ because the cursor has already moved past a scalar but still stands on
// a bracket; either way the error points just after what was read or seen.
std::string wrong_type_error(const JsonCursor& cursor, const JsonToken& token, std::string_view expectation) {
    const std::string text = invalid_type_text(describe_found(token), expectation);
    const bool bracket = token.kind == JsonTokenKind::array_start || token.kind == JsonTokenKind::object_start;
    return bracket ? cursor.error_at_next(text) : cursor.error_here(text);
}

// max is inclusive: with 255, the number 255 is returned and 256 is an invalid value. A negative
// integer is an invalid value too, while 1.0 and 18446744073709551616 arrive as floating and count
// as an invalid type.
Result<uint64_t> read_unsigned_number(JsonCursor& cursor, uint64_t max, std::string_view expectation) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    switch (token->kind) {
        case JsonTokenKind::unsigned_integer:
            if (token->unsigned_value > max)
                return fail(cursor.error_here(invalid_value_text(describe_found(*token), expectation)));
            return token->unsigned_value;
        case JsonTokenKind::signed_integer:
            return fail(cursor.error_here(invalid_value_text(describe_found(*token), expectation)));
        default:
            return fail(wrong_type_error(cursor, *token, expectation));
    }
}

Result<int64_t> read_signed_number(JsonCursor& cursor, std::string_view expectation) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    switch (token->kind) {
        case JsonTokenKind::signed_integer:
            return token->signed_value;
        case JsonTokenKind::unsigned_integer:
            // Integers without a minus sign arrive as unsigned whatever their size, so they need
            // this check before the cast: 9223372036854775807 passes and 9223372036854775808 is
            // refused.
            if (token->unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return fail(cursor.error_here(invalid_value_text(describe_found(*token), expectation)));
            return static_cast<int64_t>(token->unsigned_value);
        default:
            return fail(wrong_type_error(cursor, *token, expectation));
    }
}

// Accepts whole numbers as well, so 5 gives 5.0. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
Result<double> read_float_number(JsonCursor& cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    switch (token->kind) {
        case JsonTokenKind::floating: return token->float_value;
        case JsonTokenKind::unsigned_integer: return static_cast<double>(token->unsigned_value);
        case JsonTokenKind::signed_integer: return static_cast<double>(token->signed_value);
        default: return fail(wrong_type_error(cursor, *token, "f64"));
    }
}

Result<std::string> read_string_value(JsonCursor& cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    if (token->kind != JsonTokenKind::string) return fail(wrong_type_error(cursor, *token, "a string"));
    // A member of a local is not moved implicitly, so the explicit move avoids copying the text.
    return std::move(token->text);
}

Result<bool> read_boolean_value(JsonCursor& cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    if (token->kind != JsonTokenKind::boolean) return fail(wrong_type_error(cursor, *token, "a boolean"));
    return token->boolean;
}

// Recursion here is bounded by the nesting limit that enter_array/enter_object enforce.
Result<nlohmann::json> read_any_value(JsonCursor& cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    switch (token->kind) {
        case JsonTokenKind::null_value: return nlohmann::json(nullptr);
        case JsonTokenKind::boolean: return nlohmann::json(token->boolean);
        case JsonTokenKind::unsigned_integer: return nlohmann::json(token->unsigned_value);
        case JsonTokenKind::signed_integer: return nlohmann::json(token->signed_value);
        case JsonTokenKind::floating: return nlohmann::json(token->float_value);
        case JsonTokenKind::string: return nlohmann::json(std::move(token->text));
        case JsonTokenKind::array_start: {
            if (auto entered = cursor.enter_array(); !entered) return fail(std::move(entered.error()));
            // Made explicitly, because a default json is null and an empty [] would otherwise stay
            // null.
            nlohmann::json array = nlohmann::json::array();
            bool first = true;
            while (true) {
                auto more = cursor.next_element(first);
                if (!more) return fail(std::move(more.error()));
                if (!*more) break;
                auto element = read_any_value(cursor);
                if (!element) return element;
                array.push_back(std::move(*element));
            }
            // next_element left the closing bracket in place; taking it here also lowers the
            // cursor's depth, so the next sibling starts at the right level.
            if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
            return array;
        }
        case JsonTokenKind::object_start: {
            if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
            nlohmann::json object = nlohmann::json::object();
            bool first = true;
            while (true) {
                auto name = cursor.next_member_name(first);
                if (!name) return fail(std::move(name.error()));
                if (!*name) break;
                if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
                auto member = read_any_value(cursor);
                if (!member) return member;
                // Assignment through the name means a repeated name keeps the last value:
                // {"a":1,"a":2} gives {"a":2}.
                object[std::move(**name)] = std::move(*member);
            }
            if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
            return object;
        }
    }
    return nlohmann::json();
}

}  // namespace castellavor
