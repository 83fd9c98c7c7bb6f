/*
 * Covers the HTML fragments for section headers, metric cards and branding images.
 * custom_asset_url decides where an image is loaded from, and the preview and the logo frame show
 * the same outcome in their src: blank means no image, a recognised URL is used as it is, and
 * other values lead to the managed route for their kind. The header and card tests look at which
 * parts are left out when empty and which texts are escaped. Mostly pieces of the output are
 * checked, so the markup around them can change without breaking a test.
 */
#include "views/fragments.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace castellavor {
namespace {

using testing::contains;

TEST(CustomAssetUrl, ChoosesBetweenTheValueAndTheManagedRoute) {
    struct Case {
        std::string value;
        std::string kind;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", "logo", std::nullopt},
        {" \t\n", "logo", std::nullopt},
        {"logo.png", "logo", "/assets/custom?kind=logo"},
        {"favicon.ico", "favicon", "/assets/custom?kind=favicon"},
        {"   https://cdn.example/a.png ", "logo", "https://cdn.example/a.png"},
        {"http://cdn.example/a.png", "logo", "http://cdn.example/a.png"},
        {"data:image/png;base64,AA", "favicon", "data:image/png;base64,AA"},
        {"HTTPS://CDN.EXAMPLE/A.PNG", "logo", "/assets/custom?kind=logo"},
        {"javascript:alert(1)", "logo", "/assets/custom?kind=logo"},
    };
    for (const Case& c : cases) EXPECT_EQ(custom_asset_url(c.value, c.kind), c.expected) << c.value;
}

TEST(SectionHeader, SubtitleOnlyWhenNotBlankAndSideAlwaysPresent) {
    // A subtitle of blanks counts as empty and gets no paragraph, while the side container stays
    // even with nothing in it, so the header keeps the same structure.
    const std::string blank = render_section_header("Title <1>", "   ", "");
    EXPECT_TRUE(contains(blank, "<h2>Title &lt;1&gt;</h2>"));
    EXPECT_FALSE(contains(blank, "<p>"));
    EXPECT_TRUE(contains(blank, "<div class=\"section-header__side\"></div>"));

    // The subtitle is tested for blankness but printed untrimmed, outer spaces included. The side
    // argument goes in as ready markup and is not escaped, so callers must escape what they build
    // into it.
    const std::string full = render_section_header("T", " sub & more ", "<button>x</button>");
    EXPECT_TRUE(contains(full, "<p> sub &amp; more </p>"));
    EXPECT_TRUE(contains(full, "<div class=\"section-header__side\"><button>x</button></div>"));
    EXPECT_TRUE(full.starts_with("<div class=\"section-header\">"));
}

TEST(MetricCard, BarIsClampedAndLeftOutAtZero) {
    struct Case {
        double percent;
        std::string bar;  // empty: no bar
    };
    // The bar is decided on the raw figure, before rounding: 0.04 is above zero, so a bar is drawn
    // although its width prints as 0.0. Zero, a negative figure and NaN draw none, and 250 is held
    // to 100. Widths have one decimal, so 42.45 becomes 42.5.
    const Case cases[] = {
        {42.45, "width:42.5%"},
        {100.0, "width:100.0%"},
        {250.0, "width:100.0%"},
        {0.04, "width:0.0%"},
        {0.0, ""},
        {-5.0, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const Case& c : cases) {
        const std::string card = render_metric_card("CPU", "42%", "Load", c.percent);
        if (c.bar.empty()) {
            EXPECT_FALSE(contains(card, "metric-bar")) << c.percent;
        } else {
            EXPECT_TRUE(contains(card, "<div class=\"metric-bar\"><span style=\"" + c.bar + "\"></span></div>"))
                << c.percent;
        }
    }
    // The card escapes its three texts itself, so callers pass plain text; text escaped beforehand
    // would show its entities to the reader.
    const std::string card = render_metric_card("<e>", "<v>", "<m>", 1);
    EXPECT_TRUE(contains(card, "<article class=\"metric-card\">"));
    EXPECT_TRUE(contains(card, "<div class=\"metric-card__eyebrow\">&lt;e&gt;</div>"));
    EXPECT_TRUE(contains(card, "<div class=\"metric-card__value\">&lt;v&gt;</div>"));
    EXPECT_TRUE(contains(card, "<div class=\"metric-card__meta\">&lt;m&gt;</div>"));
}

TEST(BrandingAssetPreview, EmptyRemoteAndManagedValues) {
    // A value of blanks is treated as no image: the note appears and no img tag is written, since
    // there is no address for it to load.
    const std::string empty = render_branding_asset_preview("  ", "logo", UiLanguage::English);
    EXPECT_TRUE(contains(empty, "branding-asset-preview branding-asset-preview--empty"));
    EXPECT_TRUE(contains(empty, "<strong>Asset Preview</strong>"));
    EXPECT_TRUE(contains(empty, "No image has been saved for this field yet."));
    EXPECT_FALSE(contains(empty, "<img"));

    // A data URL is used as the src directly, like a remote address, yet its source is given as a
    // local file because nothing is fetched from another host.
    const std::string data = render_branding_asset_preview("data:image/png;base64,AA", "favicon", UiLanguage::English);
    EXPECT_TRUE(contains(data, "branding-asset-preview__frame branding-asset-preview__frame--favicon"));
    EXPECT_TRUE(contains(data, "<img src=\"data:image/png;base64,AA\" alt=\"Asset preview\">"));
    EXPECT_TRUE(contains(data, "Source: managed local file"));
    EXPECT_TRUE(contains(data, "<code><bdi>data:image/png;base64,AA</bdi></code>"));

    // The blanks around the address are gone from the src and from the address shown as text,
    // while & and the quotes are escaped in both. The bdi element keeps the address from being
    // reordered inside right-to-left text.
    const std::string remote = render_branding_asset_preview(" https://x.example/a.png?a=1&b=\"2\" ", "logo",
                                                             UiLanguage::English);
    EXPECT_TRUE(contains(remote, "branding-asset-preview__frame branding-asset-preview__frame--logo"));
    EXPECT_TRUE(contains(remote, "Source: remote URL"));
    EXPECT_TRUE(contains(remote, "src=\"https://x.example/a.png?a=1&amp;b=&quot;2&quot;\""));
    EXPECT_TRUE(contains(remote, "<code><bdi>https://x.example/a.png?a=1&amp;b=&quot;2&quot;</bdi></code>"));

    // For an uploaded file the src is the managed route, not the stored file name.
    const std::string uploaded = render_branding_asset_preview("logo.png", "logo", UiLanguage::Persian);
    EXPECT_TRUE(contains(uploaded, "src=\"/assets/custom?kind=logo\""));
    EXPECT_TRUE(contains(uploaded, "منبع: فایل محلی مدیریت\u200cشده"));
    EXPECT_TRUE(contains(uploaded, "<strong>پیش\u200cنمایش دارایی</strong>"));
    EXPECT_TRUE(contains(render_branding_asset_preview("", "logo", UiLanguage::Persian),
                         "هنوز تصویری برای این بخش ثبت نشده است."));
}

TEST(BrandLogoFrame, EmptyWithoutLogoAndEscapedOtherwise) {
    // A blank logo yields an empty string, not an empty frame, so a caller can insert the result
    // without a check. The title serves as the alt text and is escaped for an attribute, quotes
    // included.
    EXPECT_EQ(render_brand_logo_frame(" ", "Title"), "");
    EXPECT_EQ(render_brand_logo_frame("logo.png", "A <b> & \"c\""),
              "<span class=\"brand-logo-frame\" data-auto-aspect-frame><img src=\"/assets/custom?kind=logo\" "
              "alt=\"A &lt;b&gt; &amp; &quot;c&quot;\" loading=\"lazy\" data-auto-aspect></span>");
}

}  // namespace
}  // namespace castellavor
