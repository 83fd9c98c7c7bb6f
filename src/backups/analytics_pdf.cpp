/*
 * Writes a small PDF by hand, without a PDF library. The analytics first become plain text lines,
 * the lines are cut into pages, and the resulting objects are written one after another while
 * their byte positions are noted for the cross-reference table. Object numbers follow from
 * position: 1 to 3 are catalog, page tree and font, and each page then takes two. Adding or moving
 * an object means changing the references written as text, such as "3 0 R".
 */
#include "backups/analytics_pdf.hpp"

#include "util/decimal_text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

namespace castellavor {
namespace {

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) text += separator;
        text += pieces[i];
    }
    return text;
}

std::vector<std::string> document_lines(const MonitorAnalytics& analytics) {
    const AnalyticsSummary& summary = analytics.summary;
    const std::string average =
        summary.avg_latency_ms ? format_fixed(*summary.avg_latency_ms, 1) + " ms" : std::string("-");
    const std::string maximum = summary.max_latency_ms ? std::to_string(*summary.max_latency_ms) + " ms" : "-";
    std::vector<std::string> lines = {
        "Castellavor analytics: " + analytics.check_id,
        "Label: " + analytics.label,
        "Kind: " + analytics.kind,
        "Availability: " + format_fixed(summary.availability_percent, 2) + "% | Up: " +
            std::to_string(summary.up_points) + " | Degraded: " + std::to_string(summary.degraded_points) +
            " | Down: " + std::to_string(summary.down_points),
        "Average latency: " + average + " | Max latency: " + maximum,
    };
    // This extra heading line appears only when there is something to report, and it pushes the
    // table down by one.
    if (summary.unreadable_points != 0)
        lines.push_back(std::string(kUnreadablePointsLabel) + ": " + std::to_string(summary.unreadable_points));
    lines.push_back("");
    lines.push_back(joined({kAnalyticsTableColumns.begin(), kAnalyticsTableColumns.end()}, " | "));
    for (const AnalyticsPoint& point : analytics.points) lines.push_back(joined(analytics_table_row(point, "-"), " | "));
    return lines;
}

// The text starts at 50, 770, and T* moves down by the leading of 14 after each line. The font
// name F1 must match the one in the page's resources.
std::string page_content(std::span<const std::string> lines) {
    std::string content = "BT\n/F1 10 Tf\n50 770 Td\n14 TL\n";
    for (const std::string& line : lines) content += "(" + escape_pdf_text(line) + ") Tj\nT*\n";
    content += "ET\n";
    return content;
}

// The objects in number order, from 1: catalog, page tree, font, then a page and its content
// stream for every page.
std::vector<std::string> document_objects(const std::vector<std::string>& lines) {
    // The seven heading lines are always there, so there is always a page.
    const std::size_t page_count = (lines.size() + kAnalyticsPdfLinesPerPage - 1) / kAnalyticsPdfLinesPerPage;
    // With 107 lines there are (107 + 43) / 44 = 3 pages, holding 44, 44 and 19 lines; the pages
    // are objects 4, 6 and 8, their contents 5, 7 and 9.
    std::vector<std::string> kids;
    for (std::size_t k = 0; k < page_count; ++k) kids.push_back(std::to_string(4 + 2 * k) + " 0 R");
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + joined(kids, " ") + "] /Count " + std::to_string(page_count) + " >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
    };
    for (std::size_t k = 0; k < page_count; ++k) {
        const std::size_t first = k * kAnalyticsPdfLinesPerPage;
        const std::size_t count = std::min(kAnalyticsPdfLinesPerPage, lines.size() - first);
        const std::string content = page_content(std::span(lines).subspan(first, count));
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
            std::to_string(5 + 2 * k) + " 0 R >>");
        // Length counts the bytes of the content including its last line feed, which is why
        // endstream follows directly.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    return objects;
}

// Each table entry must be exactly 20 bytes long, so offsets are padded with zeros: 9 becomes
// 0000000009.
std::string ten_digit_offset(std::size_t offset) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%010zu", offset);
    return buffer;
}

}  // namespace

std::string escape_pdf_text(std::string_view line) {
    std::string escaped;
    escaped.reserve(line.size());
    for_each_code_point(line, [&escaped](char32_t code_point, std::string_view bytes) {
        const char c = bytes.front();
        // One "?" stands for a whole character, not for each of its bytes. The braces below make a
        // string of two characters; parentheses would ask for many copies of c instead.
        if (code_point >= 0x80) escaped += '?';
        else if (c == '\\' || c == '(' || c == ')') escaped += std::string{'\\', c};
        else escaped += c;
    });
    return escaped;
}

std::string render_analytics_pdf(const MonitorAnalytics& analytics) {
    const std::vector<std::string> objects = document_objects(document_lines(analytics));
    std::string file = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, because it must point at the object's
        // number; the first is 9, the length of the header line.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref_offset = file.size();
    // The size is one more than the number of objects because the table starts with the free entry
    // 0.
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) file += ten_digit_offset(offset) + " 00000 n \n";
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref_offset) + "\n%%EOF";
    return file;
}

}  // namespace castellavor
