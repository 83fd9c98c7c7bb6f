// The admin script's frame: one script element, texts as script literals in the page language.
#include "views/admin_script.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace castellavor {
namespace {

using testing::count_of;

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

// Nothing inside the script may end the script element early or open an HTML comment there.
TEST(AdminScript, BodyCannotCloseItsElement) {
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const std::string script = render_admin_script(language);
        const size_t open = script.find("<script>") + std::string("<script>").size();
        const size_t close = script.rfind("</script>");
        ASSERT_LT(open, close);
        std::string body = script.substr(open, close - open);
        for (char& c : body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(body.find("</script"), std::string::npos);
        EXPECT_EQ(body.find("<!--"), std::string::npos);
    }
}

}  // namespace
}  // namespace castellavor
