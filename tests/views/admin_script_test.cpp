// The admin script's frame: one script element, texts as script literals in the page language.
#include "views/admin_script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(AdminScript, OneScriptWithTheLanguagesTextsAsLiterals) {
    const std::string english = render_admin_script(UiLanguage::English);
    EXPECT_EQ(count_of(english, "<script>"), 1u);
    EXPECT_EQ(count_of(english, "</script>"), 1u);
    EXPECT_NE(english.find("1: \"Create a New Monitor\""), std::string::npos);
    EXPECT_NE(english.find("14: \"Live metric refresh failed.\""), std::string::npos);
    const std::string persian = render_admin_script(UiLanguage::Persian);
    // The zero-width non-joiner stays a character: no entity that the script would show as text.
    EXPECT_NE(persian.find("7: \"ثبت\u200cشده / سفارشی\""), std::string::npos);
    EXPECT_EQ(persian.find("&zwnj;"), std::string::npos);
}

}  // namespace
}  // namespace castellavor
