#include "probes/curl_output.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

TEST(CurlConfigQuote, EscapesWhatCurlWouldReadOtherwise) {
    EXPECT_EQ(curl_config_quote("https://example.com/a b"), "\"https://example.com/a b\"");
    EXPECT_EQ(curl_config_quote("a\\b\"c\nd\re\tf"), "\"a\\\\b\\\"c\\nd\\re\\tf\"");
}

BoundedOutput output_of(std::string_view text, std::size_t head_cap = 1 << 20, std::size_t tail_cap = 4096) {
    BoundedOutput output(head_cap, tail_cap);
    // In uneven pieces, as a pipe delivers them.
    for (std::size_t at = 0; at < text.size(); at += 7) output.append(text.substr(at, 7));
    return output;
}

TEST(CurlOutput, SplitsAtTheLastMarker) {
    auto reply = split_curl_output(output_of("body\n__CASTELLAVOR_STATUS__:999 inside\n__CASTELLAVOR_STATUS__:204"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "body\n__CASTELLAVOR_STATUS__:999 inside");
    EXPECT_EQ(reply->status_text, "204");
    EXPECT_FALSE(split_curl_output(output_of("no marker here __CASTELLAVOR_STATUS__:200")).has_value());
}

TEST(CurlOutput, KeepsOnlyHeadAndTailOfALongOutput) {
    std::string long_body(100000, 'x');
    long_body.replace(10, 6, "needle");
    auto output = output_of(long_body + "\n__CASTELLAVOR_STATUS__:200", 1000, 64);
    EXPECT_TRUE(output.overflowed());
    EXPECT_EQ(output.head().size(), 1000u);
    EXPECT_EQ(output.tail().size(), 64u);
    auto reply = split_curl_output(output);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, long_body.substr(0, 1000));
    EXPECT_EQ(reply->status_text, "200");

    // A marker that straddles the head's cap is still found when nothing was dropped.
    auto straddling = output_of(std::string(990, 'y') + "\n__CASTELLAVOR_STATUS__:301", 1000, 64);
    EXPECT_FALSE(straddling.overflowed());
    auto straddled = split_curl_output(straddling);
    ASSERT_TRUE(straddled.has_value());
    EXPECT_EQ(straddled->body, std::string(990, 'y'));
    EXPECT_EQ(straddled->status_text, "301");
}

TEST(CurlOutput, ParsesTheStatusLikeTheIntegerParser) {
    EXPECT_EQ(parse_curl_status_code(" 200\n").value(), 200);
    EXPECT_EQ(parse_curl_status_code("+301").value(), 301);
    EXPECT_EQ(parse_curl_status_code("000").value(), 0);
    EXPECT_EQ(parse_curl_status_code("65535").value(), 65535);
    EXPECT_EQ(parse_curl_status_code("  ").error(), "cannot parse integer from empty string");
    EXPECT_EQ(parse_curl_status_code("+").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("-1").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("2x0").error(), "invalid digit found in string");
    EXPECT_EQ(parse_curl_status_code("65536").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_curl_status_code("99999x").error(), "number too large to fit in target type");
}

}  // namespace
}  // namespace castellavor
