/*
 * Checks the HTML of the error page and the restart notice page by searching the rendered string
 * for exact fragments. The tests pass a default-constructed first argument, a language and a
 * message or target address, then look for the fixed words, the shell's classes and the escaped
 * form of what was passed in. They share no state and can run in any order. Since fragments are
 * compared literally, a change of attribute order, or of one zero-width non-joiner in a Persian
 * sentence, fails here.
 */
#include "views/notice_pages.hpp"
#include "util/html_escape.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

TEST(ErrorPage, ShowsTheEscapedMessageInThePublicShell) {
    const std::string page = render_error_page({}, UiLanguage::English, "bad <thing> & more");
    EXPECT_TRUE(contains(page, "<title>Error</title>"));
    EXPECT_TRUE(contains(page, "<h2>Error</h2>"));
    EXPECT_TRUE(contains(page, "<p>The requested response could not be produced at this step.</p>"));
    EXPECT_TRUE(contains(page, "<section class=\"card narrow fade-up\">"));
    // The message must be escaped exactly once; a second pass would turn the ampersand of each
    // entity into an entity of its own and the match would fail.
    EXPECT_TRUE(contains(page, "<p><bdi class=\"node-text\">bad &lt;thing&gt; &amp; more</bdi></p>"));
    EXPECT_TRUE(contains(page, "public-page\">"));
    EXPECT_TRUE(contains(page, "width=860"));

    // An empty message still gives the paragraph with an empty bdi element, so the page keeps its
    // shape whatever it is told.
    const std::string persian = render_error_page({}, UiLanguage::Persian, "");
    EXPECT_TRUE(contains(persian, "<title>خطا</title>"));
    EXPECT_TRUE(contains(persian, "<p>در این مرحله پاسخ مورد انتظار تولید نشد.</p>"));
    EXPECT_TRUE(contains(persian, "<p><bdi class=\"node-text\"></bdi></p>"));
    EXPECT_TRUE(contains(persian, "dir=\"rtl\""));
}

// What the node says on an error page reads in the page's language; what it passes on stays as it
// came, isolated.
TEST(ErrorPage, ThePersianPageSaysItInPersian) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"public status sharing is disabled", "اشتراک عمومی وضعیت خاموش است"},
        {"authentication required", "نخست وارد پنل شوید"},
        {"request refused: it was not sent from this panel's own pages",
         "درخواست پذیرفته نشد: از صفحه\u200cهای خود این پنل فرستاده نشده بود"},
        {"settings load failed: Error: in prepare, no such table: settings",
         "تنظیمات بارگذاری نشد: \u2068Error: in prepare, no such table: settings\u2069"},
        {"failed to read stored results: snapshot 7 came without its results",
         "نتیجه\u200cهای ذخیره\u200cشده خوانده نشد: نمونه\u200cی \u20687\u2069 بی نتیجه\u200cهایش آمد"},
    };
    for (const auto& [message, persian] : cases) {
        EXPECT_TRUE(contains(render_error_page({}, UiLanguage::Persian, message),
                             "<p><bdi class=\"node-text\">" + persian + "</bdi></p>"))
            << message;
        // The English page shows the message untranslated. One case holds an apostrophe, so the
        // expectation goes through escape_html instead of spelling out how that character is
        // encoded.
        EXPECT_TRUE(contains(render_error_page({}, UiLanguage::English, message), escape_html(message))) << message;
    }
}

TEST(RestartNoticePage, WithoutWarningRedirectsAfter2200ms) {
    // The ampersand in this address makes the two places it is written differ: an entity inside
    // the link's attribute, a bare character inside the script, where HTML does not decode
    // entities.
    const std::string url = "http://127.0.0.1:7070/admin?lang=en&flash=access_saved";
    const std::string page = render_restart_notice_page({}, UiLanguage::English, url, std::nullopt);
    EXPECT_TRUE(contains(page, "<title>Applying Settings</title>"));
    EXPECT_TRUE(contains(page, "<h2>Applying Panel Settings</h2>"));
    EXPECT_TRUE(contains(page, "<div class=\"alert alert--success\">Access settings saved.<br><p>The service is "
                               "restarting on the new port."));
    EXPECT_TRUE(contains(page, "<a class=\"ghost\" href=\"http://127.0.0.1:7070/admin?lang=en&amp;flash=access_saved\">"
                               "Open Panel</a>"));
    EXPECT_EQ(count_of(page, "<script>"), 1u);
    EXPECT_TRUE(contains(page, "</section><script>setTimeout(function() { window.location.href = \"" + url +
                                   "\"; }, 2200);</script>"));
    EXPECT_TRUE(contains(page, "public-page\">"));
}

TEST(RestartNoticePage, WithWarningHasNoScript) {
    const std::string page = render_restart_notice_page({}, UiLanguage::Persian, "/admin",
                                                        std::string("restart failed: <systemctl>"));
    // The tag is searched without its closing bracket, so a script element with attributes would
    // be caught too.
    EXPECT_FALSE(contains(page, "<script"));
    EXPECT_TRUE(contains(page, "<div class=\"alert alert--warn\"><bdi class=\"node-text\">restart failed: "
                               "&lt;systemctl&gt;</bdi><br><p>"));
    // The scheduler's own warning reads in Persian, the program's words isolated.
    EXPECT_TRUE(contains(render_restart_notice_page({}, UiLanguage::Persian, "/admin",
                                                    "failed to schedule panel restart: No such file or directory"),
                         "<bdi class=\"node-text\">راه\u200cاندازی دوباره\u200cی پنل زمان\u200cبندی نشد: \u2068No such "
                         "file or directory\u2069</bdi>"));
    EXPECT_TRUE(contains(page, "castellavor-node.service را دستی ری\u200cاستارت کنید"));
    EXPECT_TRUE(contains(page, "<title>اعمال تنظیمات</title>"));
    EXPECT_TRUE(contains(page, ">باز کردن پنل</a>"));
}

TEST(RestartNoticePage, UrlCannotBreakOutOfLinkOrScript) {
    const std::string url = "/admin?x=\"</script><script>alert(1)</script>";
    const std::string page = render_restart_notice_page({}, UiLanguage::English, url, std::nullopt);
    // The address carries script tags of its own; one opening and one closing tag in the whole
    // page means that only the page's own script is left as markup.
    EXPECT_EQ(count_of(page, "<script>"), 1u);
    EXPECT_EQ(count_of(page, "</script>"), 1u);
    EXPECT_TRUE(contains(page, "href=\"/admin?x=&quot;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_TRUE(contains(page, "window.location.href = \"/admin?x=\\\"\\u003c/script>\\u003cscript>alert(1)"
                               "\\u003c/script>\";"));
}

}  // namespace
}  // namespace castellavor
