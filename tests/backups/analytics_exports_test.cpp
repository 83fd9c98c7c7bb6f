// The CSV, PDF and XLSX exports, opened by outside readers: Python's csv module, qpdf and
// pdftotext, openpyxl and zipfile.

#include "analytics_fixture.hpp"
#include "backups/analytics_csv.hpp"
#include "backups/analytics_pdf.hpp"
#include "backups/analytics_xlsx.hpp"
#include "handlers/analytics_handlers.hpp"
#include "util/owned_scratch.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::AnalyticsTest;
using testing::TempDir;
using testing::check_insert;
using testing::query_request;
using testing::run_checked;
using testing::snapshot_insert;
using testing::stored_result;
using testing::write_text_file;

// Latency and duration are both integers standing side by side, so a swapped pair would still
// compile; keep latency first. A nullopt latency or endpoint stands for a value that was not
// recorded, which the formats show in different ways.
AnalyticsPoint point(uint64_t at, CheckStatus status, std::optional<uint64_t> latency, uint64_t duration,
                     std::string message, std::optional<std::string> endpoint) {
    return AnalyticsPoint{.observed_at_unix = at, .status = status, .latency_ms = latency, .duration_ms = duration,
                          .message = std::move(message), .endpoint = std::move(endpoint)};
}

// Builds the input the renderers take, with the summary worked out from the points so that the two
// agree. The points must be in ascending time order, since the range is read from the first and
// last one. With no points the range keeps its default values.
MonitorAnalytics with_points(std::vector<AnalyticsPoint> points) {
    MonitorAnalytics analytics;
    analytics.check_id = "Web Check.1";
    analytics.label = "A <b> & 'c'";
    analytics.kind = "https";
    analytics.points = std::move(points);
    // Reads analytics.points and not the parameter, which has been moved from by now.
    analytics.summary = summarize_analytics_points(analytics.points);
    if (!analytics.points.empty()) {
        analytics.from_unix = analytics.points.front().observed_at_unix;
        analytics.to_unix = analytics.points.back().observed_at_unix;
    }
    return analytics;
}

// Three points: quotes, a line break and a comma, parentheses, a backslash and non-ASCII text.
MonitorAnalytics three_points() {
    // Later expectations come from these numbers: one of three points is up, so availability is
    // 33.33%. Two have a latency, 10 and 30, so the average is 20.0 and the maximum 30; the
    // missing one does not count as zero.
    return with_points({
        point(100, CheckStatus::up, 10, 12, "say \"hi\"", "1.2.3.4:443"),
        point(160, CheckStatus::degraded, std::nullopt, 5, "line1\nline2, more", std::nullopt),
        point(170, CheckStatus::down, 30, 7, "a(b)c\\d \xD8\xAA\xD8\xB3\xD8\xAA \xC3\xA9", "[2001:db8::1]:80"),
    });
}

// Point i has time 1000 + i, latency i and message "p" followed by i, so the last of 38 points is
// 1037 with p37. The page-break test relies on this numbering to tell which points landed on which
// page.
MonitorAnalytics many_points(std::size_t count) {
    std::vector<AnalyticsPoint> points;
    for (std::size_t i = 0; i < count; ++i)
        points.push_back(point(1000 + i, CheckStatus::up, i, 1, "p" + std::to_string(i), std::nullopt));
    return with_points(std::move(points));
}

// ---- CSV

TEST(AnalyticsCsv, BytesAndWhatTheCsvModuleReads) {
    const std::string csv = render_analytics_csv(three_points());
    // Message and endpoint are quoted even when empty, and a quote inside them is doubled. Numbers
    // and status stay bare, so a missing latency is an empty field while a missing endpoint is a
    // pair of quotes.
    EXPECT_EQ(csv,
              "timestamp_unix,status,latency_ms,duration_ms,message,endpoint\n"
              "100,up,10,12,\"say \"\"hi\"\"\",\"1.2.3.4:443\"\n"
              "160,degraded,,5,\"line1\nline2, more\",\"\"\n"
              "170,down,30,7,\"a(b)c\\d \xD8\xAA\xD8\xB3\xD8\xAA \xC3\xA9\",\"[2001:db8::1]:80\"\n");
    // Python reads both kinds of empty field as an empty string. In the raw literal the backslash
    // escapes are left for the JSON parser, which turns \n into a real line break.
    EXPECT_EQ(testing::csv_rows_by_python(csv), nlohmann::json::parse(R"([
        ["timestamp_unix", "status", "latency_ms", "duration_ms", "message", "endpoint"],
        ["100", "up", "10", "12", "say \"hi\"", "1.2.3.4:443"],
        ["160", "degraded", "", "5", "line1\nline2, more", ""],
        ["170", "down", "30", "7", "a(b)c\\d تست é", "[2001:db8::1]:80"]])"));
    // Without points the header line is still written, so a reader finds the columns.
    EXPECT_EQ(render_analytics_csv(with_points({})), "timestamp_unix,status,latency_ms,duration_ms,message,endpoint\n");
}

// ---- PDF

// Every cross-reference entry must point at its object's number line, and startxref at "xref".
void expect_exact_cross_references(const std::string& pdf) {
    // The leading newline keeps the search from matching the tail of "startxref", and the + 1
    // steps from that newline to the "x". If nothing is found, npos + 1 wraps to 0 and the table
    // pattern below fails.
    const std::size_t xref = pdf.rfind("\nxref\n") + 1;
    const std::smatch start = [&] {
        std::smatch match;
        std::regex_search(pdf, match, std::regex("startxref\n(\\d+)\n%%EOF$"));
        return match;
    }();
    // An ASSERT here leaves just this helper, and the calling test goes on. It has to come before
    // std::stoul, which throws on the empty text of a failed match.
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(std::stoul(start[1]), xref);
    std::smatch header;
    // Kept in a named string because the match results hold iterators into it.
    const std::string table = pdf.substr(xref);
    ASSERT_TRUE(std::regex_search(table, header, std::regex("^xref\n0 (\\d+)\n0000000000 65535 f \n")));
    const std::size_t entries = std::stoul(header[1]);
    // The match begins at the start of the table, so its length is the offset of object 1's entry.
    // For "0 6" that is 9 bytes of heading plus the 20-byte entry of object 0, which gives 29.
    std::size_t at = header.length(0);
    // The count in the heading includes object 0, the free entry already matched, so the loop
    // starts at 1. PDF fixes an entry at 20 bytes, counting the space and the newline at its end.
    for (std::size_t object = 1; object < entries; ++object, at += 20) {
        const std::string entry = table.substr(at, 20);
        ASSERT_TRUE(std::regex_match(entry, std::regex("\\d{10} 00000 n \n"))) << entry;
        // " 0 obj\n" is 7 bytes long, so for object 4 the 8 bytes at the recorded offset must be
        // "4 0 obj\n". An offset wrong by a single byte fails here.
        EXPECT_EQ(pdf.substr(std::stoul(entry.substr(0, 10)), std::to_string(object).size() + 7),
                  std::to_string(object) + " 0 obj\n");
    }
    // After the loop the position is just past the last counted entry. Finding the trailer there
    // shows that the heading's count equals the number of entries written.
    EXPECT_EQ(table.substr(at, 8), "trailer\n");
}

// Writes the PDF, checks it with qpdf and returns the text pdftotext reads from the pages.
std::string checked_pdf_text(const std::string& pdf, const std::vector<std::string>& pages = {}) {
    TempDir dir;
    const std::string path = dir.file("analytics.pdf");
    write_text_file(path, pdf);
    const ProcessOutcome check = run_checked("qpdf", {"--check", path});
    EXPECT_EQ(check.exit_code, 0) << check.stdout_bytes << check.stderr_bytes;
    // Despite its name, pages takes any pdftotext options, such as -layout or -f and -l. They go
    // before the file name, and the "-" after it sends the text to standard output.
    std::vector<std::string> args = pages;
    args.insert(args.end(), {path, "-"});
    const ProcessOutcome text = run_checked("pdftotext", args);
    EXPECT_TRUE(text.succeeded()) << text.stderr_bytes;
    return text.stdout_bytes;
}

TEST(AnalyticsPdf, NoPointsFileBytes) {
    // Td places the first line at height 770, TL sets a line step of 14 and T* moves down by that
    // step. Seven lines come before the points: title, label, kind, availability, latency, a blank
    // one and the column names.
    const std::string content =
        "BT\n/F1 10 Tf\n50 770 Td\n14 TL\n"
        "(Castellavor analytics: Web Check.1) Tj\nT*\n"
        "(Label: A <b> & 'c') Tj\nT*\n"
        "(Kind: https) Tj\nT*\n"
        "(Availability: 0.00% | Up: 0 | Degraded: 0 | Down: 0) Tj\nT*\n"
        "(Average latency: - | Max latency: -) Tj\nT*\n"
        "() Tj\nT*\n"
        "(timestamp_unix | status | latency_ms | duration_ms | endpoint | message) Tj\nT*\n"
        "ET\n";
    // The expected file below states this size as /Length, so a change to the content fails here
    // first. The count includes the newline after ET.
    ASSERT_EQ(content.size(), 315u);
    // The offsets can be worked out by hand: the first line is 9 bytes, so object 1 starts at 9.
    // Object 5 starts at 309 and takes 33 bytes up to its content, 315 of content and 17 to close,
    // so the table starts at 674. A change in an early object shifts the offsets after it.
    const std::string expected =
        "%PDF-1.4\n"
        "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n"
        "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents 5 0 R >>\nendobj\n"
        "5 0 obj\n<< /Length 315 >>\nstream\n" +
        content +
        "endstream\nendobj\n"
        "xref\n0 6\n"
        "0000000000 65535 f \n"
        "0000000009 00000 n \n"
        "0000000058 00000 n \n"
        "0000000115 00000 n \n"
        "0000000183 00000 n \n"
        "0000000309 00000 n \n"
        "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n674\n%%EOF";
    const std::string pdf = render_analytics_pdf(with_points({}));
    EXPECT_EQ(pdf, expected);
    expect_exact_cross_references(pdf);
    const std::string text = checked_pdf_text(pdf, {"-layout"});
    // The empty literal still moves down one line, which is why a blank line stands between the
    // latency line and the column names.
    EXPECT_NE(text.find("Availability: 0.00% | Up: 0 | Degraded: 0 | Down: 0\n"
                        "Average latency: - | Max latency: -\n\n"
                        "timestamp_unix | status | latency_ms | duration_ms | endpoint | message\n"),
              std::string::npos)
        << text;
}

TEST(AnalyticsPdf, HeadingLinesAndPointsAsPdftotextReadsThem) {
    const std::string pdf = render_analytics_pdf(three_points());
    expect_exact_cross_references(pdf);
    const std::string text = checked_pdf_text(pdf, {"-layout"});
    // The newline added in the check pins the end of the line, so extra text after a message would
    // fail. The point at 160 is not in this list because its message breaks across lines; it is
    // looked up in the raw bytes further down.
    for (const std::string line : {
             "Castellavor analytics: Web Check.1",
             // The built-in font's standard encoding draws the apostrophe as a right single quote.
             "Label: A <b> & \xE2\x80\x99" "c\xE2\x80\x99",
             "Kind: https",
             "Availability: 33.33% | Up: 1 | Degraded: 1 | Down: 1",
             "Average latency: 20.0 ms | Max latency: 30 ms",
             "timestamp_unix | status | latency_ms | duration_ms | endpoint | message",
             "100 | up | 10 | 12 | 1.2.3.4:443 | say \"hi\"",
             "170 | down | 30 | 7 | [2001:db8::1]:80 | a(b)c\\d ??? ?",
         })
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    // Escaped in the content: parentheses and backslash, one "?" per non-ASCII character.
    EXPECT_NE(pdf.find("(170 | down | 30 | 7 | [2001:db8::1]:80 | a\\(b\\)c\\\\d ??? ?) Tj\n"), std::string::npos);
    // A line break inside a message stays inside its literal string.
    EXPECT_NE(pdf.find("(160 | degraded | - | 5 | - | line1\nline2, more) Tj\n"), std::string::npos);
}

TEST(AnalyticsPdf, FortyFourLinesFillAPage) {
    // Seven heading lines and 37 points make 44 lines, exactly one page. At 14 units a line the
    // last one sits at 770 - 43 * 14 = 168.
    const std::string one_page = render_analytics_pdf(many_points(37));
    EXPECT_NE(one_page.find("/Kids [4 0 R] /Count 1"), std::string::npos);
    std::size_t shown = 0;
    // Counts the end of a shown line, which the empty line has too, so the blank line under the
    // headings is part of the 44.
    for (std::size_t at = one_page.find(") Tj\nT*\n"); at != std::string::npos; at = one_page.find(") Tj\nT*\n", at + 1))
        ++shown;
    EXPECT_EQ(shown, 44u);
    expect_exact_cross_references(one_page);
    checked_pdf_text(one_page);

    const std::string two_pages = render_analytics_pdf(many_points(38));
    // Objects 1 to 3 are the catalog, the page tree and the font. A page takes two more, itself
    // and its content, so the second page is object 6 with content in 7, and the table has 8
    // entries with object 0.
    EXPECT_NE(two_pages.find("/Kids [4 0 R 6 0 R] /Count 2"), std::string::npos);
    EXPECT_NE(two_pages.find("\nxref\n0 8\n"), std::string::npos);
    EXPECT_NE(two_pages.find("7 0 obj\n"), std::string::npos);
    EXPECT_EQ(two_pages.find("8 0 obj\n"), std::string::npos);
    expect_exact_cross_references(two_pages);
    const std::string second = checked_pdf_text(two_pages, {"-f", "2", "-l", "2"});
    // The headings are not repeated on the second page: it holds the one point that did not fit,
    // number 37 counting from zero. The form feed is how pdftotext ends a page.
    EXPECT_EQ(second, "1037 | up | 37 | 1 | - | p37\n\n\f");
    const std::string first = checked_pdf_text(two_pages, {"-f", "1", "-l", "1"});
    // Together with the second page this fixes the break between p36 and p37, with no point lost
    // or shown twice.
    EXPECT_NE(first.find("1036 | up | 36 | 1 | - | p36"), std::string::npos);
    EXPECT_EQ(first.find("p37"), std::string::npos);
}

TEST(AnalyticsPdf, EscapedText) {
    // One "?" stands for a whole character and not for a byte: four two-byte letters give four,
    // and a four-byte emoji gives one. In the backslash and parenthesis case each is escaped once;
    // escaping parentheses first and backslashes afterwards would double the added backslash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a(b)c\\d", "a\\(b\\)c\\\\d"},
        {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "????"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80!", "caf? ?!"},
        {"tab\there\nline", "tab\there\nline"},
        {"\\(", "\\\\\\("},
        {"", ""},
    };
    for (const auto& [line, escaped] : cases) EXPECT_EQ(escape_pdf_text(line), escaped) << line;
}

// ---- XLSX

TEST(AnalyticsXlsx, ColumnLettersAndRows) {
    // The letters count in base 26 without a zero, so the risky places are where a letter wraps.
    // 52 is 1 * 26 + 26, giving AZ, and 702 is 26 * 26 + 26, giving ZZ; the next number needs a
    // third letter.
    const std::vector<std::pair<uint64_t, std::string>> columns = {
        {1, "A"}, {2, "B"}, {26, "Z"}, {27, "AA"}, {28, "AB"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}};
    for (const auto& [number, letters] : columns) EXPECT_EQ(xlsx_column_letters(number), letters) << number;

    // Starts with text in the string to show that a row is appended and does not replace what is
    // there. An empty value still gets its cell, so the cells after it keep their columns.
    std::string sheet = "x";
    write_xlsx_inline_row(sheet, 6, {"1", "a<b", ""});
    EXPECT_EQ(sheet,
              "x<row r=\"6\"><c r=\"A6\" t=\"inlineStr\"><is><t>1</t></is></c>"
              "<c r=\"B6\" t=\"inlineStr\"><is><t>a&lt;b</t></is></c>"
              "<c r=\"C6\" t=\"inlineStr\"><is><t></t></is></c></row>");
}

TEST(AnalyticsXlsx, CellTextIsEscapedAndKeepsOnlyXmlCharacters) {
    EXPECT_EQ(xlsx_cell_text("<>&'\""), "&lt;&gt;&amp;&#39;&quot;");
    // The explicit length carries the string past its embedded zero byte and takes in the
    // literal's closing zero, which is dropped as well. The literal is split after \x1F because
    // the "c" would otherwise be read as another hex digit. Tab and line feed stay, while a
    // carriage return becomes a reference, since an XML parser turns a raw one into a line feed.
    EXPECT_EQ(xlsx_cell_text(std::string("a\0b\x01\x0B\x0C\x1F" "c\td\ne\rf", 15)), "abc\td\ne&#13;f");
    // U+FFFE and U+FFFF are not XML characters and disappear; U+FFFD, right beside them, is one
    // and stays.
    EXPECT_EQ(xlsx_cell_text("x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD"), "xyz\xEF\xBF\xBD");
    // A byte that is not valid UTF-8 becomes U+FFFD instead of being dropped, so the reader can
    // see that something was there.
    EXPECT_EQ(xlsx_cell_text("bad \xFF byte \xF0\x9F\x98\x80"), "bad \xEF\xBF\xBD byte \xF0\x9F\x98\x80");
}

TEST(AnalyticsXlsx, FixedPartsAndTheSheetWithoutPoints) {
    const auto parts = analytics_xlsx_parts(with_points({}));
    // The checks below index the parts by position, so the count has to hold before they run, and
    // the names fix the order.
    ASSERT_EQ(parts.size(), 6u);
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.first);
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/worksheets/sheet1.xml"}));
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    EXPECT_EQ(parts[0].second,
              declaration +
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
                  "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
                  "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
                  "  <Override PartName=\"/xl/workbook.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n"
                  "  <Override PartName=\"/xl/worksheets/sheet1.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>\n"
                  "  <Override PartName=\"/xl/styles.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>\n"
                  "</Types>");
    EXPECT_EQ(parts[1].second,
              declaration +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                  "  <Relationship Id=\"rId1\" "
                  "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                  "Target=\"xl/workbook.xml\"/>\n"
                  "</Relationships>");
    // The sheet's r:id is looked up in the workbook's own relationships, the next part, where rId1
    // leads to the worksheet. The two must change together. Targets there are relative to xl/, so
    // they leave that prefix out.
    EXPECT_EQ(parts[2].second,
              declaration +
                  "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
                  "  <sheets>\n    <sheet name=\"Analytics\" sheetId=\"1\" r:id=\"rId1\"/>\n  </sheets>\n"
                  "</workbook>");
    EXPECT_EQ(parts[3].second,
              declaration +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                  "  <Relationship Id=\"rId1\" "
                  "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                  "Target=\"worksheets/sheet1.xml\"/>\n"
                  "  <Relationship Id=\"rId2\" "
                  "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                  "Target=\"styles.xml\"/>\n"
                  "</Relationships>");
    EXPECT_EQ(parts[4].second,
              declaration +
                  "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n"
                  "  <fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>\n"
                  "  <fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
                  "<fill><patternFill patternType=\"gray125\"/></fill></fills>\n"
                  "  <borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>\n"
                  "  <cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
                  "</cellStyleXfs>\n"
                  "  <cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
                  "</cellXfs>\n"
                  "  <cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>\n"
                  "</styleSheet>");
    // Adds no escaping, so the callers pass text as it stands in the XML; see the label in D1.
    // Cells hold their text inline, which is why the package needs no shared strings part.
    auto cell = [](std::string reference, std::string text) {
        return "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
    };
    // Row 4 is left out and the column names stay in row 5; the unreadable points note takes row 4
    // when there is one. A missing latency is an empty cell here, where the PDF prints "-".
    EXPECT_EQ(parts[5].second,
              declaration + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n"
                            "  <sheetData>\n    " +
                  "<row r=\"1\">" + cell("A1", "Check ID") + cell("B1", "Web Check.1") + cell("C1", "Label") +
                  cell("D1", "A &lt;b&gt; &amp; &#39;c&#39;") + "</row>" + "<row r=\"2\">" + cell("A2", "Kind") +
                  cell("B2", "https") + cell("C2", "Availability %") + cell("D2", "0.00") + "</row>" +
                  "<row r=\"3\">" + cell("A3", "Avg latency ms") + cell("B3", "") + cell("C3", "Max latency ms") +
                  cell("D3", "") + "</row>" + "<row r=\"5\">" + cell("A5", "timestamp_unix") +
                  cell("B5", "status") + cell("C5", "latency_ms") + cell("D5", "duration_ms") +
                  cell("E5", "endpoint") + cell("F5", "message") + "</row>" +
                  "\n  </sheetData>\n</worksheet>");
}

// Gives a build its own staging parent, so a test can check that the working files are gone after
// success and after failure alike.
class XlsxBuild : public ::testing::Test {
protected:
    TempDir staging;  // stands in for /tmp, so what is left behind can be seen

    bool staging_is_empty() const { return std::filesystem::is_empty(staging.path()); }

    // Runs the build with PATH pointing at `bin` alone, then puts PATH back.
    Result<std::string> build_with_path(const MonitorAnalytics& analytics, const std::string& bin) {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. A string cannot be built from null, so an unset PATH is read as empty text.
        const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", bin.c_str(), 1);
        // The result is held back until PATH is restored, so the tools a test runs afterwards are
        // found again.
        auto workbook = build_analytics_xlsx(analytics, staging.path());
        ::setenv("PATH", saved.c_str(), 1);
        return workbook;
    }
};

TEST_F(XlsxBuild, OpenpyxlReadsTheCells) {
    // Characters XML 1.0 forbids would make the workbook unreadable: they are dropped. Carriage
    // returns stay as written.
    MonitorAnalytics analytics = three_points();
    // The summary was already computed and does not depend on messages, so changing one afterwards
    // leaves the expected numbers valid.
    analytics.points[0].message = "bell\x07 and\r\nnul-free\r";
    // Both added characters are forbidden in XML, so D1 is expected to hold the label as it was
    // before.
    analytics.label += "\x1B\xEF\xBF\xBE";
    auto workbook = build_analytics_xlsx(analytics, staging.path());
    ASSERT_TRUE(workbook) << workbook.error();
    EXPECT_TRUE(staging_is_empty());
    // Zip archives begin with these two letters.
    EXPECT_EQ(workbook->substr(0, 2), "PK");

    TempDir out;
    write_text_file(out.file("a.xlsx"), *workbook);
    const ProcessOutcome tested = run_checked("unzip", {"-t", out.file("a.xlsx")});
    EXPECT_EQ(tested.exit_code, 0) << tested.stdout_bytes << tested.stderr_bytes;
    EXPECT_NE(tested.stdout_bytes.find("No errors detected"), std::string::npos) << tested.stdout_bytes;
    const nlohmann::json read = testing::xlsx_by_openpyxl(out.file("a.xlsx"));
    EXPECT_EQ(read["sheets"], nlohmann::json::array({"Analytics"}));
    // Five rows come before the points, the skipped fourth one counted, and three points follow.
    EXPECT_EQ(read["max_row"], 8);
    std::map<std::string, std::string> cells;
    for (const auto& [reference, value] : read["cells"].items()) {
        EXPECT_EQ(value[1], "s") << reference;  // every cell a string, numbers included
        cells[reference] = value[0].get<std::string>();
    }
    // C7 and E7 are present as empty strings, so a missing value still has a cell. F6 shows the
    // carriage returns surviving the whole trip: without the reference in the XML they would come
    // back as line feeds.
    const std::map<std::string, std::string> expected = {
        {"A1", "Check ID"}, {"B1", "Web Check.1"}, {"C1", "Label"}, {"D1", "A <b> & 'c'"},
        {"A2", "Kind"}, {"B2", "https"}, {"C2", "Availability %"}, {"D2", "33.33"},
        {"A3", "Avg latency ms"}, {"B3", "20.0"}, {"C3", "Max latency ms"}, {"D3", "30"},
        {"A5", "timestamp_unix"}, {"B5", "status"}, {"C5", "latency_ms"}, {"D5", "duration_ms"},
        {"E5", "endpoint"}, {"F5", "message"},
        {"A6", "100"}, {"B6", "up"}, {"C6", "10"}, {"D6", "12"}, {"E6", "1.2.3.4:443"}, {"F6", "bell and\r\nnul-free\r"},
        {"A7", "160"}, {"B7", "degraded"}, {"C7", ""}, {"D7", "5"}, {"E7", ""}, {"F7", "line1\nline2, more"},
        {"A8", "170"}, {"B8", "down"}, {"C8", "30"}, {"D8", "7"}, {"E8", "[2001:db8::1]:80"},
        {"F8", "a(b)c\\d \xD8\xAA\xD8\xB3\xD8\xAA \xC3\xA9"},
    };
    EXPECT_EQ(cells, expected);

    std::vector<std::string> members = read["members"];
    // Sorted first, so the test does not depend on the order in which zip walks the folders. The
    // names ending in a slash are the folder entries that a recursive zip adds.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"[Content_Types].xml", "_rels/", "_rels/.rels", "xl/",
                                                 "xl/_rels/", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                                 "xl/workbook.xml", "xl/worksheets/", "xl/worksheets/sheet1.xml"}));
    // Element names are in the form {namespace}tag. This prefix is left open so that the entries
    // below can add the rest of the namespace and the closing brace.
    const std::string package = "{http://schemas.openxmlformats.org/package/2006/";
    const std::string spreadsheet = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}";
    EXPECT_EQ(read["roots"], nlohmann::json({
                                 {"[Content_Types].xml", package + "content-types}Types"},
                                 {"_rels/.rels", package + "relationships}Relationships"},
                                 {"xl/_rels/workbook.xml.rels", package + "relationships}Relationships"},
                                 {"xl/workbook.xml", spreadsheet + "workbook"},
                                 {"xl/styles.xml", spreadsheet + "styleSheet"},
                                 {"xl/worksheets/sheet1.xml", spreadsheet + "worksheet"},
                             }));
}

TEST_F(XlsxBuild, UnreadablePointsAreNamedInEveryFormat) {
    MonitorAnalytics analytics = three_points();
    // Set by hand on the summary while the points stay as they were, so the formats must take the
    // number from the summary.
    analytics.summary.unreadable_points = 2;
    const std::string csv = render_analytics_csv(analytics);
    // The note is 31 characters and two newlines surround it, hence 33. The first newline ends the
    // last record, which shows that the note starts on its own line after the data.
    EXPECT_EQ(csv.substr(csv.size() - 33), "\n# Unreadable points left out: 2\n");
    const std::string text = checked_pdf_text(render_analytics_pdf(analytics), {"-layout"});
    EXPECT_NE(text.find("Max latency: 30 ms\nUnreadable points left out: 2\n"), std::string::npos) << text;

    auto workbook = build_analytics_xlsx(analytics, staging.path());
    ASSERT_TRUE(workbook) << workbook.error();
    TempDir out;
    write_text_file(out.file("a.xlsx"), *workbook);
    const nlohmann::json cells = testing::xlsx_by_openpyxl(out.file("a.xlsx"))["cells"];
    // The note fills the row that is otherwise skipped, so the column names stay in row 5 and the
    // points do not move.
    EXPECT_EQ(cells["A4"][0], "Unreadable points left out");
    EXPECT_EQ(cells["B4"][0], "2");
    EXPECT_EQ(cells["A5"][0], "timestamp_unix");
}

TEST_F(XlsxBuild, WithoutZip) {
    // With an empty folder as the whole PATH, zip cannot be found and the start itself fails. The
    // staging folder must be cleaned up on this path too, although no process ever ran.
    TempDir empty_bin;
    auto workbook = build_with_path(three_points(), empty_bin.path());
    ASSERT_FALSE(workbook);
    EXPECT_EQ(workbook.error(), "failed to run zip for xlsx export: No such file or directory (os error 2)");
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(XlsxBuild, AFailingZipGivesItsOwnMessage) {
    TempDir bin;
    const std::string record = bin.file("record");
    write_text_file(bin.file("zip"),
                    "#!/bin/sh\n{ pwd; /usr/bin/stat -c %a .. '[Content_Types].xml'; printf '%s\\n' \"$@\"; /bin/ls -A; } > " +
                        record + "\nprintf '\\n  zip error: Nothing to do! \\n' >&2\nexit 12\n");
    // Without the execute permission the script could not be started, and the test would see the
    // start failure instead of zip's own message.
    std::filesystem::permissions(bin.file("zip"), std::filesystem::perms::owner_all);
    auto workbook = build_with_path(three_points(), bin.path());
    ASSERT_FALSE(workbook);
    EXPECT_EQ(workbook.error(), "zip error: Nothing to do!");
    EXPECT_TRUE(staging_is_empty());

    // Run in the package directory, with the output beside it, listing the package's top level;
    // the staging root is the owner's alone, and so are the parts.
    const std::string seen = testing::read_text_file(record);
    // The \1 repeats the staging root matched in the first line, which proves that the archive is
    // written beside the package folder and not inside it, where zip would meet its own output.
    // Running in the package folder with "." keeps the member names relative to it. 700 is the
    // mode of the root and 600 that of the part.
    const std::regex call("(" + staging.path() +
                          "/castellavor-xlsx-" + own_scratch_tag() + "-[A-Za-z0-9]{6})/package\n700\n600\n-qr\n\\1/analytics\\.xlsx\n"
                          "\\.\n\\[Content_Types\\]\\.xml\n_rels\nxl\n");
    EXPECT_TRUE(std::regex_match(seen, call)) << seen;
}

TEST_F(XlsxBuild, AMissingStagingParentIsReported) {
    // The path is named but not created: the build makes its own folder inside the parent and does
    // not create the parent.
    auto workbook = build_analytics_xlsx(three_points(), staging.file("missing"));
    ASSERT_FALSE(workbook);
    EXPECT_EQ(workbook.error(), "failed to create xlsx staging directory: No such file or directory (os error 2)");
}

// ---- The export handler

class MonitorExport : public AnalyticsTest {
protected:
    void SetUp() override {
        // The override hides the base version, so it has to be called here, before the first sql.
        AnalyticsTest::SetUp();
        sql(check_insert("Web Check.1", "Web", "tcp") +
            snapshot_insert(100, {stored_result("Web Check.1", CheckStatus::up, 100, 4)}) +
            snapshot_insert(200, {stored_result("Web Check.1", CheckStatus::down, 200, std::nullopt, "x")}));
    }

    // The format is an argument of its own and not part of the query. The staging folder is passed
    // in as well, so a test can look inside it after an export.
    HttpResponse exported(std::string_view format, TextMap query = {{"check_id", "Web Check.1"}}) {
        return handle_monitor_export(context, default_settings(), UiLanguage::English, query_request(std::move(query)),
                                     format, staging.path());
    }

    static std::string disposition(const HttpResponse& response) {
        // A failed EXPECT does not stop the function, and ASSERT cannot be used where a value is
        // returned. The check for an empty list on the next line therefore guards the indexing.
        EXPECT_EQ(response.headers.size(), 1u);
        return response.headers.empty() ? "" : response.headers[0].first + ": " + response.headers[0].second;
    }

    TempDir staging;
};

TEST_F(MonitorExport, AttachmentsOfTheThreeFormats) {
    // The spaces around the id are trimmed, and a start of 150 leaves out the snapshot at 100, so
    // one row remains.
    const HttpResponse csv = exported("csv", {{"check_id", " Web Check.1 "}, {"from_unix", "150"}});
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    // The file name comes from the id and not from the label: letters become lower case, and the
    // space and the dot each become a dash.
    EXPECT_EQ(disposition(csv), "Content-Disposition: attachment; filename=\"web-check-1-analytics.csv\"");
    EXPECT_EQ(csv.body, "timestamp_unix,status,latency_ms,duration_ms,message,endpoint\n"
                        "200,down,,12,\"x\",\"203.0.113.7:443\"\n");

    const HttpResponse pdf = exported("pdf");
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.content_type, "application/pdf");
    EXPECT_EQ(disposition(pdf), "Content-Disposition: attachment; filename=\"web-check-1-analytics.pdf\"");
    EXPECT_TRUE(pdf.body.starts_with("%PDF-1.4\n"));
    EXPECT_NE(pdf.body.find("(Label: Web) Tj"), std::string::npos);

    const HttpResponse xlsx = exported("xlsx");
    EXPECT_EQ(xlsx.status, 200);
    EXPECT_EQ(xlsx.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(disposition(xlsx), "Content-Disposition: attachment; filename=\"web-check-1-analytics.xlsx\"");
    EXPECT_TRUE(xlsx.body.starts_with("PK"));
    EXPECT_TRUE(std::filesystem::is_empty(staging.path()));
}

TEST_F(MonitorExport, Errors) {
    struct Case {
        std::string format;
        TextMap query;
        uint16_t status;
        std::string error;
    };
    // Formats are matched by exact case, so "CSV" is refused. An id of blanks counts as missing,
    // because it is trimmed before the check.
    const std::vector<Case> cases = {
        {"json", {{"check_id", "Web Check.1"}}, 400, "unsupported export format: json"},
        {"CSV", {{"check_id", "Web Check.1"}}, 400, "unsupported export format: CSV"},
        {"json", {}, 400, "check_id is required"},  // the load comes first
        {"pdf", {{"check_id", " "}}, 400, "check_id is required"},
    };
    for (const Case& c : cases) {
        const HttpResponse response = exported(c.format, c.query);
        EXPECT_EQ(response.status, c.status) << c.format;
        EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
        EXPECT_EQ(response.body, nlohmann::json({{"error", c.error}}).dump(2)) << c.format;
    }
    // The request itself is valid here and the failure lies in the staging folder, so the answer
    // is 500 and not 400, with the build's message passed on.
    const HttpResponse failed = handle_monitor_export(context, default_settings(), UiLanguage::English,
                                                      query_request({{"check_id", "Web Check.1"}}), "xlsx",
                                                      staging.file("missing"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(nlohmann::json::parse(failed.body)["error"],
              "failed to create xlsx staging directory: No such file or directory (os error 2)");
}

TEST_F(MonitorExport, AnIdWithoutSlugCharactersGivesABareName) {
    // Neither id was stored in SetUp, yet the export still names an attachment. Dots alone leave
    // nothing in front of the fixed ending.
    EXPECT_EQ(disposition(exported("csv", {{"check_id", "..."}})),
              "Content-Disposition: attachment; filename=\"-analytics.csv\"");
    // The letters outside ASCII are dropped, and the space after them leaves no dash at the start,
    // so just the 1 remains.
    EXPECT_EQ(disposition(exported("csv", {{"check_id", "\xD8\xB3\xD8\xB1\xD9\x88\xD8\xB1 1"}})),
              "Content-Disposition: attachment; filename=\"1-analytics.csv\"");
}

}  // namespace
}  // namespace castellavor
