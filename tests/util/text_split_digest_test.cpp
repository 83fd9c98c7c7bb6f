/*
 * Checks how text is cut into pieces and lines, how line ends are unified, and how digests and
 * equality answer. The splitters return views, so the inputs here are literals, which outlive
 * them. Empty input gives no pieces at all, not one empty piece.
 */
#include "util/digest.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

TEST(SplitWhiteSpace, RunsOfUnicodeWhiteSpaceSeparate) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space(""), Pieces{});
    EXPECT_EQ(split_white_space(" \t\r\n"), Pieces{});
    EXPECT_EQ(split_white_space("GET"), Pieces{"GET"});
    EXPECT_EQ(split_white_space("  GET \t /x  HTTP/1.1\r\n"), (Pieces{"GET", "/x", "HTTP/1.1"}));
    // No-break space and ideographic space separate; other non-ASCII letters do not.
    EXPECT_EQ(split_white_space("a\xC2\xA0" "b\xE3\x80\x80\xD8\xB3\xD9\x84"), (Pieces{"a", "b", "\xD8\xB3\xD9\x84"}));
}

// A process's arguments end in NUL each; an empty argument stays a piece of its own.
TEST(SplitAt, PiecesBetweenSeparators) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split_at("", ':'), Pieces{});
    EXPECT_EQ(split_at("fe:00:123", ':'), (Pieces{"fe", "00", "123"}));
    // The length 12 is given because the text holds NULs, at which a plain literal would end.
    // Three separators give three pieces: the last one closes the empty piece and opens no further
    // one.
    EXPECT_EQ(split_at(std::string_view("serve\0--db\0\0", 12), '\0'), (Pieces{"serve", "--db", ""}));
}

TEST(Digest, Sha256HexAndConstantTimeEquality) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    EXPECT_FALSE(constant_time_equals("abc", "ab"));
    EXPECT_FALSE(constant_time_equals("abc", "ABC"));
}

}  // namespace
}  // namespace castellavor

namespace castellavor {
namespace {

TEST(SplitLines, LineFeedsWithOptionalCarriageReturns) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    // A carriage return without a line feed after it is part of the line.
    EXPECT_EQ(split_lines("a\r"), (Lines{"a\r"}));
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(LfLineEnds, EveryLineEndBecomesOneLineFeed) {
    EXPECT_EQ(with_lf_line_ends("a\r\nb\rc\n\r\nd\r"), "a\nb\nc\n\nd\n");
    // The first carriage return stands alone and the second pairs with the line feed: two line
    // ends, not three.
    EXPECT_EQ(with_lf_line_ends("\r\r\n"), "\n\n");
    EXPECT_EQ(with_lf_line_ends(""), "");
}

}  // namespace
}  // namespace castellavor
