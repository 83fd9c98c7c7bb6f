/*
 * Checks the string functions between raw HTTP text and the panel's pages: decoding and encoding
 * URL text, reading form fields, building responses and escaping HTML. A form body is split and
 * decoded into a map, from which the lookups read text or numbers. Repeated keys collapse in that
 * map, so a separate search over the raw body returns their values as a list. The tests share no
 * state and can run in any order.
 */
#include "http/http_message.hpp"
#include "util/url_coding.hpp"
#include "views/html.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// A percent sign counts only when two hex digits follow; otherwise it is kept and scanning resumes
// at the next character. So "%%41" gives "%A", and in "%4+" the plus still becomes a space. Bytes
// that are not valid UTF-8, such as FF, come out as the replacement character EF BF BD.
TEST(PercentDecode, Table) {
    struct Case {
        std::string input;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"%41", "A"},
        {"%2B", "+"},
        {"a+b", "a b"},
        {"%C3%A9", "\xC3\xA9"},
        {"%c3%a9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%00", std::string(1, '\0')},
        // Broken escapes stay as written instead of becoming zero bytes.
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%4+", "%4 "},
        {"%\xD8\xB3", "%\xD8\xB3"},
        {"\xD8\xB3+%D8%B3", "\xD8\xB3 \xD8\xB3"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.decoded) << c.input;
}

TEST(FormUrlEncode, RoundTripsThroughPercentDecode) {
    EXPECT_EQ(form_url_encode("a+b /\xC3\xA9-._~"), "a%2Bb+%2F%C3%A9-._~");
    // These are all valid UTF-8. A lone FF byte could not round trip, because decoding replaces
    // it.
    for (const std::string text : {"", "x=1&y=2", "50% off", "\xD9\x81\xD8\xA7 \xE2\x80\x8C"})
        EXPECT_EQ(percent_decode(form_url_encode(text)), text) << text;
}

// Pairs are split before decoding, so an escaped %3D stays part of the value, and only the first
// equals sign separates. Empty pieces are dropped, a bare key gets an empty value, and the last of
// several equal keys wins.
TEST(ParseUrlencodedForm, Table) {
    struct Case {
        std::string input;
        TextMap fields;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a=1&&b", {{"a", "1"}, {"b", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"=x", {{"", "x"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"&&&", {}},
        {"na%6De=J%C3%BCrgen+K&x", {{"name", "J\xC3\xBCrgen K"}, {"x", ""}}},
        {"return_to=%2Fadmin%3Flang%3Den", {{"return_to", "/admin?lang=en"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_urlencoded_form(c.input), c.fields) << c.input;
}

// Unlike the form map, a bare key yields nothing here, while "target=" yields an empty string.
// Keys are decoded before the comparison, which is case-sensitive.
TEST(FindUrlencodedValue, YieldsEveryValueOfRepeatedKey) {
    using Values = std::vector<std::string>;
    EXPECT_EQ(find_urlencoded_value("target_ids=1&target_ids=2&x&target_ids", "target_ids"), (Values{"1", "2"}));
    EXPECT_EQ(find_urlencoded_value("t%61rget=a+b&target=&other=1", "target"), (Values{"a b", ""}));
    EXPECT_EQ(find_urlencoded_value("", "target"), Values{});
    EXPECT_EQ(find_urlencoded_value("Target=1", "target"), Values{});
}

// Text lookups keep surrounding spaces and return an empty string for a missing key, so missing
// and blank look alike. Numbers may have outer spaces and one leading plus; 18446744073709551615
// is the largest uint64_t, and one more gives nullopt instead of wrapping to 0.
TEST(FormLookups, ExactKeysAndUnsignedNumbers) {
    const TextMap fields = {{"name", "  padded "},  {"n42", " 42 "},  {"plus", "+7"},
                            {"neg", "-3"},          {"exp", "1e3"},   {"blank", ""},
                            {"max", "18446744073709551615"},          {"over", "18446744073709551616"},
                            {"plusonly", "+"},      {"inner", "4 2"}};
    EXPECT_EQ(lookup_form_value(fields, "name"), "  padded ");
    EXPECT_EQ(lookup_form_value(fields, "Name"), "");
    EXPECT_EQ(lookup_form_value(fields, "missing"), "");
    EXPECT_EQ(read_form_u64(fields, "n42"), 42u);
    EXPECT_EQ(read_form_u64(fields, "plus"), 7u);
    EXPECT_EQ(read_form_u64(fields, "max"), std::numeric_limits<uint64_t>::max());
    for (const char* key : {"neg", "exp", "blank", "over", "plusonly", "inner", "name", "missing"})
        EXPECT_EQ(read_form_u64(fields, key), std::nullopt) << key;
}

TEST(ResponseConstructors, FixedFields) {
    const HttpResponse html = html_response("<p>x</p>");
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(html.headers.empty());

    const HttpResponse json = json_response(400, nlohmann::json{{"error", "bad"}});
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(json.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(json.body, "{\n  \"error\": \"bad\"\n}");
    // Keys come out sorted whatever their order in the source, and an invalid byte is replaced
    // instead of making serialization throw.
    EXPECT_EQ(json_response(200, nlohmann::json{{"b", 1}, {"a", "\xFF"}}).body,
              "{\n  \"a\": \"\xEF\xBF\xBD\",\n  \"b\": 1\n}");

    const HttpResponse redirect = add_set_cookie(redirect_response("/admin/monitors"), "k=v; Path=/");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(redirect.body, "Redirecting to /admin/monitors");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Headers are an ordered list, so the cookie must be appended after Location.
    EXPECT_EQ(redirect.headers, (Headers{{"Location", "/admin/monitors"}, {"Set-Cookie", "k=v; Path=/"}}));
}

// Ampersands introduced by the escaping are not escaped again, but text that already holds
// entities is: "&amp;" becomes "&amp;amp;". Callers must therefore escape a value exactly once.
TEST(EscapeHtml, FiveCharactersInOrder) {
    EXPECT_EQ(escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_html("\xD9\x88\xD8\xB6\xD8\xB9\xDB\x8C\xD8\xAA"), "\xD9\x88\xD8\xB6\xD8\xB9\xDB\x8C\xD8\xAA");
    EXPECT_EQ(escape_html(""), "");
    EXPECT_EQ(escape_html("a < b && c"), "a &lt; b &amp;&amp; c");
}

}  // namespace
}  // namespace castellavor
