#pragma once

#include "backups/monitor_analytics.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace castellavor {

// Text lines per page: 44 baselines 14 points apart, from 770 down to 168.
inline constexpr std::size_t kAnalyticsPdfLinesPerPage = 44;

// A line made safe inside a PDF literal string: every character from U+0080 up becomes one "?"
// (the built-in font has no others), backslashes are doubled and parentheses escaped.
std::string escape_pdf_text(std::string_view line);

// A self-contained PDF 1.4 file: seven heading lines, then one line per point, in Courier
// 10 point on US Letter pages, with an exact cross-reference table.
std::string render_analytics_pdf(const MonitorAnalytics& analytics);

}  // namespace castellavor
