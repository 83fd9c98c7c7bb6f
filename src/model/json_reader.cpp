/*
 * Reads JSON text from left to right through one cursor and builds the error texts for what it
 * finds. The cursor methods share the offset pos_, while depth_ counts the arrays and objects
 * entered. next_token picks a reader by the first byte and leaves a bracket in place, for the
 * caller to take with enter_array or enter_object. The caller then alternates next_element, or
 * next_member_name and member_colon, with reading values until the closing bracket shows, and
 * takes that with close_array or close_object. Nothing rewinds the offset after a failure.
 */
#include "model/json_reader.hpp"

#include "util/json_text.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace castellavor {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the sequence length by the size of the code point: 0xE9 becomes C3 A9, since 0xE9 >> 6 is
// 3 and the low six bits are 0x29. Surrogate pairs must be joined beforehand.
void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The decoded text as it stands inside the quotation marks of a "string" found form.
std::string quote_found_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a signed char from 0x80 up would be negative and pass for a control
        // byte below. This way multi-byte UTF-8 characters are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Whether a number that from_chars found out of range is too large (rather than too small):
// the decimal exponent of its first significant digit decides.
bool exceeds_float_range(std::string_view number) {
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    const std::size_t exponent_at = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponent_at);
    int64_t exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = number.substr(exponent_at + 1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // Stopping past a billion keeps the sum from overflowing: the largest value reached is 10
        // * 1,000,000,000 + 9, well inside 64 bits.
        for (const char c : digits) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000) break;  // far beyond any double either way
        }
        if (negative) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view integer_part = mantissa.substr(0, point);
    // Counts the integer digits from the first nonzero one on: 1e400 gives 400 + 1 = 401, which is
    // too large, and 1e-400 gives -399, which is too small. A zero integer part, as in 0.5e400,
    // moves the search to the fraction.
    const std::size_t first_significant = integer_part.find_first_not_of('0');
    if (first_significant != std::string_view::npos)
        return exponent + static_cast<int64_t>(integer_part.size() - first_significant) > 0;
    if (point == std::string_view::npos) return false;
    const std::string_view fraction = mantissa.substr(point + 1);
    // Each zero after the point lowers the exponent by one: 0.001e400 gives 400 - 2 = 398, too
    // large, and 0.001e-400 gives -402, too small.
    const std::size_t leading_zeros = fraction.find_first_not_of('0');
    if (leading_zeros == std::string_view::npos) return false;
    return exponent - static_cast<int64_t>(leading_zeros) > 0;
}

}  // namespace

// String text is escaped again here, so that quotation marks or line breaks in it cannot break up
// the error text.
std::string describe_found(const JsonToken& token) {
    switch (token.kind) {
        case JsonTokenKind::null_value: return "null";
        case JsonTokenKind::boolean: return token.boolean ? "boolean `true`" : "boolean `false`";
        case JsonTokenKind::unsigned_integer: return "integer `" + std::to_string(token.unsigned_value) + "`";
        case JsonTokenKind::signed_integer: return "integer `" + std::to_string(token.signed_value) + "`";
        case JsonTokenKind::floating: return "floating point `" + format_json_float(token.float_value) + "`";
        case JsonTokenKind::string: return "string \"" + quote_found_text(token.text) + "\"";
        case JsonTokenKind::array_start: return "sequence";
        case JsonTokenKind::object_start: return "map";
    }
    return "null";
}

std::string invalid_type_text(std::string_view found, std::string_view expectation) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expectation);
}

std::string invalid_value_text(std::string_view found, std::string_view expectation) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expectation);
}

std::string invalid_length_text(std::size_t length, std::string_view expectation) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expectation);
}

std::string missing_field_text(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field_text(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_variant_text(std::string_view name, const std::string_view* names, std::size_t count) {
    std::string text = "unknown variant `" + std::string(name) + "`, ";
    if (count == 0) return text + "there are no variants";
    text += "expected ";
    if (count == 1) return text + "`" + std::string(names[0]) + "`";
    if (count == 2) return text + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    text += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += "`" + std::string(names[i]) + "`";
    }
    return text;
}

std::string struct_with_elements_text(std::string_view record, std::size_t count) {
    return "struct " + std::string(record) + " with " + std::to_string(count) + " elements";
}

std::string elements_in_sequence_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// The cursor holds just a view, so the caller must keep the text alive as long as the cursor
// reads. A depth above zero makes the nesting limit count the levels around this text too.
JsonCursor::JsonCursor(std::string_view text, bool with_positions, int depth)
    : text_(text), with_positions_(with_positions), depth_(depth) {}

// Cuts the text at end but keeps everything before begin, because error_at counts lines from the
// start. With begin 10 and end 14 the cursor reads offsets 10 to 13.
JsonCursor::JsonCursor(std::string_view whole, std::size_t begin, std::size_t end, int depth)
    : text_(whole.substr(0, end)), pos_(begin), with_positions_(true), depth_(depth) {}

std::string JsonCursor::error_at(std::string_view message, std::size_t point) const {
    if (!with_positions_) return std::string(message);
    if (point > text_.size()) point = text_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < point; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(point - line_start);
}

std::string JsonCursor::error_here(std::string_view message) const { return error_at(message, pos_); }

std::string JsonCursor::error_at_next(std::string_view message) const { return error_at(message, pos_ + 1); }

std::optional<char> JsonCursor::peek() {
    while (!at_end() && is_json_whitespace(text_[pos_])) ++pos_;
    if (at_end()) return std::nullopt;
    return text_[pos_];
}

// A scalar is taken whole, while for a bracket the offset stays on it. The readers called here
// rely on pos_ still standing at the first byte.
Result<JsonToken> JsonCursor::next_token() {
    const auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing a value"));
    JsonToken token;
    switch (*next) {
        case '"': return read_string_token();
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return read_number_token();
        case 't':
            token.kind = JsonTokenKind::boolean;
            token.boolean = true;
            return read_literal("true", std::move(token));
        case 'f':
            token.kind = JsonTokenKind::boolean;
            return read_literal("false", std::move(token));
        case 'n':
            return read_literal("null", std::move(token));
        case '[':
            token.kind = JsonTokenKind::array_start;
            return token;
        case '{':
            token.kind = JsonTokenKind::object_start;
            return token;
        default:
            return fail(error_at_next("expected value"));
    }
}

// Hands back the token prepared by next_token once the remaining letters match. For truex it
// succeeds and leaves the x for the next read.
Result<JsonToken> JsonCursor::read_literal(std::string_view word, JsonToken token) {
    ++pos_;  // the first letter was seen by next_token
    for (const char expected : word.substr(1)) {
        if (at_end()) return fail(error_at_next("EOF while parsing a value"));
        if (text_[pos_++] != expected) return fail(error_here("expected ident"));
    }
    return token;
}

Result<JsonToken> JsonCursor::read_string_token() {
    JsonToken token;
    token.kind = JsonTokenKind::string;
    if (auto read = read_string_into(token.text); !read) return fail(read.error());
    return token;
}

Result<uint32_t> JsonCursor::read_hex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail(error_here("EOF while parsing a string"));
        const int digit = hex_value(text_[pos_++]);
        if (digit < 0) return fail(error_here("invalid escape"));
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// Appends the decoded string to out without clearing it; if reading fails, out keeps the part
// decoded so far. The offset must stand on the opening quotation mark and ends just after the
// closing one.
Status JsonCursor::read_string_into(std::string& out) {
    ++pos_;  // the opening quotation mark
    while (true) {
        // Plain bytes are gathered into a run and copied at once, up to a quotation mark, a
        // backslash or a control byte.
        const std::size_t run_start = pos_;
        while (!at_end()) {
            const auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte == '"' || byte == '\\' || byte < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(run_start, pos_ - run_start));
        if (at_end()) return fail(error_here("EOF while parsing a string"));
        const char c = text_[pos_++];
        if (c == '"') return ok();
        if (c != '\\') return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));

        if (at_end()) return fail(error_here("EOF while parsing a string"));
        switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit) return fail(unit.error());
                uint32_t code_point = *unit;
                if (code_point >= 0xDC00 && code_point <= 0xDFFF)
                    return fail(error_here("lone leading surrogate in hex escape"));
                if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                    // A leading surrogate only counts together with a trailing one.
                    if (at_end()) return fail(error_here("EOF while parsing a string"));
                    if (text_[pos_++] != '\\') return fail(error_here("unexpected end of hex escape"));
                    if (at_end()) return fail(error_here("EOF while parsing a string"));
                    if (text_[pos_++] != 'u') return fail(error_here("unexpected end of hex escape"));
                    auto trailing = read_hex4();
                    if (!trailing) return fail(trailing.error());
                    if (*trailing < 0xDC00 || *trailing > 0xDFFF)
                        return fail(error_here("lone leading surrogate in hex escape"));
                    // Each half carries ten bits, counted from 0x10000. For D83D and DE00 that is
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*trailing - 0xDC00);
                }
                append_utf8(out, code_point);
                break;
            }
            default:
                return fail(error_here("invalid escape"));
        }
    }
}

// Checks the JSON grammar by hand first, because from_chars is more lenient, for example with
// leading zeros, and only then converts. The byte at the offset must be a minus sign or a digit,
// as next_token ensures.
Result<JsonToken> JsonCursor::read_number_token() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail(error_here("invalid number"));
    // A number that starts with 0 may not go on with another digit, so 01 fails while 0, 0.5 and
    // 0e1 pass.
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_])) return fail(error_at_next("invalid number"));
    } else if (is_digit(text_[pos_])) {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
        return fail(error_at_next("invalid number"));
    }
    bool integer = true;
    if (!at_end() && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return fail(error_at_next("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return fail(error_at_next("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view number = text_.substr(start, pos_ - start);

    JsonToken token;
    if (integer) {
        const std::string_view digits = negative ? number.substr(1) : number;
        uint64_t magnitude = 0;
        // Fails when the digits exceed 64 bits; 18446744073709551616 is one too large and falls
        // through to the floating branch instead of raising an error.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        const bool fits = error == std::errc() && end == digits.data() + digits.size();
        constexpr uint64_t kSignedLimit = uint64_t{1} << 63;
        if (fits && !negative) {
            token.kind = JsonTokenKind::unsigned_integer;
            token.unsigned_value = magnitude;
            return token;
        }
        if (fits && magnitude != 0 && magnitude <= kSignedLimit) {  // "-0" is a float
            token.kind = JsonTokenKind::signed_integer;
            // Negating 2^63 as a signed value would overflow, so -9223372036854775808 gets its own
            // case. One lower, -9223372036854775809, no longer fits and becomes floating.
            token.signed_value = magnitude == kSignedLimit ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(magnitude);
            return token;
        }
    }
    token.kind = JsonTokenKind::floating;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), token.float_value);
    // Out of range covers both ends: 1e400 is an error, while 1e-400 becomes zero with its sign
    // kept. The value is set here because from_chars stores no result in this case.
    if (error == std::errc::result_out_of_range) {
        if (exceeds_float_range(number)) return fail(error_here("number out of range"));
        token.float_value = negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != number.data() + number.size()) {
        return fail(error_here("invalid number"));
    }
    return token;
}

// levels_open counts the containers that skip_value has opened without raising depth_; enter_array
// and enter_object pass 0. With depth_ at 126 one more level passes, and with 127 it fails.
Status JsonCursor::nest_one_more(int levels_open) {
    if (depth_ + levels_open + 1 > kJsonNestingLimit) return fail(error_at_next("recursion limit exceeded"));
    return ok();
}

// The limit is checked before the bracket is taken, so on failure the offset still stands on it
// and depth_ is unchanged. Each success needs one close_array later to bring depth_ down again.
Status JsonCursor::enter_array() {
    if (peek() != '[') return fail(error_at_next("expected value"));
    if (auto nested = nest_one_more(0); !nested) return nested;
    ++pos_;
    ++depth_;
    return ok();
}

Status JsonCursor::enter_object() {
    if (peek() != '{') return fail(error_at_next("expected value"));
    if (auto nested = nest_one_more(0); !nested) return nested;
    ++pos_;
    ++depth_;
    return ok();
}

// The caller sets first to true for each new object and passes the same variable every time. A
// comma before the first member is not skipped, so it fails as a key that is not a string.
Result<std::optional<std::string>> JsonCursor::next_member_name(bool& first) {
    auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing an object"));
    if (*next == '}') return std::optional<std::string>();
    if (*next == ',' && !first) {
        ++pos_;
        next = peek();
    } else if (first) {
        first = false;
    } else {
        return fail(error_at_next("expected `,` or `}`"));
    }
    if (!next) return fail(error_at_next("EOF while parsing a value"));
    // Reached only after a comma, since a brace without one returned above: {"a":1,} fails here
    // while {} gives no name.
    if (*next == '}') return fail(error_at_next("trailing comma"));
    if (*next != '"') return fail(error_at_next("key must be a string"));
    std::string name;
    if (auto read = read_string_into(name); !read) return fail(read.error());
    return std::optional<std::string>(std::move(name));
}

Status JsonCursor::member_colon() {
    const auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing an object"));
    if (*next != ':') return fail(error_at_next("expected `:`"));
    ++pos_;
    return ok();
}

// Same scheme as next_member_name, but the element itself is left to the caller: a leading comma
// as in [,1] returns true here and then fails in next_token as an expected value.
Result<bool> JsonCursor::next_element(bool& first) {
    auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing a list"));
    if (*next == ']') return false;
    if (*next == ',' && !first) {
        ++pos_;
        next = peek();
    } else if (first) {
        first = false;
    } else {
        return fail(error_at_next("expected `,` or `]`"));
    }
    if (!next) return fail(error_at_next("EOF while parsing a value"));
    if (*next == ']') return fail(error_at_next("trailing comma"));
    return true;
}

// After next_element has returned false the first branch applies and undoes one enter_array. The
// others serve a caller that stops after a fixed number of elements: once two are read, [1,2,] is
// a trailing comma and [1,2,3] has trailing characters.
Status JsonCursor::close_array() {
    const auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing a list"));
    if (*next == ']') {
        ++pos_;
        --depth_;
        return ok();
    }
    if (*next == ',') {
        ++pos_;
        if (peek() == ']') return fail(error_at_next("trailing comma"));
    }
    return fail(error_at_next("trailing characters"));
}

Status JsonCursor::close_object() {
    const auto next = peek();
    if (!next) return fail(error_at_next("EOF while parsing an object"));
    if (*next == '}') {
        ++pos_;
        --depth_;
        return ok();
    }
    // Any comma counts as a trailing one here, without the look at the following byte that
    // close_array takes.
    if (*next == ',') return fail(error_at_next("trailing comma"));
    return fail(error_at_next("trailing characters"));
}

// Walks the value with an explicit stack instead of calling itself. Each round reads one scalar or
// opens one container, then closes what ends there. For [1,{"a":2}] the 2 ends both the object and
// the array in one round, which empties the stack and finishes the skip.
Status JsonCursor::skip_value(bool count_levels) {
    struct Open {
        bool array;
        bool first;
    };
    std::vector<Open> open;
    while (true) {
        auto token = next_token();
        if (!token) return fail(token.error());
        if (token->kind == JsonTokenKind::array_start || token->kind == JsonTokenKind::object_start) {
            if (count_levels) {
                // depth_ stays untouched during the skip, so the size of the stack is passed as
                // the levels opened since.
                if (auto nested = nest_one_more(static_cast<int>(open.size())); !nested) return nested;
            }
            ++pos_;
            open.push_back({token->kind == JsonTokenKind::array_start, true});
        }
        // Close every container that ends here, up to the start of the next value.
        while (!open.empty()) {
            Open& top = open.back();
            if (top.array) {
                auto more = next_element(top.first);
                if (!more) return fail(more.error());
                if (*more) break;
            } else {
                auto name = next_member_name(top.first);
                if (!name) return fail(name.error());
                if (*name) {
                    if (auto colon = member_colon(); !colon) return colon;
                    break;
                }
            }
            ++pos_;  // the closing bracket or brace seen above
            open.pop_back();
        }
        // A scalar outside a container never enters the closing loop and ends here at once.
        if (open.empty()) return ok();
    }
}

// Meant for after the outermost value; peek also moves the offset past trailing whitespace.
Status JsonCursor::expect_end() {
    if (peek()) return fail(error_at_next("trailing characters"));
    return ok();
}

}  // namespace castellavor
