/*
 * Checks the colour helpers on their own and then the style sheet built with them. Parsing, mixing
 * and writing colours are tested with plain numbers; after that render_style_sheet gets branding
 * colours, and its text is searched directly or through property_in_rule. A branding colour takes
 * one of two ways: if it parses, it is written out in normalised form, otherwise a fixed fallback
 * takes its place. The expected palettes can be recomputed by hand with the mixing formula.
 */
#include "views/theme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

// The value of one custom property inside the rule that starts with `selector {`.
std::string property_in_rule(const std::string& sheet, const std::string& selector, const std::string& property) {
    // Looks for the first place where the selector is followed by a space and a brace, so the rule
    // wanted must be the first one written with that ending.
    const auto rule = sheet.find(selector + " {");
    // A missing rule or property comes back as a readable text, so the failing comparison itself
    // says what was not found.
    if (rule == std::string::npos) return "<no rule " + selector + ">";
    const auto end = sheet.find('}', rule);
    // The two spaces in front and the colon behind make the name match whole: a search for
    // --border does not stop at --border-strong.
    const auto at = sheet.find("  " + property + ": ", rule);
    // A hit beyond the closing brace belongs to a later rule and counts as missing.
    if (at == std::string::npos || at > end) return "<no property " + property + ">";
    // Skips the two spaces of indentation, the name, and the colon with its space, hence the 4.
    // For --border, which has 8 characters, the value starts 12 past the hit.
    const auto value_start = at + property.size() + 4;
    return sheet.substr(value_start, sheet.find(';', value_start) - value_start);
}

// All three colours are strings, so the compiler cannot catch a swapped order: primary, secondary,
// background. The other branding fields keep their defaults.
PageBranding branding_with_colours(std::string primary, std::string secondary, std::string background) {
    PageBranding branding;
    branding.primary_color = std::move(primary);
    branding.secondary_color = std::move(secondary);
    branding.background_color = std::move(background);
    return branding;
}

TEST(ParseHexColor, AcceptsTheWrittenForms) {
    const RgbColor green{34, 197, 94};
    // Capitals, a missing or doubled hash and surrounding whitespace are all accepted. The last
    // text has a no-break space in front and an ideographic space behind, so trimming covers
    // Unicode spaces as well as ASCII ones.
    for (const char* text : {"#22C55E", "22c55e", "##22c55e", "  #22c55e\t", "\u00a0#22c55e\u3000"}) {
        const auto parsed = parse_hex_color(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, green) << text;
    }
    // Each pair of characters is read as a number that may begin with a plus, so "+f" is 15.
    EXPECT_EQ(parse_hex_color("#+f+f+f"), (RgbColor{15, 15, 15}));
    EXPECT_EQ(parse_hex_color("#000000"), (RgbColor{0, 0, 0}));
    EXPECT_EQ(parse_hex_color("FFffFF"), (RgbColor{255, 255, 255}));
}

TEST(ParseHexColor, RefusesMalformedTexts) {
    // Covers wrong lengths, empty texts, a space in the middle, a letter beyond f and trailing
    // characters. A minus is refused where a plus is not, and the plus must come first in its
    // pair, so "f+" fails.
    for (const char* text : {"#22c55", "#22c55e0", "", "#", "#22c5 5e", "#g2c55e", "#22c55\xC3\xA9", "#-f-f-f",
                             "#f+f+f+", "red", "#22c55e;}"}) {
        EXPECT_FALSE(parse_hex_color(text).has_value()) << text;
    }
    // Six bytes with a two-byte character among them.
    EXPECT_FALSE(parse_hex_color("22\xC3\xA9" "55").has_value());
}

TEST(MixRgb, RoundsHalvesAwayFromZeroAndClamps) {
    // Each channel moves from the first colour towards the second by the given share and is then
    // rounded. Here 6 * 0.92 = 5.52 gives 6, 17 * 0.92 = 15.64 gives 16, and 10 * 0.92 = 9.2 gives
    // 9.
    EXPECT_EQ(mix_rgb({6, 17, 10}, {0, 0, 0}, 0.08), (RgbColor{6, 16, 9}));
    EXPECT_EQ(mix_rgb({0, 0, 0}, {255, 255, 255}, 0.5), (RgbColor{128, 128, 128}));  // 127.5 rounds up
    EXPECT_EQ(mix_rgb({10, 20, 30}, {110, 120, 130}, 0.0), (RgbColor{10, 20, 30}));
    EXPECT_EQ(mix_rgb({10, 20, 30}, {110, 120, 130}, 1.0), (RgbColor{110, 120, 130}));
    EXPECT_EQ(mix_rgb({200, 200, 200}, {255, 255, 255}, 2.0), (RgbColor{255, 255, 255}));
    EXPECT_EQ(mix_rgb({100, 100, 100}, {0, 0, 0}, 2.0), (RgbColor{0, 0, 0}));
}

TEST(HexColorToRgba, WritesThreeDecimalsAndFallsBackToThePrimaryGreen) {
    EXPECT_EQ(hex_color_to_rgba("#112233", 0.15), "rgba(17, 34, 51, 0.150)");
    // The opacity is held between 0 and 1, so 1.7 and -0.2 end at the two limits.
    EXPECT_EQ(hex_color_to_rgba("#112233", 1.7), "rgba(17, 34, 51, 1.000)");
    EXPECT_EQ(hex_color_to_rgba("#112233", -0.2), "rgba(17, 34, 51, 0.000)");
    // Text that cannot be parsed gives the fallback colour but keeps the opacity asked for.
    EXPECT_EQ(hex_color_to_rgba("not a colour", 0.1), "rgba(34, 197, 94, 0.100)");
    EXPECT_EQ(hex_color_to_rgba("#16a34a", 0.1), "rgba(22, 163, 74, 0.100)");
    // Channels below 16 need a leading zero; without it 6 and 9 would shorten the colour to fewer
    // than six digits.
    EXPECT_EQ(color_hex({6, 16, 9}), "#061009");
    EXPECT_EQ(color_rgba({26, 36, 30}, 0.94), "rgba(26, 36, 30, 0.940)");
}

TEST(StyleSheet, FallbackPaletteHasTheExactColours) {
    // Empty colours and the fallback colours written out must lead to the same palette, so both
    // brandings run through one set of expectations.
    for (const PageBranding& branding :
         {branding_with_colours("", "", ""), branding_with_colours("#22c55e", "#16a34a", "#06110a")}) {
        const std::string sheet = render_style_sheet(branding, PageKind::Public);
        const std::string dark = "body.public-page.dark";
        const std::string light = "body.public-page.light";
        // This is the background #06110a moved 8 percent towards black, the same sum as in the
        // MixRgb test: (6, 16, 9).
        EXPECT_EQ(property_in_rule(sheet, dark, "--bg-app"), "#061009");
        // Agrees with the background moved 8 percent towards white: 6 + 249 * 0.08 = 25.92 gives
        // 26, 17 + 238 * 0.08 = 36.04 gives 36, and 10 + 245 * 0.08 = 29.6 gives 30.
        EXPECT_EQ(property_in_rule(sheet, dark, "--bg-elevated"), "rgba(26, 36, 30, 0.940)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--bg-panel"), "rgba(26, 36, 30, 0.960)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--bg-panel-soft"), "rgba(36, 46, 39, 0.980)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--bg-input"), "rgba(31, 41, 35, 0.980)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--border"), "rgba(34, 197, 94, 0.180)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--border-strong"), "rgba(34, 197, 94, 0.280)");
        EXPECT_EQ(property_in_rule(sheet, dark, "--text-main"), "#edfaf2");
        EXPECT_EQ(property_in_rule(sheet, dark, "--text-soft"), "#a2e7bb");
        EXPECT_EQ(property_in_rule(sheet, dark, "--shadow"), "0 24px 56px rgba(0, 0, 0, 0.300)");
        EXPECT_EQ(property_in_rule(sheet, light, "--bg-app"), "#f0fbf4");
        EXPECT_EQ(property_in_rule(sheet, light, "--bg-elevated"), "rgba(255, 255, 255, 0.960)");
        EXPECT_EQ(property_in_rule(sheet, light, "--bg-panel"), "rgba(251, 254, 252, 0.980)");
        EXPECT_EQ(property_in_rule(sheet, light, "--border"), "rgba(34, 197, 94, 0.160)");
        EXPECT_EQ(property_in_rule(sheet, light, "--border-strong"), "rgba(34, 197, 94, 0.240)");
        EXPECT_EQ(property_in_rule(sheet, light, "--text-main"), "#050e08");
        EXPECT_EQ(property_in_rule(sheet, light, "--text-soft"), "#5a605c");
        EXPECT_EQ(property_in_rule(sheet, light, "--shadow"), "0 18px 42px rgba(0, 0, 0, 0.080)");
        EXPECT_EQ(property_in_rule(sheet, ":root", "--primary"), "#22c55e");
        EXPECT_EQ(property_in_rule(sheet, ":root", "--secondary"), "#16a34a");
        // The root rule holds the branding colours unmixed, so --bg-app differs here from the
        // darkened value in the dark rule.
        EXPECT_EQ(property_in_rule(sheet, ":root", "--bg-app"), "#06110a");
    }
}

TEST(StyleSheet, BackgroundExtremesDriveTheDarkPalette) {
    // Black cannot get any darker, so the page stays #000000, while the raised surface gets 255 *
    // 0.08 = 20.4, rounded to 20.
    const std::string black = render_style_sheet(branding_with_colours("", "", "#000000"), PageKind::Public);
    EXPECT_EQ(property_in_rule(black, "body.public-page.dark", "--bg-app"), "#000000");
    EXPECT_EQ(property_in_rule(black, "body.public-page.dark", "--bg-elevated"), "rgba(20, 20, 20, 0.940)");
    // The mirror case: white darkened by 8 percent is 255 * 0.92 = 234.6, rounded to 235 or hex
    // eb, and the surface mixed towards white stays at 255.
    const std::string white = render_style_sheet(branding_with_colours("", "", "#ffffff"), PageKind::Public);
    EXPECT_EQ(property_in_rule(white, "body.public-page.dark", "--bg-app"), "#ebebeb");
    EXPECT_EQ(property_in_rule(white, "body.public-page.dark", "--bg-elevated"), "rgba(255, 255, 255, 0.940)");
}

TEST(StyleSheet, MalformedColoursReachTheSheetOnlyAsTheirFallbacks) {
    // Copied into a declaration unchanged, this text would close the rule and begin another. The
    // other two colours carry a closing style tag and a url value, and no part of the three may
    // reach the sheet.
    const std::string hostile = "red;} body { display: none } .x{";
    const std::string sheet =
        render_style_sheet(branding_with_colours(hostile, "</style><script>x()</script>", "url(javascript:1)"),
                           PageKind::Public);
    EXPECT_EQ(sheet.find("body { display: none }"), std::string::npos);
    EXPECT_EQ(sheet.find("</style>"), std::string::npos);
    EXPECT_EQ(sheet.find("javascript"), std::string::npos);
    EXPECT_EQ(property_in_rule(sheet, ":root", "--primary"), "#22c55e");
    EXPECT_EQ(property_in_rule(sheet, ":root", "--secondary"), "#16a34a");
    EXPECT_EQ(property_in_rule(sheet, ":root", "--bg-app"), "#06110a");
    EXPECT_EQ(property_in_rule(sheet, "body.public-page.dark", "--border"), "rgba(34, 197, 94, 0.180)");
    // The body's glows fall back to the primary green for both colours; the public glows use
    // each colour's own fall-back.
    EXPECT_NE(sheet.find("radial-gradient(circle at top left, rgba(34, 197, 94, 0.150), transparent 26%)"),
              std::string::npos);
    EXPECT_NE(sheet.find("radial-gradient(circle at top right, rgba(34, 197, 94, 0.100), transparent 24%)"),
              std::string::npos);
    EXPECT_NE(sheet.find("radial-gradient(circle at top right, rgba(22, 163, 74, 0.140), transparent 26%)"),
              std::string::npos);
    EXPECT_NE(sheet.find("radial-gradient(circle at top right, rgba(22, 163, 74, 0.080), transparent 26%)"),
              std::string::npos);
}

TEST(StyleSheet, ParsedColoursAreWrittenNormalised) {
    // Accepted spellings are not copied but rewritten as a hash and six lower-case digits: the
    // doubled hash and the spaces disappear, "+1+2+3" becomes 010203, and the bare 102030 gains
    // its hash.
    const std::string sheet = render_style_sheet(branding_with_colours(" ##AABBCC ", "#+1+2+3", "102030"),
                                                 PageKind::Admin);
    EXPECT_EQ(property_in_rule(sheet, ":root", "--primary"), "#aabbcc");
    EXPECT_EQ(property_in_rule(sheet, ":root", "--secondary"), "#010203");
    EXPECT_EQ(property_in_rule(sheet, ":root", "--bg-app"), "#102030");
    // The glow is computed from the parsed colour as well: aa, bb and cc are 170, 187 and 204.
    EXPECT_NE(sheet.find("rgba(170, 187, 204, 0.150), transparent 26%"), std::string::npos);
}

TEST(StyleSheet, FrameWidthFollowsThePageKind) {
    const std::string admin = render_style_sheet({}, PageKind::Admin);
    const std::string public_sheet = render_style_sheet({}, PageKind::Public);
    EXPECT_NE(admin.find("main.frame { width: min(1540px, calc(100vw - 32px))"), std::string::npos);
    EXPECT_NE(public_sheet.find("main.frame { width: min(1220px, calc(100vw - 32px))"), std::string::npos);
    // The narrower frame for public pages, the two width breakpoints and the animations do not
    // depend on the page kind, so both sheets are searched for them.
    for (const std::string* sheet : {&admin, &public_sheet}) {
        EXPECT_NE(sheet->find("body.public-page main.frame { width: min(1040px, calc(100vw - 32px))"),
                  std::string::npos);
        EXPECT_NE(sheet->find("@media (max-width: 980px)"), std::string::npos);
        EXPECT_NE(sheet->find("@media (max-width: 760px)"), std::string::npos);
        for (const char* animation : {"@keyframes fadeUp", "@keyframes builderPanelFade", "@keyframes pulseDot",
                                      "@keyframes pulsePanel"}) {
            EXPECT_NE(sheet->find(animation), std::string::npos) << animation;
        }
    }
}

TEST(StyleSheet, EveryToneHasItsColours) {
    const std::string sheet = render_style_sheet({}, PageKind::Public);
    // The brace after each name makes the search exact. A tone needs its rule in the pill, the
    // timeline cell and the tooltip; the tooltip takes the tone as a second class where the other
    // two use a suffix.
    for (const char* tone : {"up", "degraded", "down", "neutral", "availability-green", "availability-lime",
                             "availability-yellow", "availability-orange", "availability-red", "availability-brown",
                             "availability-black"}) {
        EXPECT_NE(sheet.find(std::string(".overall-pill--") + tone + " {"), std::string::npos) << tone;
        EXPECT_NE(sheet.find(std::string(".timeline-cell--") + tone + " {"), std::string::npos) << tone;
        EXPECT_NE(sheet.find(std::string(".timeline-tooltip.") + tone + " {"), std::string::npos) << tone;
    }
    // The status chips have their own, shorter set of tones, with pending in place of neutral.
    for (const char* tone : {"up", "degraded", "down", "pending"}) {
        EXPECT_NE(sheet.find(std::string(".status-chip.") + tone + " {"), std::string::npos) << tone;
    }
    EXPECT_NE(sheet.find(".timeline-cell--availability-lime { background: linear-gradient(180deg, rgba(204, 255, 0"),
              std::string::npos);
    EXPECT_NE(sheet.find(".status-chip.pending { color: #cbd5e1"), std::string::npos);
    EXPECT_NE(sheet.find(".overall-pill--neutral { color: #9ca3af"), std::string::npos);
    // The light theme's own, deeper text tones (their contrast is measured in the browser test).
    EXPECT_NE(sheet.find("body.light .status-chip.up, body.light .overall-pill--up { color: #166534; }"),
              std::string::npos);
    EXPECT_NE(sheet.find("body.light .status-chip.pending { color: #334155; }"), std::string::npos);
    EXPECT_NE(sheet.find("body.light .overall-pill--availability-lime { color: #3f6212; }"), std::string::npos);
    EXPECT_NE(sheet.find("body.light .overall-pill--neutral { color: #4b5563; }"), std::string::npos);
    // The black tone has no text colour of its own in the light theme, and this line fails if one
    // is added.
    EXPECT_EQ(sheet.find("body.light .overall-pill--availability-black"), std::string::npos);
}

}  // namespace
}  // namespace castellavor
