/*
 * Checks the text escaping helpers and the document frame that wraps a page body. Branding
 * supplies the dark or light class and the icon link, the language sets the lang and dir
 * attributes, and the page kind sets the viewport width, body class and frame width. The title is
 * escaped by the frame while the body is inserted as it is, so body text must already be escaped
 * when it is passed in.
 */
#include "views/document.hpp"
#include "views/html.hpp"
#include "views/script_text.hpp"
#include "util/html_escape.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

using testing::contains;

TEST(EscapeHtml, ReplacesTheFiveCharactersOnly) {
    EXPECT_EQ(escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
    // An ampersand that already begins an entity is escaped again, so text must be escaped exactly
    // once on its way to the page.
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_html("سرویس\u200cها / ok"), "سرویس\u200cها / ok");
    EXPECT_EQ(escape_html(""), "");
    // And back.
    for (const char* text : {"&<>\"'", "&amp;", "a &amp b &#10; &lt", ""})
        EXPECT_EQ(unescape_html(escape_html(text)), text) << text;
    // Unescaping makes a single pass: "&amp;lt;" becomes "&lt;" and not "<". The numeric reference
    // for a line break is left alone.
    EXPECT_EQ(unescape_html("&amp;lt; &#10;"), "&lt; &#10;");
}

TEST(ScriptStringLiteral, CannotCloseTheScript) {
    EXPECT_EQ(script_string_literal("/admin?x=\"1\""), "\"/admin?x=\\\"1\\\"\"");
    EXPECT_EQ(script_string_literal("</script><b>"), "\"\\u003c/script>\\u003cb>\"");
    EXPECT_EQ(script_string_literal("a\\b\n"), "\"a\\\\b\\n\"");
}

TEST(RenderDocument, PersianPublicPage) {
    PageBranding branding;
    branding.dark_mode_default = true;
    const std::string page = render_document(branding, UiLanguage::Persian, "وضعیت", "<p>body</p>", PageKind::Public);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"fa\" dir=\"rtl\">"));
    EXPECT_TRUE(contains(page, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(contains(page, "<meta name=\"viewport\" content=\"width=860, initial-scale=1, user-scalable=yes\">"));
    EXPECT_TRUE(contains(page, "<title>وضعیت</title>"));
    EXPECT_TRUE(contains(page, "<body class=\"dark public-page\">"));
    EXPECT_TRUE(contains(page, "<main class=\"frame\"><p>body</p></main>"));
    EXPECT_TRUE(contains(page, "main.frame { width: min(1220px"));
    EXPECT_TRUE(page.ends_with("</main>\n</body>\n</html>\n"));
    // The frame adds no script of its own; one can only come in with the body.
    EXPECT_FALSE(contains(page, "<script"));
}

TEST(RenderDocument, EnglishAdminPage) {
    const std::string page = render_document({}, UiLanguage::English, "Admin Panel", "", PageKind::Admin);
    EXPECT_TRUE(contains(page, "<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_TRUE(contains(page, "content=\"width=1100, initial-scale=1, user-scalable=yes\""));
    EXPECT_TRUE(contains(page, "<body class=\"light admin-page\">"));
    EXPECT_TRUE(contains(page, "main.frame { width: min(1540px"));
}

TEST(RenderDocument, HeadHoldsFontLinksAndOneStyleSheet) {
    const std::string page = render_document({}, UiLanguage::English, "t", "", PageKind::Public);
    EXPECT_TRUE(contains(page, "<link rel=\"preconnect\" href=\"https://"));
    EXPECT_TRUE(contains(page, "\" crossorigin>"));
    // With media="print" the font sheet does not hold up the first paint, and the onload handler
    // then applies it to all media.
    EXPECT_TRUE(contains(page, "/css2?family=Google+Sans+Code:wght@400;500;700&amp;family=Vazirmatn:wght@400;500;600;"
                               "700&amp;display=swap\" media=\"print\" onload=\"this.media='all'\">"));
    const auto style = page.find("<style>");
    ASSERT_NE(style, std::string::npos);
    // A second search starting just after the first match must find nothing, which proves there is
    // exactly one style element.
    EXPECT_EQ(page.find("<style>", style + 1), std::string::npos);
    EXPECT_LT(page.find("</style>"), page.find("</head>"));
}

TEST(RenderDocument, TitleIsEscapedAndBodyIsNot) {
    const std::string page =
        render_document({}, UiLanguage::English, "A < B & C", "<b>&amp;</b>", PageKind::Public);
    EXPECT_TRUE(contains(page, "<title>A &lt; B &amp; C</title>"));
    EXPECT_TRUE(contains(page, "<main class=\"frame\"><b>&amp;</b></main>"));
}

TEST(RenderDocument, FaviconLinkFollowsTheStoredValue) {
    struct Case {
        std::string favicon;
        std::string expected_link;  // empty: no icon link
    };
    // Blank values give no link, and https and data addresses are used directly. The bare file
    // name is replaced by the asset route, and the last case must not break out of its attribute.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"https://cdn.example/icon.png", "<link rel=\"icon\" href=\"https://cdn.example/icon.png\">"},
        {"data:image/png;base64,AAAA", "<link rel=\"icon\" href=\"data:image/png;base64,AAAA\">"},
        {"favicon.png", "<link rel=\"icon\" href=\"/assets/custom?kind=favicon\">"},
        {"https://x.example/\"><script>", "<link rel=\"icon\" href=\"https://x.example/&quot;&gt;&lt;script&gt;\">"},
    };
    for (const Case& c : cases) {
        PageBranding branding;
        branding.favicon_url = c.favicon;
        const std::string page = render_document(branding, UiLanguage::English, "t", "", PageKind::Public);
        // For a blank value the absence of any icon link is checked; an empty expected string
        // would be found in every page.
        if (c.expected_link.empty()) {
            EXPECT_FALSE(contains(page, "rel=\"icon\"")) << c.favicon;
        } else {
            EXPECT_TRUE(contains(page, c.expected_link)) << c.favicon;
        }
    }
}

}  // namespace
}  // namespace castellavor
