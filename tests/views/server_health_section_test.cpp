/*
 * Compares the HTML of the server health section, its reachability map and the overview panel with
 * literal fragments of the expected markup. The tests fill a report by hand, put it into an
 * otherwise default page model, render it in English or Persian, and search the result for exact
 * text. Because whole fragments are compared, attribute order, spacing and the order of
 * neighbouring cards are all pinned. The map test goes further: it reads the drawn paths back into
 * polygons and checks that the country positions fall inside them.
 */
#include "views/server_health_section.hpp"

#include "views/formatters.hpp"
#include "views/overview_section.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::contains;

// Builds the expected markup of one stat card. The value goes in as raw HTML, so callers pass it
// already escaped and already wrapped in bdi where the section writes one. Joining several calls
// with + also fixes the order of the cards and leaves no room for anything between them.
std::string stat(const std::string& label, const std::string& value) {
    return "<article class=\"analytics-stat-card\"><span>" + label + "</span><strong>" + value + "</strong></article>";
}

// Setting server_health is what takes the section past its not-ready card. Everything else in the
// model keeps its default, so differences between two renderings come from the report or the
// language.
AdminPageModel with_report(const ServerHealthReport& report) {
    AdminPageModel model;
    model.server_health = report;
    return model;
}

// Makes one probe result for the reachable or unreachable list of a report. The caller chooses the
// list; only the flag inside the result is worked out here.
RegionProbeResult region(std::string location, std::string code, std::optional<double> latency, std::string route,
                         std::string message = "") {
    RegionProbeResult outcome;
    outcome.location = std::move(location);
    outcome.country_code = std::move(code);
    outcome.latency_ms = latency;
    outcome.route = std::move(route);
    outcome.message = std::move(message);
    // A latency counts as an answer: 12.45 gives true, std::nullopt gives false. A test that wants
    // a reachable region without a measured time has to set the flag again afterwards.
    outcome.reachable = latency.has_value();
    return outcome;
}

TEST(ServerHealthSection, WithoutAReportTheNotReadyCard) {
    // A model without a report is a different case from a report with empty fields, which the next
    // test covers. The English text is compared as a whole, so nothing else may be rendered around
    // this short card.
    EXPECT_EQ(render_server_health_section(AdminPageModel{}, UiLanguage::English),
              "<section class=\"card\"><div class=\"section-header\"><h2>Server Health</h2><p>The server health "
              "report is not ready yet.</p></div></section>");
    EXPECT_TRUE(contains(render_server_health_section(AdminPageModel{}, UiLanguage::Persian),
                         "<h2>سلامت سرور</h2><p>گزارش سلامت سرور هنوز آماده نشده است.</p>"));
}

TEST(ServerHealthSection, TheEmptyReport) {
    const std::string html = render_server_health_section(with_report(ServerHealthReport{}), UiLanguage::English);
    EXPECT_TRUE(html.starts_with("<section class=\"card\">\n<div class=\"section-header\"><h2>Server Health</h2><p>"
                                 "This section summarizes hardware, software, updates, and country reachability to "
                                 "this server from international nodes.</p></div>\n"));
    // Each missing fact has its own substitute. Texts leave an empty bdi, the core count shows 0,
    // RAM shows 0 B although no system sample is set, and an empty package summary becomes the
    // plain word Unknown with no bdi around it.
    EXPECT_TRUE(contains(html, "<div class=\"analytics-stat-grid\">" + stat("Operating System", "<bdi></bdi>") +
                                   stat("Kernel", "<bdi></bdi>") + stat("Processor", "<bdi></bdi> • 0 cores") + stat("RAM", "0 B") + stat("Disk", "0 B") +
                                   stat("Updates", "Unknown") + "</div>"))
        << html;
    EXPECT_FALSE(contains(html, "server-health-map__marker"));
    // The two region lists behave differently when empty: the reachable card stays and carries
    // this placeholder sentence, while the card for silent regions, checked just below, is left
    // out altogether.
    EXPECT_TRUE(contains(html, "<div class=\"insight-grid\"><div class=\"empty-state\">No successful regional path "
                               "was recorded yet.</div></div></article></div>"));
    EXPECT_FALSE(contains(html, "Blocked or No Response"));
    EXPECT_TRUE(html.ends_with("</article></div>\n</section>"));
}

TEST(ServerHealthSection, FactsOfAFullReport) {
    ServerHealthReport report;
    report.os_name = "Debian <12>";
    report.kernel = "Linux 6.1";
    report.cpu_model = "Example CPU";
    report.cpu_count = 8;
    // A default report holds no system sample, so one has to be put in before the RAM size can be
    // written through the arrow.
    report.system = SystemSample{};
    // The unsigned 64-bit suffix matters, since 8 * 1024 * 1024 * 1024 is 2^33 and would overflow
    // a 32-bit int. The expected "8.0 GB" shows that the units go up in steps of 1024.
    report.system->total_ram_bytes = 8ull * 1024 * 1024 * 1024;
    // One byte more than 512 * 1024^3 must still print as "512.0 GB", because only one decimal is
    // kept.
    report.disk_total_bytes = 512ull * 1024 * 1024 * 1024 + 1;
    // The expected card keeps the two leading spaces and the trailing one and escapes the
    // ampersand, so a summary with content is shown untrimmed.
    report.package_summary = "  3 updates & more ";
    const std::string english = render_server_health_section(with_report(report), UiLanguage::English);
    EXPECT_TRUE(contains(english, stat("Operating System", "<bdi>Debian &lt;12&gt;</bdi>") +
                                      stat("Kernel", "<bdi>Linux 6.1</bdi>") +
                                      stat("Processor", "<bdi>Example CPU</bdi> • 8 cores") + stat("RAM", "8.0 GB") +
                                      stat("Disk", "512.0 GB") + stat("Updates", "<bdi class=\"node-text\">  3 updates &amp; more </bdi>")))
        << english;
    // Only whitespace counts as no summary: the card falls back to the word for unknown instead of
    // showing an invisible text.
    report.package_summary = " \t ";
    const std::string persian = render_server_health_section(with_report(report), UiLanguage::Persian);
    EXPECT_TRUE(contains(persian, stat("سیستم\u200cعامل", "<bdi>Debian &lt;12&gt;</bdi>") +
                                      stat("کرنل", "<bdi>Linux 6.1</bdi>") + stat("پردازنده", "<bdi>Example CPU</bdi> • 8 هسته") + stat("RAM", "8.0 GB") +
                                      stat("دیسک", "512.0 GB") + stat("به\u200cروزرسانی\u200cها", "نامشخص")));
    EXPECT_TRUE(contains(persian, "<h2>نقشه دسترسی</h2>"));

    // The node's own sentences in the page's language; the count stays a number, isolated.
    report.package_summary = "170 package update(s) are waiting.";
    // The empty route is expected to give a bare <p></p> without a bdi. Both the location and the
    // message are sentences the page can translate, so both come back in Persian and carry the
    // node-text class.
    report.unreachable_regions = {region("Public Target", "ZZ", std::nullopt, "",
                                         "No public host or IP could be derived for remote health checks.")};
    const std::string localized = render_server_health_section(with_report(report), UiLanguage::Persian);
    // The characters U+2068 and U+2069 around 170 are Unicode directional isolates. They make the
    // number its own run, so it does not disturb the order of the right-to-left words around it.
    EXPECT_TRUE(contains(localized, stat("به\u200cروزرسانی\u200cها",
                                         "<bdi class=\"node-text\">\u2068170\u2069 به\u200cروزرسانی بسته در انتظار است.</bdi>")))
        << localized;
    EXPECT_TRUE(contains(localized, "<strong><bdi class=\"node-text\">مقصد عمومی</bdi></strong><span class=\"pill "
                                    "pill--danger\">بدون پاسخ</span></div><p></p><div class=\"table-secondary\"><bdi "
                                    "class=\"node-text\">هیچ میزبان یا IP عمومی برای بررسی\u200cهای سلامت از راه دور به دست "
                                    "نیامد.</bdi></div>"))
        << localized;
    EXPECT_TRUE(contains(localized, "aria-label=\"نقشه\u200cی دسترسی به سرور\""));
}

TEST(ServerHealthSection, RegionCardsAndMarkers) {
    ServerHealthReport report;
    // The double nearest to 12.45 lies slightly below it, so rounding to one decimal gives "12.4
    // ms" and not 12.5. The comma and angle brackets in the name check escaping in the card and in
    // the map title, and the lower-case code must still find its place on the map.
    report.reachable_regions = {region("Germany, <Frankfurt>", "de", 12.45, "de1 → 203.0.113.7"),
                                region("Nowhere", "ZZ", std::nullopt, "zz1 • 198.51.100.1")};
    // The region helper left this false for lack of a latency. Turning it on gives a reachable
    // region without a measured time, whose card must show a plain dash.
    report.reachable_regions[1].reachable = true;
    // Three kinds of message: a blank one, which is replaced by the page's own sentence about the
    // ping, a bare status word, which is passed through, and a full sentence, which is translated
    // on the Persian page.
    report.unreachable_regions = {region("Iran, Tehran", "IR", std::nullopt, "ir1 → 203.0.113.7", " \t"),
                                  region("Japan, Tokyo", "JP", std::nullopt, "jp1", "TIMEOUT"),
                                  region("Check-Host", "ZZ", std::nullopt, "br1", "Check-Host ping request failed")};
    const std::string html = render_server_health_section(with_report(report), UiLanguage::English);
    EXPECT_TRUE(contains(html, "<article class=\"status-card\"><div class=\"status-top\"><strong><bdi>Germany, "
                               "&lt;Frankfurt&gt;</bdi></strong><span class=\"pill pill--success\">Reachable</span></div>"
                               "<p><bdi>de1 → 203.0.113.7</bdi></p><div class=\"table-secondary\"><bdi>12.4 ms</bdi></div>"
                               "</article>"))
        << html;
    EXPECT_TRUE(contains(html, "<strong><bdi>Nowhere</bdi></strong><span class=\"pill pill--success\">Reachable</span></div>"
                               "<p><bdi>zz1 • 198.51.100.1</bdi></p><div class=\"table-secondary\">-</div>"));
    EXPECT_TRUE(contains(html, "<div class=\"card server-health-card\"><div class=\"section-header\"><h2>Blocked or "
                               "No Response</h2>"));
    EXPECT_TRUE(contains(html, "<span class=\"pill pill--danger\">No reply</span></div><p><bdi>ir1 → 203.0.113.7</bdi></p>"
                               "<div class=\"table-secondary\">Ping did not return.</div>"));
    // The remote node's own status word as it came; the node's sentence marked as its own.
    EXPECT_TRUE(contains(html, "<div class=\"table-secondary\"><bdi>TIMEOUT</bdi></div>"));
    EXPECT_TRUE(contains(html, "<div class=\"table-secondary\"><bdi class=\"node-text\">Check-Host ping request failed</bdi></div>"));
    // The same report in the other language: the sentence is translated while the name Check-Host
    // inside it stays as written.
    EXPECT_TRUE(contains(render_server_health_section(with_report(report), UiLanguage::Persian),
                         "<div class=\"table-secondary\"><bdi class=\"node-text\">درخواست پینگ Check-Host انجام نشد</bdi></div>"));

    // Red markers first, green over them; no marker without a map position.
    const auto de = map_position_for_country("DE").value();
    const auto ir = map_position_for_country("IR").value();
    const auto jp = map_position_for_country("JP").value();
    // Expected markup of one map marker. The coordinates come from map_position_for_country, so
    // moving a country there does not break the test. The title is inserted as given and must
    // already be escaped.
    auto marker = [](const std::string& tone, const std::string& title, MapPosition at, const std::string& radius) {
        return "<g class=\"server-health-map__marker server-health-map__marker--" + tone + "\"><title translate=\"no\">" + title +
               "</title><circle cx=\"" + std::to_string(at.x) + "\" cy=\"" + std::to_string(at.y) + "\" r=\"" +
               radius + "\"></circle></g>";
    };
    // The leading closing tag and the trailing </svg> leave no room for further elements: two red
    // markers in report order, then one green. SVG paints in document order, so the last one lies
    // on top. The two ZZ regions have no position and would show up here if they were drawn.
    EXPECT_TRUE(contains(html, "</g>" + marker("down", "Iran, Tehran", ir, "3.5") + marker("down", "Japan, Tokyo", jp, "3.5") +
                                   marker("up", "Germany, &lt;Frankfurt&gt;", de, "5.5") + "</svg>"))
        << html;
    // Nowhere does appear on the page as a card, so the search is for the map title only.
    EXPECT_FALSE(contains(html, ">Nowhere</title>"));
    // An empty argument yields an empty string and not a marker at some default point.
    EXPECT_EQ(render_health_map_marker_up({}), "");

    const std::string persian = render_server_health_section(with_report(report), UiLanguage::Persian);
    EXPECT_TRUE(contains(persian, ">در دسترس</span>"));
    EXPECT_TRUE(contains(persian, ">بدون پاسخ</span>"));
    EXPECT_TRUE(contains(persian, ">پینگ پاسخ نگرفت.</div>"));
    EXPECT_TRUE(contains(persian, "<h2>مقصدهای بدون پاسخ</h2>"));
}

TEST(ReachabilityMap, FrameGridAndLand) {
    // With an empty report no markers are drawn, which leaves the frame, the grid and the land.
    const std::string map = render_reachability_map(ServerHealthReport{}, UiLanguage::English);
    EXPECT_TRUE(map.starts_with(
        "<svg class=\"server-health-map\" viewBox=\"0 0 1200 620\" role=\"img\" aria-label=\"server reachability "
        "map\"><defs><linearGradient id=\"server-health-ocean\" x1=\"0%\" y1=\"0%\" x2=\"100%\" y2=\"100%\">"
        "<stop offset=\"0%\" stop-color=\"rgba(7,28,24,0.98)\"></stop><stop offset=\"100%\" "
        "stop-color=\"rgba(9,38,30,0.98)\"></stop></linearGradient></defs><rect x=\"0\" y=\"0\" width=\"1200\" "
        "height=\"620\" rx=\"34\" fill=\"url(#server-health-ocean)\" stroke=\"rgba(120,160,136,0.18)\"></rect>"
        "<g class=\"server-health-map__grid\"><line x1=\"120\" y1=\"90\" x2=\"120\" y2=\"530\"></line>"));
    // The last vertical line must be followed directly by the first horizontal one. Together with
    // the opening and closing checks this pins where both groups of grid lines begin and end.
    EXPECT_TRUE(contains(map, "<line x1=\"1020\" y1=\"90\" x2=\"1020\" y2=\"530\"></line><line x1=\"70\" y1=\"150\" "
                              "x2=\"1130\" y2=\"150\"></line>"));
    EXPECT_TRUE(contains(map, "<line x1=\"70\" y1=\"480\" x2=\"1130\" y2=\"480\"></line></g>"));

    // Every country the map knows lies on one of the six land shapes.
    std::vector<std::vector<std::pair<double, double>>> shapes;
    // Captures the path data of each land shape. The pattern expects d to be the only attribute,
    // so giving the paths another one makes the count of six fail.
    static const std::regex path("<path d=\"([^\"]*)\"></path>");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), path); it != std::sregex_iterator(); ++it) {
        // Replacing the letters M, L and Z by spaces leaves bare numbers: "M10 20L30 40Z" becomes
        // " 10 20 30 40 ", which reads as two points. Commas or other path commands would end the
        // reading early, so the land has to be drawn with these three alone.
        std::istringstream points(std::regex_replace((*it)[1].str(), std::regex("[MLZ]"), " "));
        std::vector<std::pair<double, double>> shape;
        for (double x, y; points >> x >> y;) shape.emplace_back(x, y);
        shapes.push_back(shape);
    }
    ASSERT_EQ(shapes.size(), 6u);
    // Even-odd test: counts how many edges a ray going right from the point crosses, and an odd
    // count means inside. For the square (0,0), (10,0), (10,10), (0,10) and the point (5,5), only
    // the edge at x = 10 lies to the right, so the flag flips once and ends true.
    auto inside = [](const std::vector<std::pair<double, double>>& shape, double x, double y) {
        bool in = false;
        // j trails i by one and starts at the last point, which brings in the edge that closes the
        // shape.
        for (std::size_t i = 0, j = shape.size() - 1; i < shape.size(); j = i++) {
            const auto [xi, yi] = shape[i];
            const auto [xj, yj] = shape[j];
            // The first condition holds only when the edge's ends lie on different sides of y, so
            // yj - yi cannot be zero in the division. Using > for both ends also keeps a shared
            // corner from being counted twice when the outline passes through it.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
        }
        return in;
    };
    // The list is kept by hand. A country newly given a map position has to be added here too, or
    // its place is not checked.
    for (const char* code : {"AE", "AT", "BG", "BR", "CA", "CH", "CY", "DE", "ES", "FI", "FR", "HK",
                             "HU", "ID", "IL", "IN", "IR", "IT", "JP", "KZ", "LT", "MD", "NL", "PL",
                             "PT", "RO", "RS", "RU", "SE", "SG", "SI", "TR", "UA", "US", "VN"}) {
        const auto at = map_position_for_country(code);
        // Has to stop the test, because the position is dereferenced just below.
        ASSERT_TRUE(at) << code;
        bool on_land = false;
        for (const auto& shape : shapes) on_land = on_land || inside(shape, at->x, at->y);
        EXPECT_TRUE(on_land) << code;
    }
}

TEST(OverviewSection, LivePanelAroundTheCards) {
    // The cards arrive as finished HTML and are placed without escaping, as the untouched p tag
    // shows. The whole output is compared, indentation included.
    EXPECT_EQ(render_overview_section("<p>cards</p>"),
              "<section class=\"page-grid page-grid--admin\">\n"
              "  <div class=\"card section-card fade-up admin-overview-card\">\n"
              "    <div id=\"systemMetricsPanel\" class=\"live-panel\" data-live-panel=\"system\"><p>cards</p></div>\n"
              "  </div>\n</section>");
}

}  // namespace
}  // namespace castellavor
