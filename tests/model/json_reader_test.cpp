/*
 * Pins down the JSON reader and writer from single tokens up to whole records. A cursor walks the
 * text and yields tokens, values or skipped stretches; the record functions drive it through a
 * schema that names each field and its rule for being absent. Errors are compared as complete
 * strings, position included, so both wording and column are part of the contract. Records are
 * also read from buffered members, where positions are left out, and written in two layouts that
 * must read back to the same value.
 */
#include "model/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// One whole text read as any value, then the trailing-text rule.
Result<nlohmann::json> read_whole(std::string_view text) {
    // Reading a value stops at its end, so `1 2` succeeds until the separate end check reports the
    // trailing 2 at column 3.
    JsonCursor cursor(text);
    auto value = read_any_value(cursor);
    if (!value) return value;
    if (auto end = cursor.expect_end(); !end) return fail(end.error());
    return value;
}

// Returning a fixed text on success lets an unexpected acceptance show up as an ordinary mismatch,
// without asking a good result for its error.
std::string error_of(std::string_view text) {
    auto value = read_whole(text);
    return value ? "no error" : value.error();
}

// The skipping and record tests below reuse this pair for their own error tables.
struct SyntaxCase {
    std::string text;
    std::string error;
};

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
    // The limit is hit on the 128th opening bracket, hence column 128; the closing brackets are
    // not reached.
    const std::string deep_128 = std::string(128, '[') + std::string(128, ']');
    // Columns start at 1, and a line feed moves to column 0 of the next line. When input runs out,
    // the position is that of the last character read: `1.` fails at column 2, but `1.e5` at
    // column 3, on the offending `e`. A number out of range is reported at its last digit. The
    // no-break space literal is split in two because a C++ hex escape would otherwise swallow the
    // digit 1.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xC2\xA0" "1", "expected value at line 1 column 1"},
        {"\f1", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nulL]", "expected ident at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "invalid number at line 1 column 2"},
        {"1e+", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e999]", "number out of range at line 1 column 9"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {deep_128, "recursion limit exceeded at line 1 column 128"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\n  \"a\": 1,\n  \"b\" x\n}", "expected `:` at line 3 column 7"},
        {"[1,\r\n 2,\r\n x]", "expected value at line 3 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "text: " << c.text;
}

TEST(JsonReader, AcceptsWhatRfc8259Allows) {
    // One level less than the rejected depth above, so the two tests together fix the boundary at
    // 127.
    const std::string deep_127 = std::string(127, '[') + std::string(127, ']');
    const char* texts[] = {"null", " \t\r\n true \t\r\n", "[]", "{}", "[[],{}]", "{\"a\":{\"b\":[1,-2,3.5e-3]}}",
                           "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", "0", "-0.0e+0", "1E5"};
    for (const char* text : texts) EXPECT_TRUE(read_whole(text).has_value()) << text;
    EXPECT_TRUE(read_whole(deep_127).has_value());
    // The surrogate pair becomes one four-byte UTF-8 character, and an escaped zero stays in the
    // string. The zero is appended separately because building a std::string from a literal stops
    // at the first zero byte.
    EXPECT_EQ(*read_whole("\"\\u00e9\\ud83d\\ude00\\u0000\""), std::string("\xC3\xA9\xF0\x9F\x98\x80") + '\0');
    // A name written with an escape equals the plain name; a name given twice keeps the later value.
    EXPECT_EQ(*read_whole("{\"\\u006bind\":1,\"kind\":2}"), nlohmann::json({{"kind", 2}}));
}

TEST(JsonReader, ClassifiesNumbers) {
    struct NumberCase {
        std::string text;
        JsonTokenKind kind;
        std::string found;
    };
    // Integers that fit neither 64-bit type become floating point instead of failing:
    // 18446744073709551615 is still unsigned, one more is not. `-0` is floating because an integer
    // would lose the sign. Underflow gives a signed zero, whereas overflow such as `1e400` is an
    // error.
    const NumberCase cases[] = {
        {"0", JsonTokenKind::unsigned_integer, "integer `0`"},
        {"18446744073709551615", JsonTokenKind::unsigned_integer, "integer `18446744073709551615`"},
        {"18446744073709551616", JsonTokenKind::floating, "floating point `1.8446744073709552e19`"},
        {"-1", JsonTokenKind::signed_integer, "integer `-1`"},
        {"-9223372036854775808", JsonTokenKind::signed_integer, "integer `-9223372036854775808`"},
        {"-9223372036854775809", JsonTokenKind::floating, "floating point `-9.223372036854776e18`"},
        {"-0", JsonTokenKind::floating, "floating point `-0.0`"},
        {"60.0", JsonTokenKind::floating, "floating point `60.0`"},
        {"1.5", JsonTokenKind::floating, "floating point `1.5`"},
        {"1e20", JsonTokenKind::floating, "floating point `1e20`"},
        {"100000000000000000000", JsonTokenKind::floating, "floating point `1e20`"},
        {"1e-400", JsonTokenKind::floating, "floating point `0.0`"},
        {"-0.000001e-400", JsonTokenKind::floating, "floating point `-0.0`"},
    };
    for (const auto& c : cases) {
        JsonCursor cursor(c.text);
        auto token = cursor.next_token();
        // An ASSERT leaves the test at once, which keeps the lines below from dereferencing a
        // failed token.
        ASSERT_TRUE(token.has_value()) << c.text << ": " << token.error();
        EXPECT_EQ(token->kind, c.kind) << c.text;
        // The same wording follows `invalid type:` in the record errors, so a change here shows up
        // there too.
        EXPECT_EQ(describe_found(*token), c.found) << c.text;
    }
}

TEST(JsonReader, FloatingPointValuesTakeAnyNumber) {
    // Integer tokens are widened to double, but a string of digits is not converted. Text after
    // the number would go unnoticed, as the end is not checked.
    auto read = [](std::string_view text) {
        JsonCursor cursor(text);
        return JsonCodec<double>::read(cursor);
    };
    EXPECT_EQ(*read("2.5"), 2.5);
    EXPECT_EQ(*read("7"), 7.0);
    EXPECT_EQ(*read("-3"), -3.0);
    EXPECT_EQ(read("\"1\"").error(), "invalid type: string \"1\", expected f64 at line 1 column 3");
}

TEST(JsonReader, DescribesFoundValues) {
    // For a container the description gives just the kind, never the contents.
    auto found = [](std::string_view text) {
        JsonCursor cursor(text);
        return describe_found(*cursor.next_token());
    };
    EXPECT_EQ(found("null"), "null");
    EXPECT_EQ(found("true"), "boolean `true`");
    EXPECT_EQ(found("false"), "boolean `false`");
    EXPECT_EQ(found("[1]"), "sequence");
    EXPECT_EQ(found("{}"), "map");
    // Quotes and backslashes are escaped again, so the string appears in the message as it would
    // in JSON.
    EXPECT_EQ(found("\"a\\\"b\\\\c\""), "string \"a\\\"b\\\\c\"");
}

TEST(JsonReader, ErrorTextsOfTheFamily) {
    const std::string_view two[] = {"up", "down"};
    const std::string_view three[] = {"up", "down", "degraded"};
    // The count is passed apart from the array. With 1, the second name in `two` is ignored and
    // the wording becomes singular.
    EXPECT_EQ(unknown_variant_text("x", two, 1), "unknown variant `x`, expected `up`");
    EXPECT_EQ(unknown_variant_text("x", two, 2), "unknown variant `x`, expected `up` or `down`");
    EXPECT_EQ(unknown_variant_text("x", three, 3), "unknown variant `x`, expected one of `up`, `down`, `degraded`");
    // Array-form records use both endings: the struct wording when elements are missing, the
    // sequence wording when a buffered array has too many.
    EXPECT_EQ(invalid_length_text(2, struct_with_elements_text("SocketCheck", 6)),
              "invalid length 2, expected struct SocketCheck with 6 elements");
    EXPECT_EQ(invalid_length_text(2, elements_in_sequence_text(1)), "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(invalid_length_text(7, elements_in_sequence_text(6)), "invalid length 7, expected 6 elements in sequence");
}

TEST(JsonReader, SkippingChecksSyntaxAndCountsLevelsOnlyWhenAsked) {
    // Deep enough that a skipper calling itself once for each bracket would be likely to exhaust
    // the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    {
        JsonCursor cursor(deep);
        // With false, depth is neither counted nor limited; with true, the same limit applies as
        // for values that are read.
        ASSERT_TRUE(cursor.skip_value(false).has_value());
        EXPECT_TRUE(cursor.expect_end().has_value());
    }
    {
        JsonCursor cursor(deep);
        EXPECT_EQ(cursor.skip_value(true).error(), "recursion limit exceeded at line 1 column 128");
    }
    {
        // Counting starts at the level the cursor stands in.
        JsonCursor cursor("[[1]]", true, 126);
        // The first bracket raises the level from 126 to 127, which is allowed. The second makes
        // it 128 and fails at column 2.
        EXPECT_EQ(cursor.skip_value(true).error(), "recursion limit exceeded at line 1 column 2");
    }
    // Skipped text is still checked in full, so a malformed member cannot hide inside a value
    // nobody asked for.
    const SyntaxCase cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":[{\"b\":}]}", "expected value at line 1 column 12"},
        {"[{\"a\" 1}]", "expected `:` at line 1 column 7"},
        {"[\"\\q\"]", "invalid escape at line 1 column 4"},
        {"[[[", "EOF while parsing a list at line 1 column 3"},
    };
    for (const auto& c : cases) {
        JsonCursor cursor(c.text);
        auto skipped = cursor.skip_value(false);
        ASSERT_FALSE(skipped.has_value()) << c.text;
        EXPECT_EQ(skipped.error(), c.error) << c.text;
    }
    // The bracket inside the string must not be taken for structure. Afterwards the cursor stands
    // right behind the object, so the next token is the 7.
    JsonCursor cursor("{\"a\":[1,{\"b\":null}],\"c\":\"]\"} 7");
    ASSERT_TRUE(cursor.skip_value(true).has_value());
    EXPECT_EQ(cursor.next_token()->unsigned_value, 7u);
}

TEST(JsonReader, ErrorsWithoutPositionsWhenRereading) {
    JsonCursor cursor("[1,]", false);
    EXPECT_EQ(cursor.skip_value(false).error(), "trailing comma");
}

// A small record for the record machinery: a required number, a defaulted flag, an optional
// text and any value.
struct Sample {
    uint32_t count = 0;
    bool flag = true;
    // An empty optional corresponds to JSON null in both directions, so writing a record without a
    // note still writes the member.
    std::optional<std::string> note;
    // A default-constructed value is JSON null, which is what a record without this member ends up
    // with.
    nlohmann::json extra;
    bool operator==(const Sample&) const = default;
};

const RecordSchema<Sample>& sample_schema() {
    // Field order matters: it assigns array elements to fields and sets the order of written
    // members. In the object form just count must be present. In the array form the note must be
    // there as well, while the last element may be left off, so `[4, false, "n"]` is complete and
    // `[1,true]` is too short. The schema is static because callers receive a reference to it.
    static const RecordSchema<Sample> schema{
        "Sample",
        {record_field<&Sample::count>("count", FieldRule::required),
         record_field<&Sample::flag>("flag", FieldRule::defaulted),
         record_field<&Sample::note>("note", FieldRule::required_in_array),
         record_field<&Sample::extra>("extra", FieldRule::defaulted)}};
    return schema;
}

Result<Sample> read_sample(std::string_view text) {
    JsonCursor cursor(text);
    // The record reader stops after the closing bracket, so the end check is what rejects
    // `{"count":1} {`.
    auto sample = read_record(cursor, sample_schema());
    if (!sample) return sample;
    if (auto end = cursor.expect_end(); !end) return fail(end.error());
    return sample;
}

TEST(JsonRecord, ReadsStraightFromTheText) {
    // Members may come in any order, the unknown `other` is skipped, and the absent flag keeps its
    // initial true.
    auto sample = read_sample("{\"extra\":{\"z\":1,\"a\":[true]},\"count\":3,\"other\":[{}],\"note\":null}");
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(*sample, (Sample{3, true, std::nullopt, nlohmann::json{{"a", {true}}, {"z", 1}}}));

    auto array = read_sample("[4, false, \"n\"]");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, (Sample{4, false, "n", nullptr}));

    // A missing field is noticed at the closing brace. A duplicate is reported at the end of its
    // second name, column 18, before its value is read. A number outside the range, such as
    // 4294967296 (one above the u32 maximum), is an invalid value, while `1.0` is an invalid type
    // even though it is whole. A fifth array element counts as trailing characters, because
    // straight from the text the reader has no element total to compare.
    const SyntaxCase errors[] = {
        {"{}", "missing field `count` at line 1 column 2"},
        {"{\"count\":1,\"count\":1}", "duplicate field `count` at line 1 column 18"},
        {"{\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {"{\"count\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {"{\"count\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
        {"{\"count\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 12"},
        {"{\"count\":[1]}", "invalid type: sequence, expected u32 at line 1 column 10"},
        {"{\"count\":null}", "invalid type: null, expected u32 at line 1 column 13"},
        {"{\"count\":1,\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 22"},
        {"{\"count\":1,\"note\":5}", "invalid type: integer `5`, expected a string at line 1 column 19"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
        {"[1,true]", "invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
        {"[1,true,null,null,5]", "trailing characters at line 1 column 19"},
        {"[1,true,null,null,]", "trailing comma at line 1 column 19"},
        {"[1,true,null,null", "EOF while parsing a list at line 1 column 17"},
        {"{\"count\":1} {", "trailing characters at line 1 column 13"},
    };
    for (const auto& c : errors) {
        auto result = read_sample(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(JsonRecord, SkipsUnknownMembersOfAnyDepthWithoutRecursion) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The unknown member is far deeper than the limit yet accepted, and count is still found after
    // it.
    auto sample = read_sample("{\"deep\":" + deep + ",\"count\":9}");
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->count, 9u);
    // A value that is read (not skipped) is held to the limit: the record is level 1.
    const std::string deep_126 = std::string(126, '[') + std::string(126, ']');
    // Record level 1 plus 126 brackets makes 127, the deepest allowed. One more bracket makes 128
    // and fails at column 146: 20 characters up to and including the added bracket, then 126 more.
    EXPECT_TRUE(read_sample("{\"count\":1,\"extra\":" + deep_126 + "}").has_value());
    EXPECT_EQ(read_sample("{\"count\":1,\"extra\":[" + deep_126 + "]}").error(),
              "recursion limit exceeded at line 1 column 146");
}

TEST(JsonRecord, ReadsBufferedContentWithoutPositions) {
    BufferedPayload members;
    // Each member keeps its value as raw JSON text, so the string x still carries its quotes.
    members.members = {{"count", "7"}, {"unknown", "[[1]]"}, {"note", "\"x\""}};
    EXPECT_EQ(*read_buffered_record(members, sample_schema()), (Sample{7, true, "x", nullptr}));
    // Buffered members form a list, not a map, so a repeated name survives and can be detected.
    // Even null counts as a second value.
    members.members.push_back({"note", "null"});
    EXPECT_EQ(read_buffered_record(members, sample_schema()).error(), "duplicate field `note`");
    // The required count is missing too, but the bad flag is reported first, since absence is
    // judged after the present members have been read.
    members.members = {{"flag", "1"}};
    EXPECT_EQ(read_buffered_record(members, sample_schema()).error(), "invalid type: integer `1`, expected a boolean");
    members.members = {};
    EXPECT_EQ(read_buffered_record(members, sample_schema()).error(), "missing field `count`");

    BufferedPayload elements;
    // This flag makes the reader take values from elements by position instead of looking at
    // members.
    elements.array_form = true;
    elements.elements = {"1", "false"};
    EXPECT_EQ(read_buffered_record(elements, sample_schema()).error(),
              "invalid length 2, expected struct Sample with 4 elements");
    // Here the number of elements is known beforehand, so a surplus is an invalid length and not
    // trailing characters.
    elements.elements = {"1", "false", "null", "{}", "2"};
    EXPECT_EQ(read_buffered_record(elements, sample_schema()).error(),
              "invalid length 5, expected 4 elements in sequence");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    // The extra object is built as b, a, c but comes out sorted, because nlohmann::json keeps
    // object keys in order. The record's own members follow the schema instead.
    Sample sample{1, false, std::nullopt,
                  nlohmann::json{{"b", nlohmann::json::array()}, {"a", {1.5, 1e20, -2, "q\"\n\x01"}}, {"c", nlohmann::json::object()}}};
    JsonWriter pretty(JsonLayout::pretty);
    write_record(pretty, sample, sample_schema());
    EXPECT_EQ(pretty.text(),
              "{\n"
              "  \"count\": 1,\n"
              "  \"flag\": false,\n"
              "  \"note\": null,\n"
              "  \"extra\": {\n"
              "    \"a\": [\n"
              "      1.5,\n"
              "      1e20,\n"
              "      -2,\n"
              "      \"q\\\"\\n\\u0001\"\n"
              "    ],\n"
              "    \"b\": [],\n"
              "    \"c\": {}\n"
              "  }\n"
              "}");
    JsonWriter compact(JsonLayout::compact);
    write_record(compact, sample, sample_schema());
    EXPECT_EQ(compact.text(), "{\"count\":1,\"flag\":false,\"note\":null,\"extra\":{\"a\":[1.5,1e20,-2,\"q\\\"\\n\\u0001\"],\"b\":[],\"c\":{}}}");
    // Reading what was written gives the same record back.
    EXPECT_EQ(*read_sample(pretty.text()), sample);
    EXPECT_EQ(*read_sample(compact.text()), sample);

    JsonWriter non_finite(JsonLayout::compact);
    // JSON has no notation for NaN, so it becomes null and would not read back as a number. 60.0
    // keeps its fraction, which makes it floating point again on the next read.
    non_finite.value(nlohmann::json::array({std::nan(""), 60.0}));
    EXPECT_EQ(non_finite.text(), "[null,60.0]");
}

}  // namespace
}  // namespace castellavor
