/*
 * Turns a server health report into the admin page's health section: machine facts, a world map
 * and one card per probed country. render_server_health_section is the entry point and falls back
 * to a short card when the model has no report. The reachable and unreachable lists are each read
 * twice, once for map markers and once for cards, and the list an outcome is in decides how it
 * looks. Every outcome gets a card, but only those with a known map position get a marker. The
 * functions keep no state and return finished markup.
 */
#include "views/server_health_section.hpp"

#include "util/decimal_text.hpp"
#include "util/text.hpp"
#include "views/formatters.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"

#include <array>
#include <string_view>

namespace castellavor {
namespace {

// Rough continents on the 1200 × 620 canvas; every position of map_position_for_country lies on one.
constexpr std::array<std::string_view, 6> kLandPaths = {
    // North America
    "M80 120 L200 90 L330 95 L360 150 L320 210 L290 260 L250 300 L210 320 L170 290 L130 250 L100 190 Z",
    // South America
    "M300 330 L360 340 L420 390 L410 450 L370 520 L340 560 L320 500 L305 420 Z",
    // Europe
    "M505 240 L540 200 L580 170 L610 110 L660 100 L700 130 L715 190 L720 250 L700 275 L660 265 L620 262 L560 270 "
    "L510 265 Z",
    // Africa
    "M540 290 L620 280 L690 300 L720 360 L700 430 L660 500 L620 520 L600 450 L560 380 L530 330 Z",
    // Asia
    "M700 120 L800 90 L950 100 L1060 140 L1080 200 L1030 260 L1010 280 L960 300 L930 340 L900 400 L870 400 "
    "L850 360 L820 350 L790 345 L760 350 L730 320 L690 290 L720 240 L715 170 Z",
    // Maritime Asia and Oceania
    "M900 420 L980 415 L1000 440 L1080 460 L1110 520 L1060 560 L980 550 L950 500 L920 450 Z",
};

// Both texts are inserted without escaping, so only fixed localized texts belong here, not values
// from the report.
std::string header(std::string_view title, std::string_view text) {
    return "<div class=\"section-header\"><h2>" + std::string(title) + "</h2><p>" + std::string(text) + "</p></div>";
}

// Only the label is escaped. The value is expected as finished markup, so each caller has to run
// report data through isolated_html, node_text_html or escape_html first; escaping it again here
// would show the tags as text.
std::string stat_card(std::string_view label, std::string_view value_markup) {
    return "<article class=\"analytics-stat-card\"><span>" + escape_html(label) + "</span><strong>" +
           std::string(value_markup) + "</strong></article>";
}

// A probe node's place: a name the node gave a row of its own ("Public Target") in the page's
// language, a place the service names as it came, in its own direction.
std::string location_html(std::string_view text, UiLanguage language) {
    // The test comes first because the two kinds of name need different treatment: a known node
    // sentence can be translated, while a place name from the service has no translation to look
    // up.
    if (holds_node_sentence(text)) return node_text_html(text, language);
    return isolated_html(text);
}

// Why a country did not answer: the node's sentence in the page's language, or the remote node's
// own status word (one word, data from outside) as it came.
std::string failure_html(std::string_view message, UiLanguage language) {
    // A single space is what tells the two apart: "TIMEOUT" has none and is shown as it came,
    // while "No route found" goes to node_text_html. Blank messages do not get this far, as
    // status_card replaces them.
    if (message.find(' ') == std::string_view::npos) return isolated_html(message);
    return node_text_html(message, language);
}

// Fills the fact grid in a fixed order. Missing facts do not remove a card: sizes fall back to
// zero and a blank update summary to "Unknown", so the grid always has six cards.
std::string stat_cards(const ServerHealthReport& report, UiLanguage language) {
    // Only the processor's model name is isolated. Its own reading direction then cannot reorder
    // the bullet, the core count and the word after it on a right-to-left page.
    const std::string processor = isolated_html(report.cpu_model) + " • " + std::to_string(report.cpu_count) + " " +
                                  std::string(localized(language, "هسته", "cores"));
    // The system facts are optional as a whole, so they are tested before the RAM size is read.
    // Without them the card shows the formatted size of 0 bytes.
    const std::uint64_t memory = report.system ? report.system->total_ram_bytes : 0;
    const std::string updates = is_blank(report.package_summary)
                                    ? std::string(localized(language, "نامشخص", "Unknown"))
                                    : node_text_html(report.package_summary, language);
    std::string out = "<div class=\"analytics-stat-grid\">";
    out += stat_card(localized(language, "سیستم\u200cعامل", "Operating System"), isolated_html(report.os_name));
    out += stat_card(localized(language, "کرنل", "Kernel"), isolated_html(report.kernel));
    out += stat_card(localized(language, "پردازنده", "Processor"), processor);
    out += stat_card("RAM", escape_html(format_byte_size(memory)));
    // An unknown disk size is shown as 0 bytes too, not as "Unknown".
    out += stat_card(localized(language, "دیسک", "Disk"),
                     escape_html(format_byte_size(report.disk_total_bytes.value_or(0))));
    out += stat_card(localized(language, "به\u200cروزرسانی\u200cها", "Updates"), updates);
    out += "</div>";
    return out;
}

// `reachable` comes from the list being drawn and is not worked out from the outcome. It picks the
// pill as well as the last line: a latency for an answer, a reason for a failure.
std::string status_card(const RegionProbeResult& outcome, bool reachable, UiLanguage language) {
    std::string pill;
    std::string last_line;
    if (reachable) {
        pill = "<span class=\"pill pill--success\">" + std::string(localized(language, "در دسترس", "Reachable")) +
               "</span>";
        // The latency is optional even for a country that answered. A value of 12.34 becomes "12.3
        // ms", and a missing one becomes "-".
        last_line = outcome.latency_ms ? isolated_html(format_fixed(*outcome.latency_ms, 1) + " ms") : "-";
    } else {
        pill = "<span class=\"pill pill--danger\">" + std::string(localized(language, "بدون پاسخ", "No reply")) +
               "</span>";
        // A failure without a message still gets a sentence, so the card does not end in an empty
        // line.
        last_line = is_blank(outcome.message)
                        ? std::string(localized(language, "پینگ پاسخ نگرفت.", "Ping did not return."))
                        : failure_html(outcome.message, language);
    }
    // An empty route leaves the paragraph empty but in place, so all cards have the same
    // structure.
    const std::string route = outcome.route.empty() ? std::string() : isolated_html(outcome.route);
    return "<article class=\"status-card\"><div class=\"status-top\"><strong>" +
           location_html(outcome.location, language) + "</strong>" + pill + "</div><p>" + route +
           "</p><div class=\"table-secondary\">" + last_line + "</div></article>";
}

// Keeps the order of the list and gives every card the same state. An empty list yields an empty
// string, so the callers decide what to show in that case.
std::string status_cards(const std::vector<RegionProbeResult>& outcomes, bool reachable, UiLanguage language) {
    std::string out;
    for (const RegionProbeResult& outcome : outcomes) out += status_card(outcome, reachable, language);
    return out;
}

// Builds one SVG group per outcome that can be placed. The `up` flag sets both the class and the
// radius, 5.5 for a country that answered and 3.5 for one that did not.
std::string map_markers(const std::vector<RegionProbeResult>& outcomes, bool up) {
    std::string out;
    for (const RegionProbeResult& outcome : outcomes) {
        const auto position = map_position_for_country(outcome.country_code);
        // A country without a position is skipped silently here; it still appears among the cards,
        // so no result is lost from the page.
        if (!position) continue;
        // An SVG title holds plain text, so the location is only escaped and does not pass through
        // location_html, whose markup would be of no use there. A position of 600, 230 with `up`
        // set gives cx="600" cy="230" r="5.5".
        out += std::string("<g class=\"server-health-map__marker server-health-map__marker--") + (up ? "up" : "down") +
               "\"><title translate=\"no\">" + escape_html(outcome.location) + "</title><circle cx=\"" + std::to_string(position->x) +
               "\" cy=\"" + std::to_string(position->y) + "\" r=\"" + (up ? "5.5" : "3.5") + "\"></circle></g>";
    }
    return out;
}

// The coordinates are in units of the 1200 by 620 view box. Vertical lines stand 180 apart and
// leave 90 free above and below; horizontal lines lie 110 apart and leave 70 free on each side. A
// new view box size would need new numbers here and in kLandPaths.
std::string map_grid() {
    std::string out = "<g class=\"server-health-map__grid\">";
    for (int x : {120, 300, 480, 660, 840, 1020})
        out += "<line x1=\"" + std::to_string(x) + "\" y1=\"90\" x2=\"" + std::to_string(x) + "\" y2=\"530\"></line>";
    for (int y : {150, 260, 370, 480})
        out += "<line x1=\"70\" y1=\"" + std::to_string(y) + "\" x2=\"1130\" y2=\"" + std::to_string(y) + "\"></line>";
    return out + "</g>";
}

std::string not_ready_card(UiLanguage language) {
    return "<section class=\"card\">" +
           header(localized(language, "سلامت سرور", "Server Health"),
                  localized(language, "گزارش سلامت سرور هنوز آماده نشده است.",
                            "The server health report is not ready yet.")) +
           "</section>";
}

// This card is drawn even without any reachable country, because it shares the two-part grid with
// the map. An empty list gets a note in place of the cards.
std::string reachable_card(const ServerHealthReport& report, UiLanguage language) {
    std::string out = "<article class=\"card server-health-card\">" +
                      header(localized(language, "مقصدهای در دسترس", "Reachable Regions"),
                             localized(language,
                                       "هر کارت بر پایهٔ تست زندهٔ نود منتخب همان کشور در همین لحظه ساخته شده است.",
                                       "Each card is built from a live result on the selected node for that country.")) +
                      "<div class=\"insight-grid\">";
    if (report.reachable_regions.empty()) {
        out += "<div class=\"empty-state\">" +
               std::string(localized(language, "هنوز مقصدی با پاسخ موفق ثبت نشده است.",
                                     "No successful regional path was recorded yet.")) +
               "</div>";
    } else {
        out += status_cards(report.reachable_regions, true, language);
    }
    return out + "</div></article>";
}

std::string unreachable_card(const ServerHealthReport& report, UiLanguage language) {
    // Unlike the reachable card, this one disappears when its list is empty: having no failed
    // country needs no message.
    if (report.unreachable_regions.empty()) return {};
    return "<div class=\"card server-health-card\">" +
           header(localized(language, "مقصدهای بدون پاسخ", "Blocked or No Response"),
                  localized(language,
                            "این کشورها یا در مسیر تا این سرور مسدود هستند یا در این لحظه پاسخی نگرفته\u200cاند.",
                            "These countries are either blocked on the path to this server or did not receive a "
                            "reply right now.")) +
           "<div class=\"insight-grid\">" + status_cards(report.unreachable_regions, false, language) + "</div></div>";
}

}  // namespace

// The two public marker functions differ only in the flag they pass on. The caller must choose the
// one that fits its list, since the outcomes themselves are not checked.
std::string render_health_map_marker_up(const std::vector<RegionProbeResult>& reachable) {
    return map_markers(reachable, true);
}

std::string render_health_map_marker_down(const std::vector<RegionProbeResult>& unreachable) {
    return map_markers(unreachable, false);
}

// SVG paints in source order, so the background comes first, then grid, land and markers; moving
// the markers ahead of the land could hide them. The background refers to its gradient by the id
// "server-health-ocean", which has to be unique in the page, so the map should appear there once.
std::string render_reachability_map(const ServerHealthReport& report, UiLanguage language) {
    std::string out =
        "<svg class=\"server-health-map\" viewBox=\"0 0 1200 620\" role=\"img\" aria-label=\"" +
        std::string(localized(language, "نقشه\u200cی دسترسی به سرور", "server reachability map")) + "\">"
        "<defs><linearGradient id=\"server-health-ocean\" x1=\"0%\" y1=\"0%\" x2=\"100%\" y2=\"100%\">"
        "<stop offset=\"0%\" stop-color=\"rgba(7,28,24,0.98)\"></stop>"
        "<stop offset=\"100%\" stop-color=\"rgba(9,38,30,0.98)\"></stop></linearGradient></defs>"
        "<rect x=\"0\" y=\"0\" width=\"1200\" height=\"620\" rx=\"34\" fill=\"url(#server-health-ocean)\" "
        "stroke=\"rgba(120,160,136,0.18)\"></rect>";
    out += map_grid();
    out += "<g class=\"server-health-map__land\">";
    for (std::string_view path : kLandPaths) out += "<path d=\"" + std::string(path) + "\"></path>";
    out += "</g>";
    // The unreachable markers go first, so where two circles overlap the larger one for an
    // answering country stays visible.
    out += render_health_map_marker_down(report.unreachable_regions);
    out += render_health_map_marker_up(report.reachable_regions);
    return out + "</svg>";
}

std::string render_server_health_section(const AdminPageModel& model, UiLanguage language) {
    // This check must come before anything else, as the next line dereferences the report.
    if (!model.server_health) return not_ready_card(language);
    const ServerHealthReport& report = *model.server_health;
    std::string out = "<section class=\"card\">\n";
    out += header(localized(language, "سلامت سرور", "Server Health"),
                  localized(language,
                            "این بخش سخت\u200cافزار، نرم\u200cافزار، آپدیت\u200cها و دسترسی کشورها به همین سرور را "
                            "با نودهای بین\u200cالمللی جمع\u200cبندی می\u200cکند.",
                            "This section summarizes hardware, software, updates, and country reachability to this "
                            "server from international nodes.")) +
           "\n";
    out += stat_cards(report, language) + "\n";
    // Map and reachable card are the two children of one grid, and the closing div after them ends
    // it. The unreachable card follows outside the grid and may be an empty string.
    out += "<div class=\"server-health-grid\"><article class=\"card server-health-card\">" +
           header(localized(language, "نقشه دسترسی", "Reachability Map"),
                  localized(language,
                            "نقاط سبز کشورهایی هستند که نود منتخب آن\u200cها توانسته این سرور را از بیرون پاسخ بگیرد.",
                            "Green markers show countries whose selected remote node could reach this server.")) +
           render_reachability_map(report, language) + "</article>" + reachable_card(report, language) + "</div>\n";
    out += unreachable_card(report, language);
    out += "</section>";
    return out;
}

}  // namespace castellavor
