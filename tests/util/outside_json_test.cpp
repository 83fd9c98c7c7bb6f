// The reader of JSON from outside: its nesting limit around the limit, the parser's own errors,
// and a value far deeper than any thread's stack that is refused without harm.

#include "util/outside_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Depth counts the brackets themselves: arrays(3) is "[[[]]]" and arrays(3, "1") is "[[[1]]]",
// both three levels, so the text inside adds none unless it holds brackets of its own.
std::string arrays(std::size_t depth, std::string_view inside = "") {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The innermost value is a plain 1, so objects(2) gives {"k":{"k":1}}, which is two levels deep.
std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(OutsideJson, NestingLimit) {
    const std::string too_deep = "JSON nesting is deeper than 4 levels";
    std::string wide = "[";
    // Each round opens and closes its levels again. With the outer array, [[1]] reaches level 3
    // and {"x":[[]]} level 4, so a reader that counted brackets without counting back down would
    // refuse this text.
    for (int i = 0; i < 10000; ++i) wide += "[[1]],{\"x\":[[]]},";
    // The loop leaves a trailing comma, so one last element must come before the closing bracket.
    wide += "[]]";
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // "" when it reads
    };
    // The cut-short case keeps just the 30,000 opening brackets, so the depth error must win over
    // the missing end.
    const std::vector<Case> cases = {
        {"arrays under the limit", arrays(3, "1"), ""},
        {"arrays at the limit", arrays(4, "1"), ""},
        {"arrays over the limit", arrays(5, "1"), too_deep},
        {"objects at the limit", objects(4), ""},
        {"objects over the limit", objects(5), too_deep},
        {"mixed over the limit", "{\"a\":[{\"b\":[[2]]}]}", too_deep},
        {"wide but shallow", wide, ""},
        {"siblings each at the limit", "[[[[1]]],[[[2]]]]", ""},
        {"30,000 deep", arrays(30000), too_deep},
        {"deep inside an answer that is cut short", arrays(30000).substr(0, 30000), too_deep},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_outside_json(c.text, 4);
        EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << c.name;
    }
    // The value read is the whole value.
    EXPECT_EQ(parse_outside_json(arrays(4, "1"), 4).value(), nlohmann::json::parse(arrays(4, "1")));
    // Without a second argument the default limit applies; the message expected below pins it at
    // 64.
    EXPECT_EQ(parse_outside_json(arrays(kOutsideJsonDepthLimit)).value(), nlohmann::json::parse(arrays(kOutsideJsonDepthLimit)));
    EXPECT_EQ(parse_outside_json(arrays(kOutsideJsonDepthLimit + 1)).error(), "JSON nesting is deeper than 64 levels");
}

TEST(OutsideJson, ParserErrorsAndWhatMayFollowTheValue) {
    EXPECT_EQ(parse_outside_json(" {\"ok\": true} \n").value(), (nlohmann::json{{"ok", true}}));
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"{oops", "syntax error while parsing object key"},
        {"{\"a\":1} x", "expected end of input"},
        {"", "unexpected end of input"},
        {"<html>", "syntax error while parsing value"},
    };
    for (const auto& [text, part] : failures) {
        const auto parsed = parse_outside_json(text);
        // Stops here if the text was read, as the checks below need an error.
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_TRUE(parsed.error().starts_with("[json.exception.parse_error.101] parse error at line 1, column "))
            << parsed.error();
        EXPECT_NE(parsed.error().find(part), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace castellavor
