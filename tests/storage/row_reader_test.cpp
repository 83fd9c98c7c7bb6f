/*
 * Pins down how the row readers turn one field of a JSON row into a C++ value, or into the
 * caller's fall-back when the field is missing, null or of an unsuitable type. Rows are built in
 * the tests, with no database involved. The flag and list readers take no fall-back and give false
 * or an empty list instead.
 */
#include "storage/row_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;

TEST(RowReader, TakesOnlyValuesOfTheFieldsType) {
    // The value of big is 2^63, one more than a signed 64-bit integer holds, so the signed and
    // unsigned readers must differ on it.
    const json row = json::parse(R"({"text":"a b ","empty":"","num":42,"neg":-3,"real":1.5,"whole_real":2.0,
                                     "null":null,"numtext":"42","big":9223372036854775808,"wide":70000,
                                     "huge":4294967301})");
    EXPECT_EQ(row_text(row, "text"), "a b ");
    EXPECT_EQ(row_text(row, "empty", "fallback"), "");
    EXPECT_EQ(row_text(row, "num", "fallback"), "fallback");
    EXPECT_EQ(row_text(row, "null", "fallback"), "fallback");
    EXPECT_EQ(row_text(row, "missing", "fallback"), "fallback");

    EXPECT_EQ(row_int64(row, "num", 9), 42);
    EXPECT_EQ(row_int64(row, "neg", 9), -3);
    EXPECT_EQ(row_int64(row, "big", 9), 9);  // beyond the signed range
    EXPECT_EQ(row_int64(row, "real", 9), 9);
    // 2.0 parses as a floating-point number, and that type decides, not whether the value is
    // whole.
    EXPECT_EQ(row_int64(row, "whole_real", 9), 9);
    EXPECT_EQ(row_int64(row, "numtext", 9), 9);
    EXPECT_EQ(row_int64(row, "null", 9), 9);

    EXPECT_EQ(row_uint64(row, "big", 9), 9223372036854775808u);
    EXPECT_EQ(row_uint64(row, "neg", 9), 9u);
    EXPECT_EQ(row_uint64(row, "real", 9), 9u);

    // Too large values are cut to the field's width, 70000 - 65536 = 4464, but a negative one
    // gives the fall-back.
    EXPECT_EQ(row_uint16(row, "wide", 9), 4464u);
    EXPECT_EQ(row_uint16(row, "neg", 443), 443u);
    EXPECT_EQ(row_uint32(row, "huge", 9), 5u);
    EXPECT_EQ(row_uint32(row, "numtext", 150), 150u);

    EXPECT_EQ(row_real(row, "real", 0.5), 1.5);
    EXPECT_EQ(row_real(row, "num", 0.5), 42.0);
    EXPECT_EQ(row_real(row, "numtext", 0.5), 0.5);
}

TEST(RowReader, RowsThatAreNotObjectsGiveFallBacks) {
    // Looking up a key in such values throws in nlohmann, so the readers must handle non-objects
    // themselves.
    for (const json& row : {json::array({1, 2}), json(nullptr), json("text"), json(5)}) {
        EXPECT_EQ(row_text(row, "a", "f"), "f");
        EXPECT_EQ(row_int64(row, "a", 7), 7);
        EXPECT_FALSE(row_flag_nonzero(row, "a"));
        EXPECT_TRUE(row_text_list(row, "a").empty());
    }
}

TEST(RowReader, FlagsNonZeroOrExactlyOne) {
    struct Case {
        const char* value;
        bool nonzero;
        bool one;
    };
    // The two rules part at 2 and -1. 2^63 is non-zero but beyond the signed range, so it reads as
    // not set.
    for (const Case& c : {Case{"1", true, true}, Case{"2", true, false}, Case{"-1", true, false},
                          Case{"0", false, false}, Case{"1.0", false, false}, Case{"\"1\"", false, false},
                          Case{"null", false, false}, Case{"true", false, false},
                          Case{"9223372036854775808", false, false}}) {
        const json row = json::parse(std::string(R"({"enabled":)") + c.value + "}");
        EXPECT_EQ(row_flag_nonzero(row, "enabled"), c.nonzero) << c.value;
        EXPECT_EQ(row_flag_one(row, "enabled"), c.one) << c.value;
    }
    EXPECT_FALSE(row_flag_nonzero(json::object(), "enabled"));
}

TEST(RowReader, TextListsReadOnlyAnArrayOfStrings) {
    using List = std::vector<std::string>;
    // The stored text is itself JSON, held in a string field, so the reader has to parse it once
    // more.
    struct Case {
        std::string stored;
        List expected;
    };
    // One bad element empties the whole list: ["/etc",1] does not give /etc alone. Text after the
    // closing bracket does the same, while white space there is accepted.
    for (const Case& c : {
             Case{R"(["/etc","/var/www"])", {"/etc", "/var/www"}},
             Case{" \t\n[ \"/etc\" ,\r\n \"/var/www\" ] \n", {"/etc", "/var/www"}},
             Case{R"(["a\"b\u00e9"])", {"a\"b\xC3\xA9"}},
             Case{"[]", {}},
             Case{"", {}},
             Case{"null", {}},
             Case{R"(["/etc",1])", {}},
             Case{R"(["/etc",null])", {}},
             Case{R"(["/etc")", {}},
             Case{R"(["/etc"]x)", {}},
             Case{R"(["/etc"] [])", {}},
             Case{R"({"a":"b"})", {}},
         }) {
        const json row = {{"source_paths_json", c.stored}};
        EXPECT_EQ(row_text_list(row, "source_paths_json"), c.expected) << c.stored;
    }
    EXPECT_TRUE(row_text_list(json{{"source_paths_json", 5}}, "source_paths_json").empty());
}

}  // namespace
}  // namespace castellavor
