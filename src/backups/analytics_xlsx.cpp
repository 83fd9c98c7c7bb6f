/*
 * Builds a one-sheet workbook from the analytics as XML text and packs it with the external zip
 * program. The parts are made as strings, written into a package directory inside a fresh staging
 * directory and zipped from there, and the finished file is read back into memory. Parts refer to
 * each other by path and relationship id, so a renamed or added part has to be changed in the
 * content types, the relationships and the part list together. Every cell is written as text,
 * numbers included.
 */
#include "backups/analytics_xlsx.hpp"

#include "util/decimal_text.hpp"
#include "util/files.hpp"
#include "util/owned_scratch.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/html_escape.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used both as the "r" namespace of the workbook and as the start of each relationship's Type.
constexpr std::string_view kRelationshipTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A part: the declaration, then the root element whose children sit one per line, indented.
std::string xml_part(std::string_view root_open, const std::vector<std::string>& children,
                     std::string_view root_close) {
    // Children are inserted as they are, so they must already be well-formed XML.
    std::string part = std::string(kDeclaration) + "\n" + std::string(root_open) + "\n";
    for (const std::string& child : children) part += "  " + child + "\n";
    return part + std::string(root_close);
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kRelationshipTypes) + "/" +
           std::string(type) + "\" Target=\"" + std::string(target) + "\"/>";
}

std::string relationships_part(const std::vector<std::string>& entries) {
    return xml_part("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">", entries,
                    "</Relationships>");
}

// Part names here begin with a slash, unlike the names in the part list. The xml default alone
// would declare the workbook, sheet and styles as plain XML, so each of them needs its own
// override.
std::string content_types_part() {
    const std::string prefix = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    auto override_of = [&](std::string_view part, std::string_view type) {
        return "<Override PartName=\"" + std::string(part) + "\" ContentType=\"" + prefix + std::string(type) + "\"/>";
    };
    return xml_part("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">",
                    {
                        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
                        R"(<Default Extension="xml" ContentType="application/xml"/>)",
                        override_of("/xl/workbook.xml", "sheet.main+xml"),
                        override_of("/xl/worksheets/sheet1.xml", "worksheet+xml"),
                        override_of("/xl/styles.xml", "styles+xml"),
                    },
                    "</Types>");
}

// The sheet's rId1 has to be the id that xl/_rels/workbook.xml.rels gives to the worksheet.
std::string workbook_part() {
    return std::string(kDeclaration) + "\n<workbook xmlns=\"" + std::string(kMainNamespace) + "\" xmlns:r=\"" +
           std::string(kRelationshipTypes) +
           "\">\n  <sheets>\n    <sheet name=\"Analytics\" sheetId=\"1\" r:id=\"rId1\"/>\n  </sheets>\n</workbook>";
}

// The cells carry no style index and so use the first entry of cellXfs, which points at font, fill
// and border 0. Each count must equal the number of elements inside.
std::string styles_part() {
    return xml_part("<styleSheet xmlns=\"" + std::string(kMainNamespace) + "\">",
                    {
                        R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)",
                        R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)",
                        R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)",
                        R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)",
                        R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)",
                        R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)",
                    },
                    "</styleSheet>");
}

std::string sheet_rows(const MonitorAnalytics& analytics) {
    const AnalyticsSummary& summary = analytics.summary;
    std::string rows;
    write_xlsx_inline_row(rows, 1, {"Check ID", analytics.check_id, "Label", analytics.label});
    write_xlsx_inline_row(rows, 2,
                          {"Kind", analytics.kind, "Availability %", format_fixed(summary.availability_percent, 2)});
    write_xlsx_inline_row(rows, 3,
                          {"Avg latency ms", summary.avg_latency_ms ? format_fixed(*summary.avg_latency_ms, 1) : "",
                           "Max latency ms",
                           summary.max_latency_ms ? std::to_string(*summary.max_latency_ms) : ""});
    // Row 4 is left out when there is nothing to report, but the table header stays in row 5 and
    // the points start at 6 either way; a gap in the row numbers is valid.
    if (summary.unreadable_points != 0)
        write_xlsx_inline_row(rows, 4, {std::string(kUnreadablePointsLabel), std::to_string(summary.unreadable_points)});
    write_xlsx_inline_row(rows, 5, {kAnalyticsTableColumns.begin(), kAnalyticsTableColumns.end()});
    uint64_t row = 6;
    for (const AnalyticsPoint& point : analytics.points) write_xlsx_inline_row(rows, row++, analytics_table_row(point, ""));
    return rows;
}

std::string sheet_part(const MonitorAnalytics& analytics) {
    return std::string(kDeclaration) + "\n<worksheet xmlns=\"" + std::string(kMainNamespace) +
           "\">\n  <sheetData>\n    " + sheet_rows(analytics) + "\n  </sheetData>\n</worksheet>";
}

// Characters of XML 1.0: tab, line feed, carriage return, and U+0020 up, less the surrogates
// (which UTF-8 cannot carry) and U+FFFE/U+FFFF.
bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           c >= 0x10000;
}

Status write_parts(const std::string& package, const MonitorAnalytics& analytics) {
    static constexpr std::pair<std::string_view, std::string_view> kDirectories[] = {
        {"_rels", "failed to create xlsx rels directory: "},
        {"xl/_rels", "failed to create xlsx workbook rels directory: "},
        {"xl/worksheets", "failed to create xlsx sheet directory: "},
    };
    // Neither "xl" nor the package directory itself is listed; both come into being as parents of
    // these.
    for (const auto& [directory, error] : kDirectories)
        if (auto made = create_directories(join_path(package, directory)); !made)
            return fail(std::string(error) + made.error());

    static constexpr std::string_view kWriteErrors[] = {
        "failed to write xlsx content types: ", "failed to write xlsx root rels: ",
        "failed to write xlsx workbook: ",      "failed to write xlsx workbook rels: ",
        "failed to write xlsx styles: ",        "failed to write xlsx sheet: ",
    };
    // Messages and parts are paired by index, so kWriteErrors must keep the order and length of
    // the list from analytics_xlsx_parts.
    const auto parts = analytics_xlsx_parts(analytics);
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (auto written = write_new_private_file(join_path(package, parts[i].first), parts[i].second); !written)
            return fail(std::string(kWriteErrors[i]) + written.error());
    return ok();
}

Status zip_package(const std::string& package, const std::string& output) {
    // Running inside the package directory and naming "." stores paths counted from the package
    // root, such as "xl/workbook.xml", where readers expect them. The output path is resolved from
    // that directory too, so it should be absolute.
    ProcessRequest request{"zip", {"-qr", output, "."}, std::nullopt, {}};
    request.working_dir = package;
    auto zipped = run_process(request);
    if (!zipped) return fail("failed to run zip for xlsx export: " + start_failure_cause("zip", zipped.error()));
    if (!zipped->succeeded()) return fail(zipped->stderr_trimmed());
    return ok();
}

}  // namespace

// Letters count in base 26 without a zero digit, so one is taken off before each division. For 28,
// 27 % 26 = 1 gives "B" and 27 / 26 = 1 is left, which becomes 0 and gives "A": "AB". 26 is "Z",
// and column 0 yields an empty name.
std::string xlsx_column_letters(uint64_t column) {
    std::string name;
    while (column > 0) {
        --column;
        name.insert(name.begin(), static_cast<char>('A' + column % 26));
        column /= 26;
    }
    return name;
}

std::string xlsx_cell_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    // U+FFFD is written as its own three bytes instead of the bytes passed in, so it comes out as
    // valid UTF-8 whatever those were. Characters that XML forbids are dropped, since a single one
    // would make the whole sheet malformed.
    for_each_code_point(text, [&kept](char32_t code_point, std::string_view bytes) {
        if (code_point == 0xFFFD) kept += "\xEF\xBF\xBD";
        else if (allowed_in_xml(code_point)) kept += bytes;
    });
    // A reader turns a carriage return written as itself into a line feed (XML's line-end
    // handling); as a character reference it stays what it was.
    std::string escaped;
    // The reference is put in after escape_html has run, or its ampersand would be escaped in
    // turn.
    for (char c : escape_html(kept)) {
        if (c == '\r') escaped += "&#13;";
        else escaped += c;
    }
    return escaped;
}

// Appends one row, so the caller has to pass rising row numbers. Cells are named by position: the
// third cell of row 5 is C5. inlineStr keeps the text in the sheet itself, so the package needs no
// shared string table.
void write_xlsx_inline_row(std::string& sheet, uint64_t row, const std::vector<std::string>& cells) {
    const std::string number = std::to_string(row);
    sheet += "<row r=\"" + number + "\">";
    for (std::size_t i = 0; i < cells.size(); ++i)
        sheet += "<c r=\"" + xlsx_column_letters(i + 1) + number + "\" t=\"inlineStr\"><is><t>" +
                 xlsx_cell_text(cells[i]) + "</t></is></c>";
    sheet += "</row>";
}

// Targets are relative to the folder of the part that owns the relationships, so
// "worksheets/sheet1.xml" for the workbook means xl/worksheets/sheet1.xml.
std::vector<std::pair<std::string, std::string>> analytics_xlsx_parts(const MonitorAnalytics& analytics) {
    return {
        {"[Content_Types].xml", content_types_part()},
        {"_rels/.rels", relationships_part({relationship("rId1", "officeDocument", "xl/workbook.xml")})},
        {"xl/workbook.xml", workbook_part()},
        {"xl/_rels/workbook.xml.rels", relationships_part({relationship("rId1", "worksheet", "worksheets/sheet1.xml"),
                                                          relationship("rId2", "styles", "styles.xml")})},
        {"xl/styles.xml", styles_part()},
        {"xl/worksheets/sheet1.xml", sheet_part(analytics)},
    };
}

Result<std::string> build_analytics_xlsx(const MonitorAnalytics& analytics, const std::string& staging_parent) {
    // A fresh private directory, not a guessable name under the shared /tmp; the node's scratch
    // tag lets the leftover pass find it should the node die while it packs.
    auto root = TemporaryDirectory::create(owned_scratch_pattern(staging_parent, "castellavor-xlsx-"));
    if (!root) return fail("failed to create xlsx staging directory: " + root.error());
    const std::string package = join_path(root->path(), "package");
    // The archive lies beside the package directory and not in it, or zip could meet its own
    // output among the files to pack.
    const std::string output = join_path(root->path(), "analytics.xlsx");

    if (auto written = write_parts(package, analytics); !written) return fail(written.error());
    if (auto zipped = zip_package(package, output); !zipped) return fail(zipped.error());
    auto bytes = read_file(output);
    if (!bytes) return fail("failed to read generated xlsx export: " + bytes.error());
    return std::move(*bytes);
}

}  // namespace castellavor
