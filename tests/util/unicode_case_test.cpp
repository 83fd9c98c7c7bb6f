/*
 * Checks that upper-casing follows the full Unicode mappings, where one character may become two,
 * as ß becomes SS.
 */
#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

TEST(UnicodeUpperCase, MapsSimpleAndFullForms) {
    EXPECT_EQ(to_upper_unicode("get"), "GET");
    EXPECT_EQ(to_upper_unicode("Patch-1_x"), "PATCH-1_X");
    EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
    EXPECT_EQ(to_upper_unicode("ﬁx"), "FIX");
    EXPECT_EQ(to_upper_unicode("éω"), "ÉΩ");
    EXPECT_EQ(to_upper_unicode("ᾳ"), "ΑΙ");
    EXPECT_EQ(to_upper_unicode("ᾀ"), "ἈΙ");
    EXPECT_EQ(to_upper_unicode("ı"), "I");
    // The byte 0xFF is not UTF-8 and comes out as U+FFFD.
    EXPECT_EQ(to_upper_unicode("a\xFF"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace castellavor
