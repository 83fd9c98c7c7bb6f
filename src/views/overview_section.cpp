/*
 * Wraps the metric cards in the overview page's panel; they go in as finished markup, unescaped,
 * so the caller must have escaped their values.
 */
#include "views/overview_section.hpp"

namespace castellavor {

std::string render_overview_section(std::string_view metric_cards) {
    std::string out = "<section class=\"page-grid page-grid--admin\">\n"
                      "  <div class=\"card section-card fade-up admin-overview-card\">\n"
                      "    <div id=\"systemMetricsPanel\" class=\"live-panel\" data-live-panel=\"system\">";
    out += metric_cards;
    out += "</div>\n  </div>\n</section>";
    return out;
}

}  // namespace castellavor
