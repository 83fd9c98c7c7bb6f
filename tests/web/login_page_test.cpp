/*
 * Renders the login page and the error page from a small hand-made branding and checks the
 * returned HTML as plain text. The fixtures put characters that HTML treats as special into
 * titles, URLs and messages, so a lost escape shows up as a missing fragment. Fragments are
 * compared exactly: a change of attribute order or spacing in the views fails here even if a
 * browser would show the same page.
 */
#include "views/login_page.hpp"
#include "views/notice_pages.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

// The subtitle holds an ampersand and dark mode is on whatever the caller passes, so tests can
// expect `&amp;` and the `dark` body class.
PageBranding branding_with(std::string title, std::string logo) {
    PageBranding branding;
    branding.public_title = std::move(title);
    branding.public_subtitle = "sub & title";
    branding.logo_url = std::move(logo);
    branding.dark_mode_default = true;
    return branding;
}

bool has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

TEST(LoginPage, EscapesBrandingAndPlacesTheErrorAboveTheForm) {
    const std::string page =
        render_login_page(branding_with("Node <1>", "https://cdn.example/l.png?a=1&b=2"), UiLanguage::English,
                          "bad <input>");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\" dir=\"ltr\">"));
    // The document title is the panel's own fixed text; the branding title shows up in the `h1`
    // and the logo's `alt`.
    EXPECT_TRUE(has(page, "<title>Admin Panel</title>"));
    EXPECT_TRUE(has(page, "<body class=\"dark admin-page\">"));
    EXPECT_TRUE(has(page, "<h1><bdi>Node &lt;1&gt;</bdi></h1>"));
    EXPECT_TRUE(has(page, "<p><bdi>sub &amp; title</bdi></p>"));
    EXPECT_TRUE(has(page, "<span class=\"brand-logo-frame\" data-auto-aspect-frame><img "
                          "src=\"https://cdn.example/l.png?a=1&amp;b=2\" alt=\"Node &lt;1&gt;\" loading=\"lazy\" "
                          "data-auto-aspect></span>"));
    EXPECT_TRUE(has(page, "<h2>Administrator Login</h2>"));
    EXPECT_TRUE(has(page, "<p class=\"muted\">Use the administrator account created during setup.</p>"));
    // Positions are kept instead of a yes or no because the order matters. Both are asserted
    // first: npos is the largest size_t, so with a missing form the comparison below would pass.
    const std::size_t error = page.find("<div class=\"alert alert--error\" role=\"alert\"><bdi>bad &lt;input&gt;</bdi></div>");
    const std::size_t form = page.find("<form method=\"post\" action=\"/admin/login?lang=en\" class=\"stack-form\">");
    ASSERT_NE(error, std::string::npos);
    ASSERT_NE(form, std::string::npos);
    EXPECT_LT(error, form);
    EXPECT_TRUE(has(page, "<input type=\"text\" name=\"username\" autocomplete=\"username\" required>"));
    EXPECT_TRUE(has(page, "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required>"));
    EXPECT_TRUE(has(page, "<button type=\"submit\">Sign In</button>"));
    EXPECT_TRUE(has(page, "<a href=\"/admin/login?lang=fa\">فارسی</a>"));
    EXPECT_TRUE(has(page, "<a href=\"/admin/login?lang=en\">English</a>"));
    // The language travels in the query of the form's action, not in a hidden field.
    EXPECT_FALSE(has(page, "type=\"hidden\""));
}

TEST(LoginPage, PersianWithoutLogoOrError) {
    // A logo of two spaces must count as no logo, so no frame is drawn for it.
    const std::string page = render_login_page(branding_with("T", "  "), UiLanguage::Persian, std::nullopt);
    EXPECT_TRUE(has(page, "<html lang=\"fa\" dir=\"rtl\">"));
    EXPECT_TRUE(has(page, "<title>پنل مدیریت</title>"));
    EXPECT_TRUE(has(page, "<h2>ورود مدیر</h2>"));
    EXPECT_TRUE(has(page, "از حساب مدیریتی که هنگام راه\u200Cاندازی ساخته شده استفاده کنید."));
    EXPECT_TRUE(has(page, "<label>نام کاربری</label>"));
    EXPECT_TRUE(has(page, "<label>رمز عبور</label>"));
    EXPECT_TRUE(has(page, "<button type=\"submit\">ورود</button>"));
    EXPECT_FALSE(has(page, "class=\"brand-logo-frame\""));
    // The quote is left open on purpose, so that any class list starting with `alert` is caught.
    EXPECT_FALSE(has(page, "class=\"alert"));
    // A stored logo file is served by the panel itself.
    EXPECT_TRUE(has(render_login_page(branding_with("T", "logo.png"), UiLanguage::Persian, std::nullopt),
                    "src=\"/assets/custom?kind=logo\""));
}

TEST(ErrorPage, EscapedMessageInAPublicPage) {
    const std::string page = render_error_page(branding_with("T", ""), UiLanguage::English, "no <b>access</b>");
    EXPECT_TRUE(has(page, "<title>Error</title>"));
    EXPECT_TRUE(has(page, "<body class=\"dark public-page\">"));
    EXPECT_TRUE(has(page, "<section class=\"card narrow fade-up\">"));
    EXPECT_TRUE(has(page, "<h2>Error</h2>"));
    EXPECT_TRUE(has(page, "<p>The requested response could not be produced at this step.</p>"));
    EXPECT_TRUE(has(page, "<p><bdi class=\"node-text\">no &lt;b&gt;access&lt;/b&gt;</bdi></p>"));
    // An empty message still gives its paragraph, with nothing inside.
    EXPECT_TRUE(has(render_error_page(branding_with("T", ""), UiLanguage::Persian, ""), "<p><bdi class=\"node-text\"></bdi></p>"));
}

}  // namespace
}  // namespace castellavor
