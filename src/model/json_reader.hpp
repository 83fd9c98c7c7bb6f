#pragma once

// The strict JSON reader of the check model: a cursor over one JSON text that reads it token by
// token, knows where it stands (line and column for error texts), holds arrays and objects to
// 127 levels, and classifies numbers. Definitions, results, the persisted state and the system
// samples all read through it, so they all give the same family of error texts.

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The outermost array or object is level 1; opening level 128 fails.
inline constexpr int kJsonNestingLimit = 127;

enum class JsonTokenKind { null_value, boolean, unsigned_integer, signed_integer, floating, string, array_start, object_start };

// One scalar value read whole, or the opening bracket of an array or object (looked at, not taken).
struct JsonToken {
    JsonTokenKind kind = JsonTokenKind::null_value;
    bool boolean = false;
    uint64_t unsigned_value = 0;  // unsigned_integer: every integer that fits in 64 bits unsigned
    int64_t signed_value = 0;     // signed_integer: a negative integer that fits in 64 bits signed
    double float_value = 0;       // floating: fractions, exponents, "-0", integers beyond both ranges
    std::string text;             // string: the decoded text
};

// The "found" part of a type or value error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const JsonToken& token);

// The error texts shared by every reader of the check model (positions are added by the cursor).
std::string invalid_type_text(std::string_view found, std::string_view expectation);
std::string invalid_value_text(std::string_view found, std::string_view expectation);
std::string invalid_length_text(std::size_t length, std::string_view expectation);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view name, const std::string_view* names, std::size_t count);
// "struct Name with N elements", the expectation of a record's array form running short.
std::string struct_with_elements_text(std::string_view record, std::size_t count);
// "N elements in sequence" ("1 element in sequence"), the expectation of an array form too long.
std::string elements_in_sequence_text(std::size_t count);

class JsonCursor {
public:
    // `with_positions` false: error texts carry no " at line L column C" (used when re-reading
    // a value that was already read whole). `depth` is the nesting level the text starts in.
    explicit JsonCursor(std::string_view text, bool with_positions = true, int depth = 0);
    // A cursor over the part [begin, end) of a whole text whose positions it reports (re-reading
    // one member of a value already read whole, with the member's place in the whole text).
    JsonCursor(std::string_view whole, std::size_t begin, std::size_t end, int depth);

    std::string_view text() const { return text_; }
    std::size_t offset() const { return pos_; }
    int depth() const { return depth_; }

    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte,
    // or none at the end of the text.
    std::optional<char> peek();

    // Reads the next value if it is a scalar; for "[" or "{" it only looks at the bracket.
    // Fails with the syntax error texts ("EOF while parsing a value", "expected value", ...).
    Result<JsonToken> next_token();

    // Takes the "[" or "{" that next_token saw, entering one more level of nesting.
    Status enter_array();
    Status enter_object();

    // Inside an object: the name of the next member, or none when the closing brace follows
    // (it is not taken). `first` is true before the first member and is cleared here.
    Result<std::optional<std::string>> next_member_name(bool& first);
    // The colon between a member's name and its value.
    Status member_colon();
    // Inside an array: true when another element follows; false when the closing bracket does.
    Result<bool> next_element(bool& first);

    // Takes the closing bracket. After a record has read all the elements it knows, anything
    // else fails: "trailing comma" for a comma and "]", "trailing characters" otherwise.
    Status close_array();
    Status close_object();

    // Reads past one whole value, checking its syntax. With `count_levels` the value's arrays
    // and objects are held to the nesting limit; without, any depth is passed over. Never
    // recurses, so a deeply nested value cannot exhaust the stack.
    Status skip_value(bool count_levels);

    // Only whitespace may follow up to the end of the text ("trailing characters").
    Status expect_end();

    // An error text located at the current offset (right after what was read last).
    std::string error_here(std::string_view message) const;
    // An error text located just after the next byte (the byte being looked at), or at the end.
    std::string error_at_next(std::string_view message) const;

private:
    std::string error_at(std::string_view message, std::size_t point) const;
    bool at_end() const { return pos_ >= text_.size(); }
    Result<JsonToken> read_string_token();
    Status read_string_into(std::string& out);
    Result<uint32_t> read_hex4();
    Result<JsonToken> read_number_token();
    Result<JsonToken> read_literal(std::string_view rest, JsonToken token);
    Status nest_one_more(int levels_open);

    std::string_view text_;
    std::size_t pos_ = 0;
    bool with_positions_ = true;
    int depth_ = 0;
};

}  // namespace castellavor
