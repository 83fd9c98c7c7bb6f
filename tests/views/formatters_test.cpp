/*
 * Pins the small text and markup helpers of the views, from links with a language code and version
 * distance to sizes, times, labels and the socket form. The tests do not depend on one another;
 * several run a table of inputs and stream the failing input into the message. Helpers that
 * produce markup are compared as exact strings or by fragments, with quotes and angle brackets in
 * some inputs to show where escaping happens.
 */
#include "views/formatters.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace castellavor {
namespace {

using testing::contains;

// Surrounding blanks are trimmed, and an empty or blank URL becomes the root path. A question mark
// already in the URL makes & the separator. An existing lang parameter is not replaced; the new
// one is appended after it, as the last case shows.
TEST(UrlWithLang, AppendsTheLanguageCode) {
    EXPECT_EQ(url_with_lang("", UiLanguage::Persian), "/?lang=fa");
    EXPECT_EQ(url_with_lang("   ", UiLanguage::English), "/?lang=en");
    EXPECT_EQ(url_with_lang("/admin/backups", UiLanguage::English), "/admin/backups?lang=en");
    EXPECT_EQ(url_with_lang(" /admin?flash=x ", UiLanguage::English), "/admin?flash=x&lang=en");
    EXPECT_EQ(url_with_lang("/a?lang=fa", UiLanguage::English), "/a?lang=fa&lang=en");
}

TEST(VersionGap, WeighsPartsAndNeverGoesNegative) {
    struct Case {
        const char* current;
        const char* latest;
        std::int32_t gap;
    };
    // The first three parts weigh 10000, 100 and 1: 1.2.2 is 10202 and 1.3.0 is 10300, a gap of
    // 98, while 2.0.0 is 9798 away. A part that is empty, not a number or too large counts as 0,
    // so v1.2.2 comes to 202 and lies 10000 behind 1.2.2. A leading + or - before digits is read
    // as a sign. A fourth part weighs 1, which gives 5 between .4 and .9. A current version ahead
    // of the latest gives 0.
    const Case cases[] = {
        {"1.2.2", "1.2.2", 0}, {"1.3.0", "1.2.2", 0}, {"1.2.2", "1.2.10", 8}, {"1..5", "1.0.6", 1},
        {"x", "0.0.1", 1},     {"1.2.2", "1.3.0", 98}, {"1.2.2", "2.0.0", 9798}, {"1.2", "1.2.0", 0},
        {"v1.2.2", "1.2.2", 10000}, {"+1.2.2", "1.2.3", 1}, {"-1.0.0", "0.0.0", 10000}, {"1.-.0", "1.1.0", 100},
        {"1.2.3.4", "1.2.3.9", 5}, {"99999999999.0.0", "0.0.1", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(version_gap(c.current, c.latest), c.gap) << c.current << " " << c.latest;
}

TEST(ByteSizes, StepsOf1024WithOneDecimal) {
    // plain is what format_byte_size prints, with whole bytes below 1024; decimal is what
    // format_byte_size_decimal prints, which adds .0 there too. From 1 KB up the two agree in
    // these cases.
    struct Case {
        std::uint64_t bytes;
        const char* plain;
        const char* decimal;
    };
    // TB is the last unit, so 2048 TB is not stepped up further. The largest 64-bit value, 2^64 -
    // 1, divided by 2^40 rounds to 16777216.0. The 7.7 GB row adds seven tenths of a GB in integer
    // arithmetic, so the input needs no floating point.
    const Case cases[] = {
        {0, "0 B", "0.0 B"},
        {512, "512 B", "512.0 B"},
        {1023, "1023 B", "1023.0 B"},
        {1024, "1.0 KB", "1.0 KB"},
        {1536 * 1024, "1.5 MB", "1.5 MB"},
        {1048576, "1.0 MB", "1.0 MB"},
        {1073741824ull * 7 + 1073741824ull * 7 / 10, "7.7 GB", "7.7 GB"},
        {2048ull * 1099511627776ull, "2048.0 TB", "2048.0 TB"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB", "16777216.0 TB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_byte_size(c.bytes), c.plain) << c.bytes;
        EXPECT_EQ(format_byte_size_decimal(c.bytes), c.decimal) << c.bytes;
    }
}

TEST(MapPosition, LooksUpTwoLetterCodesInAnyCase) {
    for (const char* code : {"ir", "Ir", "IR"}) {
        EXPECT_EQ(map_position_for_country(code), (MapPosition{746, 263})) << code;
    }
    EXPECT_EQ(map_position_for_country("jp"), (MapPosition{1000, 252}));
    EXPECT_EQ(map_position_for_country("US"), (MapPosition{208, 239}));
    EXPECT_EQ(map_position_for_country("VN"), (MapPosition{888, 343}));
    // The code is neither trimmed nor cut to length, so a leading space, a third letter or a
    // single letter finds nothing, the same as the unlisted XX.
    for (const char* code : {" IR", "IRN", "", "XX", "I"}) EXPECT_FALSE(map_position_for_country(code)) << code;
}

TEST(CheckKindLabel, MatchesLowerCasedKinds) {
    struct Case {
        const char* kind;
        const char* label;
    };
    // Case is folded but blanks are not trimmed, so tcp with a space before it falls back to the
    // general Monitor label, like an unknown or empty kind. v2ray_simulation is a second name for
    // v2ray.
    const Case cases[] = {
        {"icmp", "ICMP"}, {"tcp", "TCP"},       {"udp", "UDP"},     {"ssh", "SSH"},       {"sftp", "SFTP"},
        {"http", "HTTP"}, {"HTTPS", "HTTPS"},   {"dns", "DNS"},     {"rdp", "RDP"},       {"ftp", "FTP"},
        {"Tunnel", "Tunnel"}, {"v2ray", "V2Ray"}, {"V2RAY_SIMULATION", "V2Ray"}, {" tcp", "Monitor"},
        {"", "Monitor"}, {"gopher", "Monitor"},
    };
    for (const Case& c : cases) EXPECT_EQ(check_kind_label(c.kind, UiLanguage::English), c.label) << c.kind;
    // A protocol abbreviation such as HTTPS reads the same in both languages; tunnel and the
    // fallback label are translated.
    EXPECT_EQ(check_kind_label("tunnel", UiLanguage::Persian), "تونل");
    EXPECT_EQ(check_kind_label("https", UiLanguage::Persian), "HTTPS");
    EXPECT_EQ(check_kind_label("gopher", UiLanguage::Persian), "مانیتور");
}

TEST(StatusChip, EscapesToneAndLabel) {
    EXPECT_EQ(render_status_chip("up", "Up"), "<span class=\"status-chip up\">Up</span>");
    // The tone goes into a class attribute, where a raw quote would end the value and turn the
    // rest into attributes. The label is escaped as element text.
    EXPECT_EQ(render_status_chip("x\" onclick=\"", "<b>"),
              "<span class=\"status-chip x&quot; onclick=&quot;\">&lt;b&gt;</span>");
}

// A table's moment reads as a date and a time, the same in both languages, never as Unix seconds.
TEST(UtcTime, AMomentIsADateAndATime) {
    // The 6 seconds of 15:29:06 are cut from the visible text and kept in the datetime attribute.
    // The ltr direction holds date and time in order on a right-to-left page. Zero counts as no
    // moment and gives a dash, not a date in 1970.
    EXPECT_EQ(utc_minute_text(1797521346), "2026-12-17 15:29 UTC");
    EXPECT_EQ(render_utc_time(1797521346),
              "<time datetime=\"2026-12-17T15:29:06Z\" dir=\"ltr\"><span>2026-12-17</span> <span>15:29 UTC</span></time>");
    EXPECT_EQ(render_utc_time(0), "-");
}

TEST(LogoShape, NormalisesAndSelectsExactlyOneOption) {
    struct Case {
        const char* shape;
        const char* normal;
    };
    // Shapes are trimmed and lower-cased before matching, and rect, rectangle and rectangular are
    // one shape. A value that is not recognised, square among them, falls back to rounded, so the
    // select still has a choice marked.
    const Case cases[] = {
        {" Rectangular ", "rect"}, {"rect", "rect"}, {"RECTANGLE", "rect"}, {"CIRCLE", "circle"},
        {"square", "rounded"},     {"", "rounded"},  {"   ", "rounded"},   {"rounded", "rounded"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_logo_shape(c.shape), c.normal) << c.shape;
        const std::string options = render_logo_shape_options(c.shape, UiLanguage::English);
        EXPECT_TRUE(contains(options, std::string("<option value=\"") + c.normal + "\" selected>")) << c.shape;
        // Counts the word itself, which unselected options do not contain: two hits would mean two
        // options marked, and none would leave the choice to the browser.
        std::size_t selected = 0;
        for (auto at = options.find("selected"); at != std::string::npos; at = options.find("selected", at + 1)) {
            ++selected;
        }
        EXPECT_EQ(selected, 1u) << c.shape;
    }
    // An unselected option keeps the blank before its closing bracket, so the exact strings here
    // carry it too.
    EXPECT_EQ(render_logo_shape_options("circle", UiLanguage::English),
              "<option value=\"rounded\" >Rounded</option><option value=\"circle\" selected>Circle</option>"
              "<option value=\"rect\" >Rectangle</option>");
    EXPECT_EQ(render_logo_shape_options("", UiLanguage::Persian),
              "<option value=\"rounded\" selected>گرد</option><option value=\"circle\" >دایره\u200cای</option>"
              "<option value=\"rect\" >مستطیلی</option>");
}

// A row type local to this test with the three members the form posts. Passing it works because
// the form function is generic in its row type and reads the members by name, so renaming one here
// breaks the build.
struct SocketRow {
    std::string pid;
    std::string service_unit;
    bool is_protected = false;
};

TEST(SocketControlForm, CarriesTheRowAndTheReturnPath) {
    // The quote in the unit name must arrive as &quot;, or it would cut the hidden value short and
    // the form would post a different unit.
    const std::string form = render_socket_control_form("stop", "Stop", "ghost ghost--danger",
                                                        SocketRow{"42", "web\".service", true}, "/admin/sockets?lang=en");
    EXPECT_EQ(form,
              "<form method=\"post\" action=\"/admin/socket-control\" class=\"socket-action-form\">"
              "<input type=\"hidden\" name=\"return_to\" value=\"/admin/sockets?lang=en\">"
              "<input type=\"hidden\" name=\"action\" value=\"stop\">"
              "<input type=\"hidden\" name=\"service_unit\" value=\"web&quot;.service\">"
              "<input type=\"hidden\" name=\"pid\" value=\"42\">"
              "<input type=\"hidden\" name=\"is_protected\" value=\"1\">"
              "<button type=\"submit\" class=\"ghost ghost--danger\">Stop</button></form>");
    // A blank class leaves the class attribute out. An unprotected row posts is_protected as 0
    // instead of dropping the field.
    const std::string plain = render_socket_control_form("start", "<Start>", "   ", SocketRow{"", "", false}, "/admin");
    EXPECT_TRUE(contains(plain, "<button type=\"submit\">&lt;Start&gt;</button>"));
    EXPECT_TRUE(contains(plain, "name=\"is_protected\" value=\"0\""));
}

}  // namespace
}  // namespace castellavor
