/*
 * Checks how one system sample becomes six cards, and how byte rates become bit rates. cards_of
 * parses the rendered HTML back into rows of four strings, so the tests compare figures instead of
 * markup; the empty state and the outer grid are compared as strings. A missing sample and a
 * sample full of zeros are different cases: the first gives a sentence, the second a full set of
 * cards without bars.
 */
#include "views/metric_cards.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace castellavor {
namespace {

// The four texts of every card, in order: eyebrow, value, meta, and the bar width or "".
std::vector<std::vector<std::string>> cards_of(const std::string& html) {
    // Static, so the pattern is compiled once. It spells out the card's tags and line breaks, so a
    // card whose markup differs is skipped silently and shows up as a missing row. The bar group
    // is optional; when it takes no part in the match, its capture reads as an empty string.
    static const std::regex card(
        "<article class=\"metric-card\">\n<div class=\"metric-card__eyebrow\">([^<]*)</div>\n"
        "<div class=\"metric-card__value\">([^<]*)</div>\n<div class=\"metric-card__meta\">([^<]*)</div>\n"
        "(?:<div class=\"metric-bar\"><span style=\"width:([0-9.]+)%\"></span></div>)?</article>\n");
    std::vector<std::vector<std::string>> cards;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), card); it != std::sregex_iterator(); ++it)
        cards.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
    return cards;
}

TEST(MetricCards, WithoutASampleOnlyTheEmptyState) {
    EXPECT_EQ(render_metric_cards(std::nullopt, UiLanguage::English),
              "<div class=\"empty-state\">No system sample has been captured yet.</div>");
    EXPECT_EQ(render_metric_cards(std::nullopt, UiLanguage::Persian),
              "<div class=\"empty-state\">هنوز نمونه\u200cای از متریک\u200cهای سیستم ثبت نشده است.</div>");
}

TEST(MetricCards, AllZeroSample) {
    const std::string html = render_metric_cards(SystemSample{}, UiLanguage::English);
    EXPECT_TRUE(html.starts_with("<div class=\"metrics-live-grid\"><article")) << html;
    EXPECT_TRUE(html.ends_with("</article>\n</div>"));
    // Sizes use the form with a decimal even for bytes, so zero prints as 0.0 B. The two rate
    // cards have no bar here, nor with the large rates of the next test.
    const std::vector<std::vector<std::string>> expected = {
        {"CPU", "0.0%", "Load: 0.00 / 0.00 / 0.00", ""},
        {"RAM", "0.0%", "0.0 B / 0.0 B", ""},
        {"Swap", "0.0%", "0.0 B / 0.0 B", ""},
        {"Disk", "0.0%", "0.0 B / 0.0 B", ""},
        {"Download", "0.0 bps", "Current download rate", ""},
        {"Upload", "0.0 bps", "Current upload rate", ""},
    };
    EXPECT_EQ(cards_of(html), expected);
}

TEST(MetricCards, FiguresMetaAndBarsInBothLanguages) {
    SystemSample sample;
    sample.cpu_percent = 104.25;  // printed as it is, the bar clamped
    sample.load1 = 0.525;
    sample.load5 = 0.48;
    sample.load15 = 0.4;
    // 10.45 is held in binary slightly below its written value and prints as 10.4, while the 0.525
    // above is held slightly over and prints as 0.53.
    sample.ram_percent = 10.45;
    sample.used_ram_bytes = 1023;
    sample.total_ram_bytes = 1024;
    // Above zero yet printed as 0.0, so the card gets a bar of width 0.0 where an exact zero would
    // have none.
    sample.swap_percent = 0.04;
    sample.used_swap_bytes = 812 * 1024 * 1024;
    sample.total_swap_bytes = 7.7 * 1024 * 1024 * 1024;
    sample.disk_percent = 50;
    // Rates are given in bytes per second: 999 times 8 is 7992 bits, shown as 8.0 Kbps. The upload
    // rate makes 10^12 bits, which stays at 1000.0 Gbps as there is no larger unit.
    sample.rx_bps = 999;
    sample.tx_bps = 125000000000ull;
    const std::vector<std::vector<std::string>> english = {
        {"CPU", "104.2%", "Load: 0.53 / 0.48 / 0.40", "100.0"},
        {"RAM", "10.4%", "1023.0 B / 1.0 KB", "10.4"},
        {"Swap", "0.0%", "812.0 MB / 7.7 GB", "0.0"},
        {"Disk", "50.0%", "0.0 B / 0.0 B", "50.0"},
        {"Download", "8.0 Kbps", "Current download rate", ""},
        {"Upload", "1000.0 Gbps", "Current upload rate", ""},
    };
    EXPECT_EQ(cards_of(render_metric_cards(sample, UiLanguage::English)), english);
    const auto persian = cards_of(render_metric_cards(sample, UiLanguage::Persian));
    // Has to stop the test on a wrong count, since the lines below index into the rows.
    ASSERT_EQ(persian.size(), 6u);
    EXPECT_EQ(persian[0][0], "CPU");
    EXPECT_EQ(persian[0][2], "لود: 0.53 / 0.48 / 0.40");
    EXPECT_EQ(persian[2][0], "سواپ");
    EXPECT_EQ(persian[3][0], "دیسک");
    EXPECT_EQ(persian[4][0], "دانلود");
    EXPECT_EQ(persian[4][2], "نرخ دریافت فعلی");
    EXPECT_EQ(persian[5][0], "آپلود");
    EXPECT_EQ(persian[5][2], "نرخ ارسال فعلی");
}

TEST(BitRate, StepsOfAThousandUpToGbps) {
    // Input is in bytes: 124 gives 992 bits, and 125 gives exactly 1000, the first Kbps. The last
    // two rows no longer fit 64 bits once multiplied by 8, where 2^61 would wrap to 0; they must
    // show the same text as 2^61 - 1, the largest rate that fits.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0.0 bps"},
        {124, "992.0 bps"},
        {125, "1.0 Kbps"},
        {999, "8.0 Kbps"},
        {124999, "1000.0 Kbps"},  // 999.992 Kbps rounds up but stays in Kbps
        {125000, "1.0 Mbps"},
        {1250000, "10.0 Mbps"},
        {125000000, "1.0 Gbps"},
        {125000000000ull, "1000.0 Gbps"},
        {(1ull << 61) - 1, "18446744073.7 Gbps"},
        {1ull << 61, "18446744073.7 Gbps"},
        {~0ull, "18446744073.7 Gbps"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(format_bit_rate(rate), text) << rate;
}

}  // namespace
}  // namespace castellavor
